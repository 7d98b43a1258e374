// SPDX-License-Identifier: Apache-2.0
// sim_lacpdu_rate.h - the standard's LACPDU rate as a watch over every simulated
// wire: a port may send at most three LACPDUs in any one-second interval
// (counted in clock ticks, as the driver counts them).
#pragma once

#include <functional>
#include <string>

namespace adaptersim {

// From now on every wire of the process is watched; `on_violation` is called
// with one line for each LACPDU that is a fourth within a second, on the
// sending thread.  Each call starts the count afresh and replaces the
// previous watch (and any other Wire observer); a null function ends it.
void WatchLacpduRate(std::function<void(const std::string &)> on_violation);

}  // namespace adaptersim
