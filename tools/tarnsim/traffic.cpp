// SPDX-License-Identifier: Apache-2.0
#include "traffic.h"

#include <algorithm>
#include <vector>

#include "sim_packet_array.h"
#include "tarn_exports.h"

namespace tarnsim {

namespace {

// The status word's value before a call: AggrSendPackets leaves it or writes -1.
constexpr ULONG kStatusUntouched = 0;
constexpr ULONG kStatusFailed = 0xFFFFFFFF;

}  // namespace

SendOutcome SendTraffic(adaptersim::SimAdapter &adapter, const SendCommand &command, Random &random)
{
    SendOutcome outcome;
    outcome.offered = command.frames;
    // Read once: the adapter driver decides by its own record who sends.
    outcome.through_tarn = adapter.record.LacpMode != 0;

    uint32_t next = 0;
    while (next < command.frames) {
        // The last array takes the remainder: 10 frames in batches of 4 go out as 4, 4 and 2. The
        // batch must be at least 1, because a zero count would never advance next.
        uint32_t count = std::min<uint32_t>(command.batch, command.frames - next);
        std::vector<uint8_t> classes(count);
        for (uint32_t i = 0; i < count; ++i) {
            // The rotation runs over the whole command, not per array: with 3 classes and batches
            // of 4, the second array starts at index 4 % 3 = 1.
            uint32_t index = command.random ? random.Below(command.classes) : (next + i) % command.classes;
            classes[i] = static_cast<uint8_t>(command.first + index);
        }
        adaptersim::PacketArray packets = adaptersim::PacketArray::WithClasses(classes);
        USHORT taken;
        if (outcome.through_tarn) {
            ULONG status = kStatusUntouched;
            taken = AggrSendPackets(adapter.get(), packets.get(), 0, &status);
            if (status == kStatusFailed) ++outcome.failed_arrays;
        } else {
            taken = adapter.record.SendPackets(adapter.get(), packets.get(), 0, 0);
        }
        ++outcome.arrays;
        if (taken < count) ++outcome.short_arrays;
        // The cap keeps accepted from exceeding offered, whatever count the call returns.
        outcome.accepted += std::min<uint32_t>(taken, count);
        // Advances by what was offered, not by what was taken, so refused packets are not sent
        // again.
        next += count;
    }
    return outcome;
}

}  // namespace tarnsim
