// SPDX-License-Identifier: Apache-2.0
// port_changes.cpp - a port's record with tarnctl's changes applied.
#include "port_changes.h"

namespace tarnctl {

// Tries the four modes against ModeName, so the spellings live in one place. "?" matches none of
// them and gives nullopt, as does an empty name.
std::optional<Mode> ModeFromName(const std::string &name)
{
    for (unsigned mode = 0; mode < 4; ++mode) {
        if (name == ModeName(mode)) return static_cast<Mode>(mode);
    }
    return std::nullopt;
}

bool CheckChanges(const PortChanges &changes, std::string &error)
{
    // --aggregator naming the port itself agrees with --master: port 3 with --master --aggregator
    // 3 passes, with --aggregator 4 it does not.
    if (changes.master && changes.aggregator && *changes.aggregator != changes.port) {
        error = "--master and --aggregator " + std::to_string(*changes.aggregator) +
                " contradict: a master port heads its own aggregation";
        return false;
    }
    // An absent mode compares unequal to Mode::None, so this applies only when the mode is being
    // set to none.
    if (changes.mode == Mode::None && (changes.master || changes.aggregator)) {
        error = "mode none takes the port out of every aggregation: no --master or --aggregator";
        return false;
    }
    return true;
}

bool ApplyChanges(const PORT_CONFIG &current, const PortChanges &changes, PORT_CONFIG &out, std::string &error)
{
    if (!CheckChanges(changes, error)) return false;
    out = current;
    out.portnumber = changes.port;
    out.CompareKey = current.Key;

    if (changes.mode) {
        unsigned mode = static_cast<unsigned>(*changes.mode);
        out.lacpEnabled = (mode >> 1) & 1;
        out.aggregationEnabled = mode & 1;
        if (*changes.mode == Mode::None) {
            out.AggregatorPort = 0;
            out.AggregatorIdentifier = 0;
        } else if (*changes.mode == Mode::Lacp && current.lacpEnabled && current.aggregationEnabled) {
            // Already in an LACP aggregation: it stays there unless told to
            // join another (the driver moves a port that names another).
        } else if (*changes.mode == Mode::LacpIndividual || *changes.mode == Mode::Lacp) {
            // An LACP port owns its aggregator unless told to join another.
            out.AggregatorPort = 1;
            out.AggregatorIdentifier = changes.port;
        }
    }
    if (changes.master) {
        out.AggregatorPort = 1;
        out.AggregatorIdentifier = changes.port;
    }
    if (changes.aggregator) {
        bool own = *changes.aggregator == changes.port;
        out.AggregatorPort = own ? 1 : 0;
        out.AggregatorIdentifier = *changes.aggregator;
    }
    if (changes.key) out.Key = *changes.key;
    if (changes.active) out.LACPActivity = *changes.active ? 1 : 0;
    if (changes.short_timeout) out.LACPTimeout = *changes.short_timeout ? 1 : 0;

    unsigned mode = (out.lacpEnabled ? 2u : 0u) + (out.aggregationEnabled ? 1u : 0u);
    if (mode == 1 && out.AggregatorPort == 0 && out.AggregatorIdentifier == 0) {
        error = "a static port is a master (--master) or a member (--aggregator ID)";
        return false;
    }
    return true;
}

namespace {

unsigned ModeOf(const PORT_CONFIG &r) { return (r.lacpEnabled ? 2u : 0u) + (r.aggregationEnabled ? 1u : 0u); }

// "unconfigured", "static in aggregation 3", "lacp in aggregation 5".
std::string Situation(const PORT_CONFIG &r)
{
    unsigned mode = ModeOf(r);
    if (mode == 0) return "unconfigured";
    std::string text = ModeName(mode);
    if (r.AggregatorIdentifier != 0) text += " in aggregation " + std::to_string(r.AggregatorIdentifier);
    return text;
}

const PORT_CONFIG *Find(const std::vector<PORT_CONFIG> &table, unsigned port)
{
    for (const PORT_CONFIG &r : table) {
        if (r.portnumber == port) return &r;
    }
    return nullptr;
}

// Why a port asked to join aggregation `id` could not.
std::string JoinRefusal(const PORT_CONFIG &sent, const std::vector<PORT_CONFIG> &table)
{
    unsigned id = sent.AggregatorIdentifier;
    const PORT_CONFIG *master = Find(table, id);
    // An unregistered port is no configured master either.
    if (master == nullptr || ModeOf(*master) == 0 || !master->AggregatorPort || master->AggregatorIdentifier != id) {
        return "aggregation " + std::to_string(id) + " has no configured master";
    }
    if (ModeOf(*master) != ModeOf(sent)) {
        return "aggregation " + std::to_string(id) + " runs in mode " + ModeName(ModeOf(*master)) + ", not " +
               ModeName(ModeOf(sent));
    }
    unsigned members = 0;
    for (const PORT_CONFIG &r : table) {
        if (ModeOf(r) != 0 && r.AggregatorIdentifier == id) ++members;
    }
    if (members >= 8) return "aggregation " + std::to_string(id) + " already has 8 ports";
    return {};
}

// The first field asked for that the read-back record does not carry.
std::string Missing(const PortChanges &changes, const PORT_CONFIG &sent, const PORT_CONFIG &after)
{
    if (ModeOf(after) != ModeOf(sent)) return std::string("mode is ") + ModeName(ModeOf(after)) + ", not " + ModeName(ModeOf(sent));
    if (ModeOf(sent) == 0) return {};
    if (changes.key && after.Key != sent.Key) {
        return "key is " + std::to_string(after.Key) + ", not " + std::to_string(sent.Key);
    }
    // A passive port turns active when it hears an active partner: only a
    // request for active activity can be judged by the bit.
    if (changes.active && *changes.active && !after.LACPActivity) return "activity is passive, not active";
    if (changes.short_timeout && (after.LACPTimeout != 0) != *changes.short_timeout) {
        return std::string("timeout is ") + (after.LACPTimeout ? "short" : "long");
    }
    // Every LACP port owns an aggregator record, also one that joined
    // another port's aggregation: the flag tells only static ports apart.
    if (ModeOf(sent) == 1 && (after.AggregatorPort != 0) != (sent.AggregatorPort != 0)) {
        return after.AggregatorPort ? "it is a master" : "it is not a master";
    }
    // A static member's aggregation names its master; an LACP port asked
    // into another port's aggregation must be found there.
    bool lacp_join = ModeOf(sent) == 3 && !sent.AggregatorPort && sent.AggregatorIdentifier != 0;
    if ((ModeOf(sent) == 1 || lacp_join) && after.AggregatorIdentifier != sent.AggregatorIdentifier) {
        return "aggregation is " + std::to_string(after.AggregatorIdentifier) + ", not " +
               std::to_string(sent.AggregatorIdentifier);
    }
    return {};
}

}  // namespace

std::string JudgeReadBack(const PORT_CONFIG &before, const PortChanges &changes, const PORT_CONFIG &sent,
                          const PORT_CONFIG &after, const std::vector<PORT_CONFIG> &table)
{
    std::string missing = Missing(changes, sent, after);
    if (missing.empty()) return {};
    std::string port = "port " + std::to_string(sent.portnumber);
    bool unchanged = ModeOf(after) == ModeOf(before) && after.Key == before.Key &&
                     after.AggregatorPort == before.AggregatorPort &&
                     after.AggregatorIdentifier == before.AggregatorIdentifier &&
                     after.LACPTimeout == before.LACPTimeout;
    std::string why;
    if (ModeOf(sent) != 0 && !sent.AggregatorPort && sent.AggregatorIdentifier != sent.portnumber) {
        why = JoinRefusal(sent, table);
    }
    if (unchanged) {
        return port + " stays " + Situation(after) + ": " +
               (why.empty() ? "the driver did not apply the change (its log says why)" : why);
    }
    return port + " is now " + Situation(after) + ", but " + (why.empty() ? missing : why);
}

}  // namespace tarnctl
