/*
 * zan_datapath.cpp - the grace period of the lock-free data path.
 *
 * A pass counts itself in one of two counters, the one the phase names when
 * it begins.  A waiter turns the phase over and waits for the old counter
 * to drain: passes that began later count in the other one, so a steady
 * stream of sends cannot hold it off.  Waiters take turns.
 *
 * A pass that read the old phase but counts itself only after the waiter
 * saw the old counter empty reads the tables after the waiter's
 * read-modify-write of that counter, which came after the record left the
 * tables: it cannot find the record.
 */
#include "atomics.h"
#include "zan.h"

static volatile LONG ZanDataPathPhase;
static volatile LONG ZanDataPathPasses[2];
static volatile LONG ZanDataPathWaiter;

ULONG ZANEnterDataPath(VOID)
{
    ULONG Pass = (ULONG)TarnLoadAcquire(&ZanDataPathPhase) & 1;
    TarnAddFetch(&ZanDataPathPasses[Pass], 1);
    return Pass;
}

VOID ZANLeaveDataPath(ULONG Pass)
{
    TarnAddFetch(&ZanDataPathPasses[Pass & 1], -1);
}

VOID ZANWaitDataPath(VOID)
{
    LONG Idle = 0;
    while (!TarnCompareExchange(&ZanDataPathWaiter, &Idle, 1)) {
        Idle = 0;
        KeStallExecutionProcessor(1);
    }
    LONG Old = TarnLoadRelaxed(&ZanDataPathPhase) & 1;
    TarnExchange(&ZanDataPathPhase, Old ^ 1);
    /* A read-modify-write, not a load: see the top of the file. */
    while (TarnAddFetch(&ZanDataPathPasses[Old], 0) != 0) {
        KeStallExecutionProcessor(1);
    }
    TarnExchange(&ZanDataPathWaiter, 0);
}
