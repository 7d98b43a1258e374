// SPDX-License-Identifier: Apache-2.0
/*
 * portlock.h - taking and releasing a port's PortLock.
 *
 * PortLock is held for a whole dispatch, and several machines let go of it
 * briefly (around a timer cancel or a pause) deep inside that dispatch; the
 * level to return to is kept in the record so that they need not be told.
 */
#ifndef TARN_PORTLOCK_H
#define TARN_PORTLOCK_H

#include "portactivity.h"
#include "zan.h"

FORCEINLINE VOID PortLockAcquire(PlacpPort Port) _Acquires_lock_(*Port->PortLock);
FORCEINLINE VOID PortLockRelease(PlacpPort Port) _Requires_lock_held_(*Port->PortLock) _Releases_lock_(*Port->PortLock);

FORCEINLINE VOID PortLockAcquire(PlacpPort Port)
{
    KIRQL irql = ZANAcquireLock(Port->PortLock, 0, 0);
    Port->PortLockIrql = irql;
}

FORCEINLINE VOID PortLockRelease(PlacpPort Port)
{
    /* Whatever the holder changed, the diagnostics see with its tick. */
    PortActivityNote(Port);
    ZANReleaseLock(Port->PortLock, 0, Port->PortLockIrql);
}

#endif
