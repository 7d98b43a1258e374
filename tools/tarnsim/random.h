// SPDX-License-Identifier: Apache-2.0
// random.h - the one source of chance in a run, fixed by --seed
// (splitmix64: the same numbers on every machine and library).
#pragma once

#include <cstdint>

namespace tarnsim {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. bound - 1; the bias of a plain modulo is far below what a
    // scenario could notice for bounds up to 256.
    uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

private:
    uint64_t state_;
};

}  // namespace tarnsim
