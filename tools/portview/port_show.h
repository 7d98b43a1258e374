// SPDX-License-Identifier: Apache-2.0
// port_show.h - everything of one port's diagnostics record, for people
// (`tarnctl show`) and as JSON with the same fields.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "portdiag.h"

namespace tarn::view {

// Several lines, each ended with a line break: the port and its link, the
// distribution line ("distributing" or "not distributing: REASON"), actor,
// partner, machines, churn, aggregator and counters.
std::string FormatShow(const PORT_DIAGNOSTICS &record);

nlohmann::ordered_json ShowToJson(const PORT_DIAGNOSTICS &record);

}  // namespace tarn::view
