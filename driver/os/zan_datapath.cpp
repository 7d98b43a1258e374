// SPDX-License-Identifier: Apache-2.0
/*
 * zan_datapath.cpp - the grace period of the lock-free data path.
 *
 * A pass counts itself on its processor's slot, in one of two counters, the
 * one the phase names when it begins.  A waiter turns the phase over and
 * waits for the old counter of every slot to drain: passes that began later
 * count in the other one, so a steady stream of sends cannot hold it off.
 * Waiters take turns.  Each slot has a cache line of its own, so passes on
 * different processors share only the phase, which they read and which
 * changes once per wait.  Processors whose numbers meet modulo the slots
 * share one; the counters are atomic, so that costs only speed.
 *
 * A pass that read the old phase but counts itself only after the waiter
 * saw its slot's old counter empty reads the tables after the waiter's
 * read-modify-write of that counter, which came after the record left the
 * tables: it cannot find the record.
 */
#include "atomics.h"
#include "zan.h"

#define DATA_PATH_SLOTS ZAN_DATA_PATH_SLOTS

#if defined(TARN_TARGET_NT)
/* The DDK reads the processor number through a segment-relative operand at
 * a small constant offset, which GCC's bounds check takes for an access
 * through a null pointer. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
ULONG ZANCurrentProcessor(VOID)
{
    return KeGetCurrentProcessorNumber();
}
#pragma GCC diagnostic pop
#endif

volatile LONG ZanDataPathPhase;
ZAN_DATA_PATH_SLOT ZanDataPathSlots[DATA_PATH_SLOTS];
static volatile LONG ZanDataPathWaiter;

VOID ZANWaitDataPath(VOID)
{
    LONG Idle = 0;
    while (!TarnCompareExchange(&ZanDataPathWaiter, &Idle, 1)) {
        Idle = 0;
        KeStallExecutionProcessor(1);
    }
    LONG Old = TarnLoadRelaxed(&ZanDataPathPhase) & 1;
    TarnExchange(&ZanDataPathPhase, Old ^ 1);
    for (ULONG Slot = 0; Slot < DATA_PATH_SLOTS; ++Slot) {
        /* A read-modify-write, not a load: see the top of the file. */
        while (TarnAddFetch(&ZanDataPathSlots[Slot].Passes[Old], 0) != 0) {
            KeStallExecutionProcessor(1);
        }
    }
    TarnExchange(&ZanDataPathWaiter, 0);
}
