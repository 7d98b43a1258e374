// SPDX-License-Identifier: Apache-2.0
// input_bytes.h - one fuzz input read front to back as the steps of a run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnfuzz {

// Reads past the end give zeros, so every input is a complete run.
class InputBytes {
public:
    InputBytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    size_t Left() const { return Empty() ? 0 : size_ - at_; }

    uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
    uint16_t Word()
    {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t Long()
    {
        uint32_t low = Word();
        return low | (static_cast<uint32_t>(Word()) << 16);
    }
    // Up to `count` bytes, fewer at the end of the input.
    std::vector<uint8_t> Bytes(size_t count)
    {
        size_t n = std::min(count, Left());
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace tarnfuzz
