// SPDX-License-Identifier: Apache-2.0
// wire_tally.h - what each port's wire carried since the tally was last
// cleared: data frames (from SendPackets) per MAC class, and slow-protocol
// frames (from SendFrame) by kind.
#pragma once

#include <cstdint>
#include <map>

#include "sim_wire.h"

namespace tarnsim {

enum class FrameKind { Data, Lacpdu, Marker, MarkerResponse, OtherSlow, Other };

struct FrameClass {
    FrameKind kind = FrameKind::Other;
    uint8_t mac_class = 0;              // data frames: last byte of the destination
};

FrameClass ClassifyFrame(const adaptersim::WireFrame &frame);

struct WireCounts {
    uint64_t data = 0;
    uint64_t lacpdu = 0;
    uint64_t marker = 0;
    uint64_t marker_response = 0;
    uint64_t other = 0;                 // anything else, slow-protocol or not
    std::map<uint8_t, uint64_t> classes;  // data frames per MAC class
};

class WireTally {
public:
    // Counts the frames the wire carried since the last call for it.
    void Collect(uint16_t port, adaptersim::Wire &wire);
    void Clear() { counts_.clear(); }
    WireCounts Of(uint16_t port) const;
    const std::map<uint16_t, WireCounts> &All() const { return counts_; }

private:
    std::map<uint16_t, WireCounts> counts_;
};

}  // namespace tarnsim
