// SPDX-License-Identifier: Apache-2.0
// packet_array.cpp - building packet arrays in the adapter driver's layout.
#include "sim_packet_array.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace adaptersim {

uint16_t PacketFrameLength(PPACKET_ARRAY array, size_t index)
{
    uint16_t length;
    // memcpy avoids an unaligned or wrongly typed read. The constructor writes the length through
    // Reserved, so both sides agree only while Reserved starts the packet. The index is not
    // checked here.
    std::memcpy(&length, reinterpret_cast<const uint8_t *>(array) + index * sizeof(ARRAY_PACKET) +
                             kPacketFrameLengthOffset,
                sizeof length);
    return length;
}

uint16_t PacketCount(PPACKET_ARRAY array)
{
    uint16_t count;
    // The count occupies the first two bytes of the array, inside the first packet.
    std::memcpy(&count, array, sizeof count);
    return count;
}

PacketArray::PacketArray(std::vector<std::vector<uint8_t>> frames)
    : frames_(std::move(frames)),
      packets_(std::max<size_t>(frames_.size(), 1))  // a count of 0 still has a header
{
    for (size_t i = 0; i < frames_.size(); ++i) {
        ARRAY_PACKET &packet = packets_[i];
        // The packet borrows the frame's buffer, so frames_ must stay unchanged for as long as the
        // array is in use.
        packet.pFrame = frames_[i].data();
        uint16_t length = static_cast<uint16_t>(frames_[i].size());
        std::memcpy(packet.Reserved + kPacketFrameLengthOffset, &length, sizeof length);
    }
    uint16_t count = static_cast<uint16_t>(frames_.size());
    std::memcpy(packets_.data(), &count, sizeof count);
}

// Makes one 60-byte frame per class, with the class as the last byte of the destination address
// and the index in the first byte after the header. Classes 7 and 3 give addresses ending in 07
// and 03, and index bytes 0 and 1.
PacketArray PacketArray::WithClasses(const std::vector<uint8_t> &classes)
{
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(classes.size());
    for (size_t i = 0; i < classes.size(); ++i) {
        std::vector<uint8_t> frame(60, 0);
        const uint8_t header[14] = {0x02, 0x00, 0x00, 0x00, 0x00, classes[i],
                                    0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
                                    0x08, 0x00};
        std::memcpy(frame.data(), header, sizeof header);
        frame[14] = static_cast<uint8_t>(i);
        frames.push_back(std::move(frame));
    }
    return PacketArray(std::move(frames));
}

PacketArray PacketArray::WithClasses(std::initializer_list<uint8_t> classes)
{
    // The explicit vector picks the other overload; passing the list on would call this one again.
    return WithClasses(std::vector<uint8_t>(classes));
}

uint16_t PacketArray::Count() const
{
    uint16_t count;
    std::memcpy(&count, packets_.data(), sizeof count);
    return count;
}

}  // namespace adaptersim
