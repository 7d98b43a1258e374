// SPDX-License-Identifier: Apache-2.0
// key_warning.h - ports that a switch would bundle although tarn keeps them
// apart: LACP aggregations (mode 3) that advertise the same key.
#pragma once

#include <string>
#include <vector>

#include "portconfig.h"

namespace tarnctl {

// One line per key that ports of different LACP aggregations advertise,
// e.g. "ports 3, 4 (aggregation 3) and 6 (aggregation 6) advertise key 7: a
// switch will bundle them; give each aggregation a key of its own".
std::vector<std::string> SharedKeyWarnings(const std::vector<PORT_CONFIG> &records);

}  // namespace tarnctl
