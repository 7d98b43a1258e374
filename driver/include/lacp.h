// SPDX-License-Identifier: Apache-2.0
/*
 * lacp.h - port, aggregator and system records, the driver-wide tables and
 * the protocol constants.
 */
#ifndef TARN_LACP_H
#define TARN_LACP_H

#include "ntplatform.h"
#include "adapter.h"

typedef PKSPIN_LOCK ZAN_LOCK;   /* lock handle: a spin lock in a block of its own */
typedef PKTIMER ZAN_TIMER;      /* timer handle: the platform timer object */

#define MAX_PORTS 256           /* table size; ports are numbered 1..255 */
#define MAX_AGGR_PORTS 8
#define MAC_CLASSES 256
/* Copies of the class-load counters, one per processor (number modulo the
 * count): the send path on one processor writes only its own copy. */
#define LOAD_SLOTS 16

/* MacClassMap entry values */
#define MAC_CLASS_UNASSIGNED 0x0100
#define MAC_CLASS_HELD 0x0101   /* + port number: held for that port's marker */

/* State bits of ActorOperState, PartnerOperState, PartnerAdminState */
#define STATE_ACTIVITY 0x01
#define STATE_TIMEOUT 0x02
#define STATE_AGGREGATION 0x04
#define STATE_SYNCHRONIZATION 0x08
#define STATE_COLLECTING 0x10
#define STATE_DISTRIBUTING 0x20
#define STATE_DEFAULTED 0x40
#define STATE_EXPIRED 0x80

/* Selected */
#define UNSELECTED 0
#define SELECTED 1
#define STANDBY 2

/* RxState */
#define RX_INITIALIZE 0
#define RX_PORT_DISABLED 1
#define RX_EXPIRED 2
#define RX_LACP_DISABLED 3
#define RX_DEFAULTED 4
#define RX_CURRENT 5

/* MuxState */
#define MUX_DETACHED 0
#define MUX_WAITING 1
#define MUX_ATTACHED 2
#define MUX_COLLECTING 3
#define MUX_DISTRIBUTING 4

/* ActorChurnState */
#define CHURN_RESET 0
#define CHURN_MONITORING 1
#define CHURN_SETTLED 2
#define PARTNER_CHURN_RESET 3

/* Timer kinds of ZANTimeout */
#define TIMER_KIND_OTHER 0
#define TIMER_KIND_WAIT_WHILE 1
#define TIMER_KIND_RESHUFFLE 2

/* TimerPending bits */
#define TIMER_PENDING_WAIT_WHILE 0x0001
#define TIMER_PENDING_RESHUFFLE 0x0002

/* Timer periods, in the hundredths of a second of ZANTimeout */
#define SHORT_TIMEOUT_TIME 300
#define LONG_TIMEOUT_TIME 9000
#define WAIT_WHILE_TIME 6000
#define CHURN_DETECTION_TIME 6000
#define RESHUFFLE_TIME 1500
#define MARKER_TIMEOUT_TIME 100
#define FAST_PERIODIC_TIME 100
#define SLOW_PERIODIC_TIME 3000

#define LACPDU_RATE_LIMIT 3     /* LACPDUs in any one second */

/* Slow protocols */
#define SLOW_PROTOCOL_ETHERTYPE 0x8809
#define SLOW_SUBTYPE_LACP 1
#define SLOW_SUBTYPE_MARKER 2
#define SLOW_FRAME_BUFFER_SIZE 132
#define SLOW_FRAME_SIZE 124

/* Event codes of LacpStateMachine */
#define EVENT_INITIALIZE 0
#define EVENT_PORT_ENABLED 1
#define EVENT_PORT_DISABLED 2
#define EVENT_ENTER_EXPIRED 3
#define EVENT_LACP_DISABLED 4
#define EVENT_PORT_MOVED 5
#define EVENT_PDU_RECEIVED 6
#define EVENT_CURRENT_WHILE_EXPIRED 7
#define EVENT_RUN_MACHINES 8
#define EVENT_RESELECT 9
#define EVENT_RUN_MACHINES_TOO 10

struct _lacpAggr;

