// port_table.cpp - rows and JSON objects of port records.
#include "port_table.h"

#include <algorithm>
#include <array>

#include "port_changes.h"

namespace tarnctl {

namespace {

// Inverse of the bit split in ApplyChanges. Each flag is tested for nonzero, so the result stays
// within 0 to 3 and ModeName has a name for it.
unsigned ModeOf(const PORT_CONFIG &r) { return (r.lacpEnabled ? 2u : 0u) + (r.aggregationEnabled ? 1u : 0u); }

// A state without a name is shown as its number, so an unexpected value from the driver stays
// visible.
std::string SelectedName(ULONG selected)
{
    switch (selected) {
    case 0: return "unselected";
    case 1: return "selected";
    case 2: return "standby";
    default: return std::to_string(selected);
    }
}

const char *YesNo(UCHAR flag) { return flag ? "yes" : "no"; }

// Shared by the header, the rows and the widths. A Row given fewer strings than this still
// compiles and leaves its last cells empty, so a new column needs this count, RowOf and the header
// changed together.
constexpr size_t kColumns = 11;
using Row = std::array<std::string, kColumns>;

// The cells must stand in the same order as the header strings in FormatPortTable; nothing but
// position ties them together.
Row RowOf(const PORT_CONFIG &r)
{
    return Row{std::to_string(r.portnumber),
               ModeName(ModeOf(r)),
               std::to_string(r.Key),
               r.LACPActivity ? "active" : "passive",
               r.LACPTimeout ? "short" : "long",
               YesNo(r.AggregatorPort),
               std::to_string(r.AggregatorIdentifier),
               SelectedName(r.Selected),
               YesNo(r.Collecting),
               YesNo(r.Distributing),
               YesNo(r.Synchronization)};
}

}  // namespace

std::string FormatPortTable(const std::vector<PORT_CONFIG> &records)
{
    std::vector<Row> rows;
    // The header goes in as an ordinary row, so it counts towards the column widths and an empty
    // record list still prints the headings.
    rows.push_back(Row{"PORT", "MODE", "KEY", "ACTIVITY", "TIMEOUT", "MASTER", "AGGREGATOR", "SELECTED",
                       "COLLECTING", "DISTRIBUTING", "SYNC"});
    for (const PORT_CONFIG &record : records) rows.push_back(RowOf(record));
    std::array<size_t, kColumns> widths{};
    for (const Row &row : rows) {
        for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string text;
    for (const Row &row : rows) {
        std::string line;
        for (size_t c = 0; c < kColumns; ++c) {
            line += row[c];
            // Pads to the widest cell plus two spaces: under "PORT" (width 4) a "3" is followed by
            // 4 - 1 + 2 = 5. The last column gets no padding, so lines have no trailing spaces.
            if (c + 1 < kColumns) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

nlohmann::ordered_json PortsToJson(const std::vector<PORT_CONFIG> &records)
{
    // Made an array explicitly, because a default-constructed value would print as null instead of
    // [] when there are no records.
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const PORT_CONFIG &r : records) {
        // ordered_json keeps insertion order, so the order of these assignments is the order of
        // the fields in the output.
        nlohmann::ordered_json port;
        port["port"] = r.portnumber;
        port["mode"] = ModeName(ModeOf(r));
        port["key"] = r.Key;
        port["activity"] = r.LACPActivity ? "active" : "passive";
        port["timeout"] = r.LACPTimeout ? "short" : "long";
        port["master"] = r.AggregatorPort != 0;
        port["aggregator"] = r.AggregatorIdentifier;
        port["selected"] = SelectedName(r.Selected);
        port["collecting"] = r.Collecting != 0;
        port["distributing"] = r.Distributing != 0;
        port["synchronization"] = r.Synchronization != 0;
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace tarnctl
