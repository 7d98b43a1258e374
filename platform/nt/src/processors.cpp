// SPDX-License-Identifier: Apache-2.0
// KeGetCurrentProcessorNumber (inline, ntstandin_processor.h).  A host
// thread stands for one processor: it gets the next number the first time
// it asks and keeps it, so per-processor data the driver keeps is written
// by one thread each, as on the target at dispatch level.
#include <atomic>

#include "ntstandin.h"

extern "C" {

__thread ULONG NtsimProcessorNumberPlusOne = 0;

ULONG NtsimNumberProcessor(VOID)
{
    static std::atomic<ULONG> next{0};
    ULONG number = next.fetch_add(1, std::memory_order_relaxed);
    NtsimProcessorNumberPlusOne = number + 1;
    return number;
}

}  // extern "C"