typedef struct _lacpPort {
    USHORT ActorPortNumber;
    USHORT ActorPortPriority;
    UCHAR ActorSystem[6];
    USHORT ActorSystemPriority;
    UCHAR AggregatorPort;
    UCHAR NTT;
    USHORT ActorKey;
    UCHAR ActorOperState;
    UCHAR PartnerAdminSystem[6];
    UCHAR PartnerOperSystem[6];
    USHORT PartnerAdminSystemPriority;
    USHORT PartnerOperSystemPriority;
    USHORT PartnerAdminKey;
    USHORT PartnerOperKey;
    USHORT PartnerAdminPortNumber;
    USHORT PartnerOperPortNumber;
    USHORT PartnerAdminPortPriority;
    USHORT PartnerOperPortPriority;
    UCHAR PartnerAdminState;
    UCHAR PartnerOperState;
    UCHAR PortEnabled;
    UCHAR Begin;
    UCHAR LacpEnabled;
    UCHAR ActorChurn;
    UCHAR PartnerChurn;
    UCHAR Attached;
    UCHAR Ready;
    UCHAR ReadyN;
    ULONG Selected;
    ZAN_TIMER hPeriodicTimer;
    ZAN_TIMER hCurrentWhileTimer;
    ZAN_TIMER hWaitWhileTimer;
    ZAN_TIMER hMarkerTimer;
    ZAN_TIMER hActorChurnTimer;
    ZAN_TIMER hPartnerChurnTimer;
    ZAN_TIMER hTransmitTimer;
    UCHAR MuxState;
    UCHAR RxState;
    UCHAR PeriodicState;
    UCHAR ActorChurnState;
    UCHAR PartnerChurnState;
    ULONG LoadBase;
    struct _lacpAggr *pAggr;
    UCHAR PortMoved;
    ULONG TxWindowStart;        /* tick of the oldest of the last LACPDUs sent */
    USHORT TxCount;             /* how many of the last LACPDU_RATE_LIMIT are recorded */
    ZAN_LOCK PortLock;
    volatile USHORT TimerPending;
    /* The level to return to when PortLock is released; written by whoever
     * takes the lock (see portlock.h), so that code deep inside a dispatch
     * can let go of the lock around a timer cancel and take it again. */
    KIRQL PortLockIrql;
    /* References of callers that found the record in LACPPortp and use it
     * after letting go of GlobalLock (ReferencePortRecord), plus a flag once
     * the record is to be freed: whoever drops the last reference frees it. */
    volatile LONG Users;
    /* Selection (engine/selection.cpp): the aggregator the port was last
     * selected onto or waits for, and why it waits (0: it does not).  Both
     * are read by the selection of the other ports of that aggregator, so
     * they are single relaxed atomic words. */
    struct _lacpAggr *pSelectionAggr;
    UCHAR SelectionWait;
} lacpPort, *PlacpPort;

typedef struct _lacpAggr {
    UCHAR AggregatorMAC[6];
    USHORT AggregatorIdentifier;
    UCHAR Reselect;
    USHORT AggregatorKey;
    UCHAR PartnerSystem[6];
    USHORT PartnerSystemPriority;
    USHORT PartnerKey;
    USHORT MemberPorts[MAX_AGGR_PORTS];
    USHORT MemberCount;
    USHORT MacClassMap[MAC_CLASSES];      /* read by the send path without a lock */
    /* Frames sent per class, per processor; AggrClassLoad sums them. */
    ULONG MacClassLoad[LOAD_SLOTS][MAC_CLASSES];
    ULONG MacClassLoadBase[MAC_CLASSES];
    ZAN_TIMER hReshuffleTimer;
    PlacpPort pSelectedPorts[MAX_AGGR_PORTS];
    ULONG SelectedCount;
    USHORT LinkSpeed;
    ZAN_LOCK AggrLock;
    volatile USHORT TimerPending;
    /* The port that owns the aggregator (its configuration's master port);
     * its partner is the aggregation's while it is selected. */
    USHORT MasterPortNumber;
    /* The aggregation's link is individual (either end, or half duplex):
     * no other link may join it. */
    UCHAR Individual;
    /* 1 once the send path said that a class waits for its hold to end;
     * whoever places a hold clears it, so the message comes once per hold
     * (a debug print at every send call would stall the processor). */
    UCHAR HoldTold[MAC_CLASSES];
} lacpAggr, *PlacpAggr;

/* Driver-wide tables (driver/aggr/tables.cpp). */
extern PlacpPort LACPPortp[MAX_PORTS];
extern PADAPTER AdapterArray[MAX_PORTS];
extern PlacpAggr LACPAggrp[MAX_PORTS];
extern ULONG AdapterCount;
extern ZAN_LOCK GlobalLock;
extern const UCHAR SlowProtocolMulticast[6];

/* The last LACPDUs each port number sent, for the rate limit (tick counts,
 * TxCount of them, the oldest at TxOldest).  Kept by port number rather
 * than in the port record: the limit is the link's, and a record that is
 * replaced (a conversion, a re-registration) must not start it afresh.
 * Guarded by GlobalLock. */
typedef struct _LACPDU_TX_HISTORY {
    ULONG TxSentAt[LACPDU_RATE_LIMIT];
    USHORT TxCount;
    USHORT TxOldest;
} LACPDU_TX_HISTORY;
extern LACPDU_TX_HISTORY LacpduTxHistory[MAX_PORTS];

/* The system identity every port advertises: set by the first registration
 * since load and copied into each port record when it is created. */
extern UCHAR ActorSystem[6];
extern USHORT ActorSystemPriority;
extern BOOLEAN ActorSystemAssigned;
#define DEFAULT_SYSTEM_PRIORITY 0x8000

#endif
