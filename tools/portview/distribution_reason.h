// SPDX-License-Identifier: Apache-2.0
// distribution_reason.h - one line that says why a port does not
// distribute, from its diagnostics record.
#pragma once

#include <string>

#include "portdiag.h"

namespace tarn::view {

// Empty when the port distributes; otherwise the first reason that holds,
// in the order a bring-up meets them: "not configured", "link down",
// "partner defaulted: no LACPDU for 90 s", "partner expired: no LACPDU for
// 4 s", "partner system differs", "partner key differs", "partner is
// individual", "link speed differs", "link is half duplex", "standby", "not
// selected", "waiting: wait_while 42 s left", "partner not in sync",
// "partner not collecting", ...
std::string DistributionReason(const PORT_DIAGNOSTICS &record);

}  // namespace tarn::view
