// SPDX-License-Identifier: Apache-2.0
// port_table.cpp - rows and JSON objects of the port table.
#include "port_table_view.h"

#include <algorithm>
#include <array>

#include "diagnostics.h"

namespace tarn::view {

namespace {

// Joins two lists by port number: the configuration records decide which ports appear and in what
// order, and the diagnostics add link and partner where a record with the same number exists.
// FormatPortTable first builds all rows as strings, then measures the columns, then pads, since a
// width is known only after the last row. PortsToJson walks the same records without the layout.
// The mode number is two flags put together, LACP as 2 and aggregation as 1, so both set give 3,
// which ModeName turns into a word.
unsigned ModeOf(const PORT_CONFIG &r) { return (r.lacpEnabled ? 2u : 0u) + (r.aggregationEnabled ? 1u : 0u); }

// Returns a pointer into the caller's vector, valid while that vector is left unchanged, or null
// when no diagnostics match. The first match wins.
const PORT_DIAGNOSTICS *DiagnosticsOf(const std::vector<PORT_DIAGNOSTICS> &diagnostics, USHORT port)
{
    for (const PORT_DIAGNOSTICS &d : diagnostics) {
        if (d.PortNumber == port) return &d;
    }
    return nullptr;
}

std::string LinkWord(const PORT_DIAGNOSTICS *d)
{
    if (d == nullptr) return "?";
    return d->LinkUp ? "up" : "down";
}

// The order matters: a port without LACP gives "-" even if its defaulted flag is set, and a
// defaulted partner hides the system, key and port values.
std::string PartnerWords(const PORT_DIAGNOSTICS *d)
{
    if (d == nullptr) return "?";
    if (!d->Configured || !d->LacpEnabled) return "-";
    if (d->PartnerDefaulted) return "defaulted";
    return SystemText(d->Partner.System) + " key " + std::to_string(d->Partner.Key) + " port " +
           std::to_string(d->Partner.PortNumber);
}

std::string StateColumn(const PORT_CONFIG &r)
{
    std::string state;
    auto add = [&state](bool set, const char *word) {
        if (!set) return;
        if (!state.empty()) state += ',';
        state += word;
    };
    add(r.Synchronization != 0, "sync");
    add(r.Collecting != 0, "collecting");
    add(r.Distributing != 0, "distributing");
    return state.empty() ? "-" : state;
}

// Header, unconfigured row and full row must all list their cells in the same order. More than 11
// would not compile, but fewer would silently leave the last cells empty.
constexpr size_t kColumns = 11;
using Row = std::array<std::string, kColumns>;

Row RowOf(const PORT_CONFIG &r, const PORT_DIAGNOSTICS *d)
{
    unsigned mode = ModeOf(r);
    if (mode == 0) {  // no port record: the driver reports the number alone
        return Row{std::to_string(r.portnumber), LinkWord(d), ModeName(0), "-", "-", "-", "-", "-", "-", "-", "-"};
    }
    return Row{std::to_string(r.portnumber),
               LinkWord(d),
               ModeName(mode),
               r.AggregatorPort ? "master" : "member",
               std::to_string(r.AggregatorIdentifier),
               std::to_string(r.Key),
               r.LACPActivity ? "active" : "passive",
               r.LACPTimeout ? "short" : "long",
               SelectedName(r.Selected),
               StateColumn(r),
               PartnerWords(d)};
}

}  // namespace

std::vector<std::string> FormatPortTable(const std::vector<PORT_CONFIG> &records,
                                         const std::vector<PORT_DIAGNOSTICS> &diagnostics)
{
    std::vector<Row> rows;
    rows.push_back(Row{"PORT", "LINK", "MODE", "ROLE", "AGG", "KEY", "ACTIVITY", "TIMEOUT", "SELECTED", "STATE",
                       "PARTNER"});
    for (const PORT_CONFIG &record : records) rows.push_back(RowOf(record, DiagnosticsOf(diagnostics, record.portnumber)));
    // The braces zero the widths, which the maximum below reads before anything else is stored.
    std::array<size_t, kColumns> widths{};
    for (const Row &row : rows) {
        for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::vector<std::string> lines;
    for (const Row &row : rows) {
        std::string line;
        for (size_t c = 0; c < kColumns; ++c) {
            line += row[c];
            // Fills up to the column width plus two blanks: "3" under "PORT" gets 4 - 1 + 2 = 5.
            // The subtraction cannot wrap, as the width is the maximum over these same rows. The
            // last column gets no trailing blanks.
            if (c + 1 < kColumns) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

nlohmann::ordered_json PortsToJson(const std::vector<PORT_CONFIG> &records,
                                   const std::vector<PORT_DIAGNOSTICS> &diagnostics)
{
    // Made an array explicitly, so that no ports print as [] and not as null.
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const PORT_CONFIG &r : records) {
        const PORT_DIAGNOSTICS *d = DiagnosticsOf(diagnostics, r.portnumber);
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
        port["link"] = LinkWord(d);
        // Same condition as in PartnerWords, but a defaulted partner keeps its values here and is
        // marked by the flag.
        if (d != nullptr && d->Configured && d->LacpEnabled) {
            port["partner"] = {{"system", SystemText(d->Partner.System)},
                               {"key", d->Partner.Key},
                               {"port", d->Partner.PortNumber},
                               {"defaulted", d->PartnerDefaulted != 0}};
        } else {
            port["partner"] = nullptr;
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace tarn::view
