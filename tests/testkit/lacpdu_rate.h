// SPDX-License-Identifier: Apache-2.0
// lacpdu_rate.h - an invariant over every scenario: no port sends a fourth
// LACPDU within one second (IEEE 802.3ad allows three in any one-second
// interval, and switches police it).
#pragma once

namespace testkit {

// Watches every simulated wire of the process from now on; a port that
// sends a fourth LACPDU less than a second (counted in clock ticks, as the
// driver counts) after the first of the three before it fails the running
// test.  Each call starts the count afresh.
void WatchLacpduRate();

}  // namespace testkit
