// SPDX-License-Identifier: Apache-2.0
// sim_packet_array.h - packet arrays as the adapter driver hands them to
// AggrSendPackets: 264 bytes per packet, the frame pointer at 260 of each,
// the 16-bit packet count over the first two bytes of packet 0.
//
// The frame length is this stand-in's own field: a u16 at byte 8 of each
// packet's 264 bytes (kPacketFrameLengthOffset).  SendPackets carries that
// many bytes of the frame onto the wire; 0 carries none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "adapter.h"

namespace adaptersim {

inline constexpr size_t kPacketFrameLengthOffset = 8;

// Frame length as stored in packet Index of Array.
uint16_t PacketFrameLength(PPACKET_ARRAY Array, size_t index);
uint16_t PacketCount(PPACKET_ARRAY Array);

class PacketArray {
public:
    // Owns copies of the frames; their lengths go into each packet.
    explicit PacketArray(std::vector<std::vector<uint8_t>> frames);

    // One 60-byte frame per class: destination 02-00-00-00-00-class,
    // source 02-00-00-00-01-00, EtherType 0x0800, packet index in byte 14.
    static PacketArray WithClasses(std::initializer_list<uint8_t> classes);
    static PacketArray WithClasses(const std::vector<uint8_t> &classes);

    PacketArray(const PacketArray &) = delete;
    PacketArray &operator=(const PacketArray &) = delete;
    PacketArray(PacketArray &&) = default;
    PacketArray &operator=(PacketArray &&) = default;

    PPACKET_ARRAY get() { return reinterpret_cast<PPACKET_ARRAY>(packets_.data()); }
    size_t size() const { return frames_.size(); }
    uint16_t Count() const;  // the count field as it stands now
    const std::vector<uint8_t> &Frame(size_t index) const { return frames_[index]; }

private:
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<ARRAY_PACKET> packets_;
};

}  // namespace adaptersim
