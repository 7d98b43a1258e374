/*
 * Formats port records as an aligned text table, a header line followed by one row per record in
 * the order given. The link column comes from a callback, the other columns from the record
 * itself.
 */
#include "port_table.h"

#include <cstdio>

#include "values.h"

namespace tarnsim {

// Inverse of the split in ParseConfig: LACP counts 2 and aggregation 1, so both give 3 and neither
// gives 0.
unsigned ModeOf(const PORT_CONFIG &record)
{
    return (record.lacpEnabled ? 2u : 0u) + (record.aggregationEnabled ? 1u : 0u);
}

const char *SelectedName(ULONG selected)
{
    switch (selected) {
    case 0: return "unselected";
    case 1: return "selected";
    case 2: return "standby";
    default: return "?";
    }
}

std::vector<std::string> FormatPortTable(const std::vector<PORT_CONFIG> &records,
                                         const std::function<std::string(uint16_t)> &link)
{
    std::vector<std::string> lines;
    char text[200];
    std::snprintf(text, sizeof text, "%4s  %-4s  %-15s  %-6s  %3s  %5s  %-8s  %-7s  %-10s  %s", "port",
                  "link", "mode", "role", "agg", "key", "activity", "timeout", "selected", "state");
    lines.push_back(text);
    for (const PORT_CONFIG &r : records) {
        unsigned mode = ModeOf(r);
        // Asked before the mode is looked at, because rows without a port record show the link
        // too.
        std::string link_state = link(r.portnumber);
        if (mode == 0) {  // no port record: the driver reports the number alone
            // Same widths as the full row below, but with %s in the agg and key columns, since
            // they hold "-" here. Change both formats and the header together.
            std::snprintf(text, sizeof text, "%4u  %-4s  %-15s  %-6s  %3s  %5s  %-8s  %-7s  %-10s  %s",
                          r.portnumber, link_state.c_str(), ModeName(0), "-", "-", "-", "-", "-", "-", "-");
            lines.push_back(text);
            continue;
        }
        std::string state;
        // Puts a comma only between words, so Synchronization and Collecting give
        // "sync,collecting".
        auto add = [&state](bool set, const char *word) {
            if (!set) return;
            if (!state.empty()) state += ',';
            state += word;
        };
        add(r.Synchronization != 0, "sync");
        add(r.Collecting != 0, "collecting");
        add(r.Distributing != 0, "distributing");
        if (state.empty()) state.assign(1, '-');  // not = "-": a false -Wrestrict of GCC 12 at -O2
        std::snprintf(text, sizeof text, "%4u  %-4s  %-15s  %-6s  %3u  %5u  %-8s  %-7s  %-10s  %s",
                      r.portnumber, link_state.c_str(), ModeName(mode), r.AggregatorPort ? "master" : "member",
                      r.AggregatorIdentifier, r.Key, r.LACPActivity ? "active" : "passive",
                      r.LACPTimeout ? "short" : "long", SelectedName(r.Selected), state.c_str());
        lines.push_back(text);
    }
    return lines;
}

}  // namespace tarnsim
