// SPDX-License-Identifier: Apache-2.0
/*
 * zan_time.cpp - the system tick count.
 */
#include "atomics.h"
#include "zan.h"

ULONGLONG ZANGetPresentTimeInTicks(VOID)
{
    /* The clock interrupt stores High2Time, LowPart, High1Time in that order;
     * reading them in reverse and finding both high copies equal means the
     * low word belongs to that high word. */
    LONG High1;
    ULONG Low;
    LONG High2;
    do {
        High1 = TarnLoadAcquire(&KeTickCount.High1Time);
        Low = TarnLoadAcquire(&KeTickCount.LowPart);
        High2 = TarnLoadAcquire(&KeTickCount.High2Time);
    } while (High1 != High2);
    return ((ULONGLONG)(ULONG)High1 << 32) | Low;
}

ULONG ZANTicksPerSecond(VOID)
{
    /* KeQueryTimeIncrement: the clock interval in 100 ns units. */
    ULONG Increment = KeQueryTimeIncrement();
    ULONG Ticks = Increment != 0 ? (ULONG)(10000000UL / Increment) : 1;
    return Ticks != 0 ? Ticks : 1;
}
