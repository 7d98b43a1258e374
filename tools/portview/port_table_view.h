// SPDX-License-Identifier: Apache-2.0
// port_table_view.h - the driver's port table, one row per registered port, as
// every tool prints it (`tarnctl ports`, tarnsim's `show ports`), and the
// same as JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portconfig.h"
#include "portdiag.h"

namespace tarn::view {

// Columns: port, link, mode, role (master/member), aggregation id, key,
// activity, timeout, selected, state (sync, collecting, distributing) and
// partner (system, key and port, "defaulted", or "-" without LACP).  An
// unconfigured port shows its number, its link and "-" elsewhere.  Link
// and partner come from the diagnostics record of the same port; without
// one they show "?".  Header line first; lines without line breaks.
std::vector<std::string> FormatPortTable(const std::vector<PORT_CONFIG> &records,
                                         const std::vector<PORT_DIAGNOSTICS> &diagnostics);

// [{"port": 3, "mode": "static", ...}, ...]: the record's fields, then
// "link" ("up", "down") and "partner" (an object, or null).
nlohmann::ordered_json PortsToJson(const std::vector<PORT_CONFIG> &records,
                                   const std::vector<PORT_DIAGNOSTICS> &diagnostics);

}  // namespace tarn::view
