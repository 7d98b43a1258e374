// SPDX-License-Identifier: Apache-2.0
// KeGetCurrentProcessorNumber.  A host thread stands for one processor: it
// gets the next number the first time it asks and keeps it, so per-processor
// data the driver keeps is written by one thread each, as on the target at
// dispatch level.
#include <atomic>

#include "ntstandin.h"

extern "C" ULONG KeGetCurrentProcessorNumber(VOID)
{
    static std::atomic<ULONG> next{0};
    thread_local ULONG number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}
