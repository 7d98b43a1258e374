// SPDX-License-Identifier: Apache-2.0
// key_warning.cpp - the same key in different LACP aggregations.
#include "key_warning.h"

#include <map>

namespace tarnctl {

std::vector<std::string> SharedKeyWarnings(const std::vector<PORT_CONFIG> &records)
{
    // key -> aggregation -> its ports, in the order read
    std::map<unsigned, std::map<unsigned, std::vector<unsigned>>> keys;
    for (const PORT_CONFIG &record : records) {
        if (!record.lacpEnabled || !record.aggregationEnabled) continue;  // individual ports are never bundled
        keys[record.Key][record.AggregatorIdentifier].push_back(record.portnumber);
    }
    std::vector<std::string> warnings;
    for (const auto &[key, aggregations] : keys) {
        if (aggregations.size() < 2) continue;
        std::string text = "ports ";
        size_t n = 0;
        for (const auto &[aggregation, ports] : aggregations) {
            if (n++ > 0) text += n == aggregations.size() ? " and " : ", ";
            for (size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
            text += " (aggregation " + std::to_string(aggregation) + ")";
        }
        text += " advertise key " + std::to_string(key) +
                ": a switch will bundle them; give each aggregation a key of its own";
        warnings.push_back(text);
    }
    return warnings;
}

}  // namespace tarnctl
