// SPDX-License-Identifier: Apache-2.0
#include "sim_invariants.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "lacp.h"

namespace simcheck {

namespace {

// Walks the driver's global port, adapter and aggregator tables and returns a list of the rules
// they break, changing nothing in them. A table check first collects the listed aggregators, then
// holds every port record against that set, and last examines each aggregator's owner, members,
// class map and partners. The first pass must come first, because the second takes a pointer for
// live only if it was collected. Findings pile up instead of stopping the walk, so one bad record
// can yield several. A separate check expects empty tables once all ports have unregistered.
std::string Hex(const void *pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

std::string Port(unsigned port) { return "port " + std::to_string(port); }

// Gives the slot besides the identifier, because two aggregators may wrongly carry the same
// identifier.
std::string AggrName(const lacpAggr *aggr, size_t slot)
{
    return "aggregator " + std::to_string(aggr->AggregatorIdentifier) + " (LACPAggrp[" + std::to_string(slot) + "])";
}

// Good for one run: the sets gather state across aggregators, so that a port or identifier used by
// two of them is noticed, and Run moves the findings out.
class TableCheck {
public:
    std::vector<Violation> Run()
    {
        Packed();
        Records();
        // Goes through every slot, not just up to the first null, so aggregators behind a gap are
        // still examined.
        for (size_t slot = 0; slot < MAX_PORTS; ++slot) {
            if (const lacpAggr *aggr = LACPAggrp[slot]) Aggregator(aggr, slot);
        }
        return std::move(found_);
    }

private:
    void Fail(const char *invariant, const std::string &detail) { found_.push_back({invariant, detail}); }

    void Packed()
    {
        // Once a null is seen, each later filled slot is reported: with A, null, B in slots 0 to
        // 2, the report names slot 2.
        bool ended = false;
        for (size_t slot = 0; slot < MAX_PORTS; ++slot) {
            const lacpAggr *aggr = LACPAggrp[slot];
            if (aggr == nullptr) {
                ended = true;
                continue;
            }
            if (ended) Fail(kAggregatorsPacked, "LACPAggrp[" + std::to_string(slot) + "] follows a null slot");
            if (!live_.insert(aggr).second) {
                Fail(kAggregatorsPacked, "aggregator " + Hex(aggr) + " listed twice in LACPAggrp");
            }
        }
    }

    void Records()
    {
        // Ports are numbered from 1; 0 means an empty slot in MemberPorts.
        for (unsigned n = 1; n < MAX_PORTS; ++n) {
            const lacpPort *port = LACPPortp[n];
            const ADAPTER *adapter = AdapterArray[n];
            if (port != nullptr && adapter == nullptr) {
                Fail(kModeMatchesRecord, Port(n) + " has a port record but no registered adapter");
            }
            // For a registered adapter, mode 0 and a missing record must go together. Mode 1 with
            // no record gives false != true and is reported; mode 0 with no record gives true !=
            // true and passes.
            if (adapter != nullptr && (adapter->LacpMode == 0) != (port == nullptr)) {
                Fail(kModeMatchesRecord, Port(n) + ": LacpMode " + std::to_string(adapter->LacpMode) +
                                             (port ? " with a port record" : " without a port record"));
            }
            if (port == nullptr) continue;
            if (port->ActorPortNumber != n) {
                Fail(kModeMatchesRecord, "LACPPortp[" + std::to_string(n) + "] holds the record of " +
                                             Port(port->ActorPortNumber));
            }
            if (port->pAggr == nullptr) Fail(kAggregatorOwner, Port(n) + " names no aggregator");
            // Compares the address only and never follows the pointer, which may lead to freed
            // memory.
            if (port->pAggr != nullptr && !live_.count(port->pAggr)) {
                Fail(kAggregatorLive, Port(n) + "'s aggregator " + Hex(port->pAggr) + " is not in LACPAggrp");
            }
        }
    }

    void Aggregator(const lacpAggr *aggr, size_t slot)
    {
        std::string name = AggrName(aggr, slot);
        Ownership(aggr, name);

        // Counts repeated entries too, unlike the set: slots 3, 4, 5, 4 give four occupied but
        // three members, so a duplicate and a wrong count are told apart.
        unsigned occupied = 0;
        std::set<USHORT> members;
        for (USHORT member : aggr->MemberPorts) {
            if (member == 0) continue;
            ++occupied;
            if (!members.insert(member).second) Fail(kMemberSlots, name + " lists " + Port(member) + " twice");
            // emplace keeps the first aggregator that listed the port. The second condition leaves
            // out a repeat within the same aggregator, reported just above.
            if (!listed_in_.emplace(member, aggr).second && listed_in_[member] != aggr) {
                Fail(kMemberSlots, Port(member) + " is listed in two aggregators");
            }
            // The range test comes before the lookup, as a damaged slot could hold a number beyond
            // the table.
            const lacpPort *port = member < MAX_PORTS ? LACPPortp[member] : nullptr;
            if (port == nullptr) {
                Fail(kMemberSlots, name + " lists " + Port(member) + ", which has no record");
            } else if (port->pAggr != aggr) {
                Fail(kMemberSlots, name + " lists " + Port(member) + ", whose aggregator is another");
            }
        }
        if (occupied != aggr->MemberCount) {
            Fail(kMemberSlots, name + ": MemberCount " + std::to_string(aggr->MemberCount) + " but " +
                                   std::to_string(occupied) + " slots occupied");
        }

        for (unsigned c = 0; c < MAC_CLASSES; ++c) {
            USHORT entry = aggr->MacClassMap[c];
            // 0x101 alone: held by a configuration change until the ports attach.
            if (entry == MAC_CLASS_UNASSIGNED || entry == MAC_CLASS_HELD) continue;
            std::string where = name + " maps class " + std::to_string(c);
            // A plain port number must be a member that is distributing now, since the class's
            // frames go there.
            if (entry >= 1 && entry < MAX_PORTS) {
                const lacpPort *port = LACPPortp[entry];
                if (!members.count(entry)) {
                    Fail(kClassMap, where + " to " + Port(entry) + ", not a member");
                } else if (port == nullptr || !(port->ActorOperState & STATE_DISTRIBUTING)) {
                    Fail(kClassMap, where + " to " + Port(entry) + ", which is not distributing");
                }
            } else if (entry > MAC_CLASS_HELD && entry < MAC_CLASS_HELD + MAX_PORTS) {
                const lacpPort *port = LACPPortp[entry - MAC_CLASS_HELD];
                if (port == nullptr || port->pAggr != aggr) {
                    Fail(kClassMap, where + " held for " + Port(entry - MAC_CLASS_HELD) +
                                        ", which is not a port of the aggregator");
                }
            } else {
                Fail(kClassMap, where + " to the value " + std::to_string(entry));
            }
        }

        // Links aggregate only where they lead to one partner, both ends
        // aggregatable.
        const lacpPort *first = nullptr;
        unsigned distributing = 0;
        // The set yields members in ascending order, and each distributing LACP port is compared
        // with the first one. That covers every pair, since equality with the first implies
        // equality with each other.
        for (USHORT member : members) {
            const lacpPort *port = member < MAX_PORTS ? LACPPortp[member] : nullptr;
            if (port == nullptr || !port->LacpEnabled || !(port->ActorOperState & STATE_DISTRIBUTING)) continue;
            ++distributing;
            if (first == nullptr) {
                first = port;
                continue;
            }
            if (std::memcmp(port->PartnerOperSystem, first->PartnerOperSystem, 6) != 0 ||
                port->PartnerOperKey != first->PartnerOperKey) {
                Fail(kOnePartner, name + ": " + Port(first->ActorPortNumber) + " and " +
                                      Port(port->ActorPortNumber) + " distribute to different partners or keys");
            }
        }
        // A lone distributing port may have an individual partner. The second pass is needed
        // because the number of distributing ports is known only after the first.
        if (distributing > 1) {
            for (USHORT member : members) {
                const lacpPort *port = member < MAX_PORTS ? LACPPortp[member] : nullptr;
                if (port == nullptr || !port->LacpEnabled || !(port->ActorOperState & STATE_DISTRIBUTING)) continue;
                if (!(port->PartnerOperState & STATE_AGGREGATION)) {
                    Fail(kOnePartner, name + ": " + Port(member) + " distributes with an individual partner");
                }
            }
        }
    }

    // Who may share an aggregator: ports of one mode; a static one has
    // exactly one master and carries its number; an individual port is alone
    // on its own; in an LACP one every port is selectable (AggregatorPort 1)
    // and no two LACP aggregators carry one identifier.  An aggregator no
    // port names should have been freed with its last user.
    void Ownership(const lacpAggr *aggr, const std::string &name)
    {
        // Users are found through each port's own pAggr, not through MemberPorts, so a port that
        // is not in the member list still counts.
        std::vector<unsigned> users;
        std::set<USHORT> modes;
        unsigned masters = 0;
        unsigned master = 0;
        for (unsigned n = 1; n < MAX_PORTS; ++n) {
            const lacpPort *port = LACPPortp[n];
            if (port == nullptr || port->pAggr != aggr) continue;
            users.push_back(n);
            if (AdapterArray[n] != nullptr) modes.insert(AdapterArray[n]->LacpMode);
            if (port->AggregatorPort != 0) {
                ++masters;
                master = n;
            }
        }
        if (users.empty()) {
            Fail(kAggregatorOwner, name + " is listed but no port names it");
            return;
        }
        // Also catches an empty set, when no user has a registered adapter, so that the switch
        // below has a mode to read.
        if (modes.size() != 1) {
            Fail(kOneMode, name + " is shared by ports of different modes");
            return;
        }
        switch (*modes.begin()) {
        case LACP_MODE_STATIC:
            if (masters != 1) {
                Fail(kAggregatorOwner, name + " has " + std::to_string(masters) + " static master ports");
            } else if (aggr->AggregatorIdentifier != master) {
                Fail(kAggregatorOwner, name + " belongs to master " + Port(master));
            }
            break;
        case LACP_MODE_LACP_INDIVIDUAL:
            if (users.size() != 1) {
                Fail(kAggregatorOwner, name + " is shared by " + std::to_string(users.size()) + " individual ports");
            } else if (masters != 1 || aggr->AggregatorIdentifier != users[0]) {
                Fail(kAggregatorOwner, name + " is not owned by its individual " + Port(users[0]));
            }
            break;
        case LACP_MODE_LACP_AGGREGATE:
            if (masters != users.size()) Fail(kAggregatorOwner, name + ": a port of the group cannot be selected");
            // The set lasts for the whole run, so of two LACP aggregators with one identifier the
            // one in the later slot is reported.
            if (!lacp_names_.insert(aggr->AggregatorIdentifier).second) {
                Fail(kAggregatorOwner, name + ": two LACP aggregators of that identifier");
            }
            break;
        // Mode 0 needs no report here: a record kept in that mode is already caught in Records.
        default: break;
        }
    }

    std::set<USHORT> lacp_names_;
    std::set<const void *> live_;
    std::map<USHORT, const lacpAggr *> listed_in_;
    std::vector<Violation> found_;
};

}  // namespace

// A new object per call, so nothing from an earlier check leaks into this one.
std::vector<Violation> CheckDriverTables() { return TableCheck().Run(); }

// Meant for the time after the last port has unregistered; while a port is in use its record and
// adapter would be reported.
std::vector<Violation> CheckTablesEmpty()
{
    std::vector<Violation> found;
    for (unsigned n = 1; n < MAX_PORTS; ++n) {
        if (LACPPortp[n] != nullptr) found.push_back({kTablesEmpty, Port(n) + " keeps a record after unregistering"});
        if (AdapterArray[n] != nullptr) found.push_back({kTablesEmpty, Port(n) + " stays in AdapterArray"});
    }
    // Slot 0 speaks for the whole table as long as it is packed, a rule that the other check
    // enforces.
    if (LACPAggrp[0] != nullptr) found.push_back({kTablesEmpty, "an aggregator is left in LACPAggrp"});
    if (AdapterCount != 0) found.push_back({kTablesEmpty, "AdapterCount " + std::to_string(AdapterCount)});
    return found;
}

}  // namespace simcheck
