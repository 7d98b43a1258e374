// SPDX-License-Identifier: Apache-2.0
/*
 * zan_lock.cpp - spin locks of the ZAN layer.  A lock handle points to a
 * platform spin lock in a pool block of its own.
 */
#include "zan.h"

VOID ZANInitializeLock(ZAN_LOCK *Lock, ULONG Flags)
{
    (void)Flags;
    /* Not zeroed: KeInitializeSpinLock sets the whole lock. */
    PKSPIN_LOCK SpinLock = (PKSPIN_LOCK)ZANMalloc(sizeof(KSPIN_LOCK), 0);
    if (SpinLock != NULL) {
        KeInitializeSpinLock(SpinLock);
    }
    /* Callers do not test the handle.  A null one (ZANMalloc has said why)
     * faults at its first acquire rather than letting two processors into
     * the same record unguarded; ZANUnInitializeLock accepts it. */
    *Lock = SpinLock;
}

VOID ZANUnInitializeLock(ZAN_LOCK Lock, ULONG Flags)
{
    (void)Flags;
    if (Lock != NULL) {
        ZANFree(Lock, sizeof(KSPIN_LOCK), 0);
    }
}

KIRQL ZANAcquireLock(ZAN_LOCK Lock, ULONG Flags, ULONG Level)
{
    (void)Flags;
    (void)Level;
    return KfAcquireSpinLock(Lock);
}

VOID ZANReleaseLock(ZAN_LOCK Lock, ULONG Flags, KIRQL OldIrql)
{
    (void)Flags;
    KfReleaseSpinLock(Lock, OldIrql);
}
