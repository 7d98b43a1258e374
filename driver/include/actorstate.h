// SPDX-License-Identifier: Apache-2.0
/*
 * actorstate.h - changes of a port's ActorOperState.
 *
 * The send path and the rebalancing read the state (Distributing) without
 * PortLock, so every change is a single relaxed store of the whole byte.
 * The changes themselves are made under PortLock (or before the record is
 * listed), one at a time.
 */
#ifndef TARN_ACTORSTATE_H
#define TARN_ACTORSTATE_H

#include "atomics.h"
#include "lacp.h"

FORCEINLINE UCHAR ActorState(PlacpPort Port)
{
    return TarnLoadRelaxed(&Port->ActorOperState);
}

FORCEINLINE VOID ActorStateStore(PlacpPort Port, UCHAR State)
{
    TarnStoreRelaxed(&Port->ActorOperState, State);
}

FORCEINLINE VOID ActorStateSet(PlacpPort Port, UCHAR Bits)
{
    ActorStateStore(Port, (UCHAR)(ActorState(Port) | Bits));
}

FORCEINLINE VOID ActorStateClear(PlacpPort Port, UCHAR Bits)
{
    ActorStateStore(Port, (UCHAR)(ActorState(Port) & ~Bits));
}

#endif
