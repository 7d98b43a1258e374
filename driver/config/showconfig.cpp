/*
 * showconfig.cpp - LacpShowConfig: one configuration record per registered
 * port, filled from the live adapter, port and aggregator records.
 *
 * Runs in the control-device dispatcher.  It only reads, under GlobalLock:
 * a record in the tables is freed only after it has left them under that
 * lock, and the state bits the data path reads are read as it writes them.
 */
#include "actorstate.h"
#include "tarn_internal.h"
#include "zan.h"

static UCHAR FlagOf(ULONG Bits, ULONG Mask)
{
    return (UCHAR)((Bits & Mask) != 0 ? 1 : 0);
}

VOID LacpShowConfig(PPORT_CONFIG Buffer)
{
    PPORT_CONFIG Next = Buffer;
    /* No lock before the first registration, and nothing to show. */
    ZAN_LOCK Lock = GlobalLock;
    KIRQL Irql = Lock != NULL ? ZANAcquireLock(Lock, 0, 0) : 0;

    for (ULONG Index = 0; Index < MAX_PORTS; Index++) {
        PADAPTER Adapter = AdapterArray[Index];
        if (Adapter == NULL || Adapter->PortNumber == 0) {
            continue;
        }

        USHORT PortNumber = Adapter->PortNumber;
        Next->portnumber = PortNumber;

        PlacpPort Port = PortNumber < MAX_PORTS ? LACPPortp[PortNumber] : NULL;
        if (Port != NULL) {
            ULONG Mode = Adapter->LacpMode;
            ULONG State = ActorState(Port);
            PlacpAggr Aggr = Port->pAggr;

            Next->lacpEnabled = FlagOf(Mode, 0x02);
            Next->aggregationEnabled = FlagOf(Mode, 0x01);
            Next->Key = Port->ActorKey;
            Next->LACPActivity = FlagOf(State, STATE_ACTIVITY);
            Next->LACPTimeout = FlagOf(State, STATE_TIMEOUT);
            Next->AggregatorPort = FlagOf(Port->AggregatorPort, 0xFF);
            Next->Selected = Port->Selected;
            Next->Collecting = FlagOf(State, STATE_COLLECTING);
            Next->Distributing = FlagOf(State, STATE_DISTRIBUTING);
            Next->Synchronization = FlagOf(State, STATE_SYNCHRONIZATION);
            /* A detached member has no aggregator until it is selected again. */
            Next->AggregatorIdentifier = Aggr != NULL ? Aggr->AggregatorIdentifier : 0;
        }
        Next++;
    }
    if (Lock != NULL) ZANReleaseLock(Lock, 0, Irql);
}
