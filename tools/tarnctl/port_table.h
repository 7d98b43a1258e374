// port_table.h - the driver's port records as a table for people and as
// JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portconfig.h"

namespace tarnctl {

// One row per record: port, mode, key, activity, timeout, master,
// aggregator, selected, collecting, distributing, synchronization.
std::string FormatPortTable(const std::vector<PORT_CONFIG> &records);

// [{"port": 3, "mode": "static", ...}, ...], fields in the table's order.
nlohmann::ordered_json PortsToJson(const std::vector<PORT_CONFIG> &records);

}  // namespace tarnctl
