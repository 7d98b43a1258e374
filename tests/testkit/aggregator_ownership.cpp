// SPDX-License-Identifier: Apache-2.0
#include "aggregator_ownership.h"

#include <map>
#include <set>

#include "driver_tables.h"
#include "tarn_internal.h"

namespace testkit {

std::vector<std::string> AggregatorOwnershipProblems()
{
    std::vector<std::string> problems;
    auto problem = [&](const std::string &text) { problems.push_back(text); };

    std::vector<PlacpAggr> table = AggregatorTable();
    std::set<PlacpAggr> listed(table.begin(), table.end());
    std::map<PlacpAggr, std::vector<uint16_t>> users;
    for (uint16_t n = 1; n < MAX_PORTS; ++n) {
        PlacpPort port = LACPPortp[n];
        if (port == nullptr) continue;
        PADAPTER adapter = AdapterArray[n];
        if (adapter == nullptr || adapter->LacpMode == LACP_MODE_NONE) {
            problem("port " + std::to_string(n) + " has a record but no configured adapter");
            continue;
        }
        if (port->pAggr == nullptr) {
            problem("port " + std::to_string(n) + " names no aggregator");
        } else if (listed.count(port->pAggr) == 0) {
            problem("port " + std::to_string(n) + " names an aggregator that is not listed (freed?)");
        } else {
            users[port->pAggr].push_back(n);
        }
    }

    std::map<USHORT, int> lacp_names;
    for (PlacpAggr aggr : table) {
        std::string id = "aggregator " + std::to_string(aggr->AggregatorIdentifier);
        auto found = users.find(aggr);
        if (found == users.end()) {
            problem(id + " is listed but no port names it");
            continue;
        }
        const std::vector<uint16_t> &ports = found->second;
        std::set<USHORT> modes;
        int masters = 0;
        uint16_t master = 0;
        for (uint16_t n : ports) {
            modes.insert(AdapterArray[n]->LacpMode);
            if (LACPPortp[n]->AggregatorPort != 0) {
                ++masters;
                master = n;
            }
        }
        if (modes.size() != 1) {
            problem(id + " is shared by ports of different modes");
            continue;
        }
        USHORT mode = *modes.begin();
        if (mode == LACP_MODE_STATIC) {
            if (masters != 1) problem(id + ": " + std::to_string(masters) + " static masters");
            else if (aggr->AggregatorIdentifier != master)
                problem(id + " belongs to master " + std::to_string(master));
        } else if (mode == LACP_MODE_LACP_INDIVIDUAL) {
            if (ports.size() != 1) problem(id + ": " + std::to_string(ports.size()) + " individual ports share it");
            else if (masters != 1 || aggr->AggregatorIdentifier != ports[0])
                problem(id + " is not owned by its port " + std::to_string(ports[0]));
        } else if (mode == LACP_MODE_LACP_AGGREGATE) {
            if (masters != static_cast<int>(ports.size())) problem(id + ": a port of the group cannot be selected");
            if (++lacp_names[aggr->AggregatorIdentifier] == 2) problem(id + ": two LACP aggregations of that name");
        }
        int count = 0;
        for (USHORT member : aggr->MemberPorts) {
            if (member == 0) continue;
            ++count;
            if (member >= MAX_PORTS || LACPPortp[member] == nullptr || LACPPortp[member]->pAggr != aggr)
                problem(id + " lists port " + std::to_string(member) + ", which does not name it");
        }
        if (count != aggr->MemberCount) problem(id + ": MemberCount " + std::to_string(aggr->MemberCount) +
                                                " for " + std::to_string(count) + " listed ports");
    }
    return problems;
}

}  // namespace testkit
