// SPDX-License-Identifier: Apache-2.0
// traffic.h - the send command: frames to MAC classes, packed into packet
// arrays and handed over the way the adapter driver does.  A port in an
// aggregation (LacpMode set) goes through AggrSendPackets; any other port
// sends on its own adapter, as the adapter driver does without tarn.
#pragma once

#include <cstdint>

#include "random.h"
#include "scenario.h"
#include "sim_adapter.h"

namespace tarnsim {

struct SendOutcome {
    uint32_t offered = 0;
    uint32_t accepted = 0;
    uint32_t arrays = 0;
    uint32_t short_arrays = 0;          // arrays of which not every packet was taken
    uint32_t failed_arrays = 0;         // status word set to -1
    bool through_tarn = true;
};

SendOutcome SendTraffic(adaptersim::SimAdapter &adapter, const SendCommand &command, Random &random);

}  // namespace tarnsim
