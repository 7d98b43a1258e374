// SPDX-License-Identifier: Apache-2.0
// KeTickCount and the clock interval.  The tick count is stored the way the
// i386 kernel stores it, so that a reader on another processor that reads
// High1Time, LowPart, High2Time sees a torn update as two different highs.
#include "kernel_state.h"

extern "C" {
volatile KSYSTEM_TIME KeTickCount = {0, 0, 0};
}

namespace ntsim {
namespace detail {

void PublishTickCount(uint64_t now)
{
    uint64_t ticks = now / Options().clock_interval;
    auto low = static_cast<ULONG>(ticks);
    auto high = static_cast<LONG>(ticks >> 32);
    __atomic_store_n(&KeTickCount.High2Time, high, __ATOMIC_RELEASE);
    __atomic_store_n(&KeTickCount.LowPart, low, __ATOMIC_RELEASE);
    __atomic_store_n(&KeTickCount.High1Time, high, __ATOMIC_RELEASE);
}

}  // namespace detail

uint64_t TickCount()
{
    for (;;) {
        LONG high1 = __atomic_load_n(&KeTickCount.High1Time, __ATOMIC_ACQUIRE);
        ULONG low = __atomic_load_n(&KeTickCount.LowPart, __ATOMIC_ACQUIRE);
        LONG high2 = __atomic_load_n(&KeTickCount.High2Time, __ATOMIC_ACQUIRE);
        if (high1 == high2) return (static_cast<uint64_t>(static_cast<ULONG>(high1)) << 32) | low;
    }
}

}  // namespace ntsim

// Any IRQL.
extern "C" ULONG NTAPI KeQueryTimeIncrement(VOID) { return ntsim::detail::Options().clock_interval; }
