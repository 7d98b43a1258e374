/* SPDX-License-Identifier: Apache-2.0 */
/*
 * portdiag.h - the record IOCTL_READ_PORT_DIAGNOSTICS returns for each
 * registered port: the port's whole LACP view and its counters.
 *
 * Shared with user mode.  Records follow each other in ascending port
 * number; each begins with its version and size, so a client steps over
 * records of a later version by their size and reads the fields it knows.
 * Ticks are the low 32 bits of the system tick count; TickIncrement (100 ns
 * units per tick) turns a difference of two of them into time.
 */
#ifndef TARN_PORTDIAG_H
#define TARN_PORTDIAG_H

#include "ntplatform.h"

#define PORT_DIAGNOSTICS_VERSION 1

/* One side of the protocol, as an LACPDU's information TLV carries it. */
typedef struct _PORT_PARTY {
    UCHAR System[6];            /* 0 */
    USHORT SystemPriority;      /* 6 */
    USHORT Key;                 /* 8 */
    USHORT PortNumber;          /* 10 */
    USHORT PortPriority;        /* 12 */
    UCHAR State;                /* 14: bits as in lacp.h */
    UCHAR Reserved;             /* 15 */
} PORT_PARTY;

/* Kept from the port's registration on, whatever its configuration. */
typedef struct _PORT_COUNTERS {
    ULONG LacpdusSent;              /* 0 */
    ULONG LacpdusReceived;          /* 4 */
    ULONG MarkersSent;              /* 8 */
    ULONG MarkersReceived;          /* 12 */
    ULONG MarkerResponsesSent;      /* 16 */
    ULONG MarkerResponsesReceived;  /* 20 */
    ULONG SlowDroppedMalformed;     /* 24 */
    ULONG SlowDroppedQueueFull;     /* 28 */
    ULONG LacpdusDeferred;          /* 32: by the rate limit of the transmit machine */
    ULONG LinkChanges;              /* 36 */
} PORT_COUNTERS;

typedef struct _PORT_DIAGNOSTICS {
    USHORT Version;             /* 0: PORT_DIAGNOSTICS_VERSION */
    USHORT Size;                /* 2: bytes of this record */
    USHORT PortNumber;          /* 4 */
    USHORT Mode;                /* 6: the adapter's LacpMode, 0..3 */
    UCHAR Configured;           /* 8: the port has a port record */
    UCHAR LacpEnabled;          /* 9 */
    UCHAR AggregatorPort;       /* 10: master port */
    UCHAR LinkUp;               /* 11: the adapter reports link */
    UCHAR FullDuplex;           /* 12 */
    UCHAR PartnerDefaulted;     /* 13: the partner values are the admin defaults */
    USHORT LinkSpeed;           /* 14: the adapter's LinkSpeed */
    PORT_PARTY Actor;           /* 16 */
    PORT_PARTY Partner;         /* 32: operational values */
    ULONG Selected;             /* 48 */
    UCHAR RxState;              /* 52 */
    UCHAR MuxState;             /* 53 */
    UCHAR PeriodicState;        /* 54 */
    UCHAR ActorChurnState;      /* 55 */
    UCHAR PartnerChurnState;    /* 56 */
    UCHAR ActorChurn;           /* 57 */
    UCHAR PartnerChurn;         /* 58 */
    UCHAR Attached;             /* 59 */
    UCHAR Ready;                /* 60 */
    UCHAR ReadyN;               /* 61 */
    UCHAR NTT;                  /* 62 */
    UCHAR HasAggregator;        /* 63: the aggregator fields below are valid */
    USHORT AggregatorIdentifier; /* 64 */
    USHORT AggregatorKey;       /* 66 */
    UCHAR AggregatorPartnerSystem[6]; /* 68 */
    USHORT AggregatorPartnerSystemPriority; /* 74 */
    USHORT AggregatorPartnerKey; /* 76 */
    USHORT MemberCount;         /* 78 */
    USHORT MemberPorts[8];      /* 80: 0 = free slot */
    ULONG TickIncrement;        /* 96: 100 ns units per tick */
    ULONG Now;                  /* 100: tick at which the record was read */
    ULONG SinceTick;            /* 104: the port registered (counters start) */
    ULONG RxChangeTick;         /* 108: last change of RxState */
    ULONG MuxChangeTick;        /* 112 */
    ULONG PeriodicChangeTick;   /* 116 */
    ULONG SelectedChangeTick;   /* 120 */
    ULONG ActorChurnChangeTick; /* 124 */
    ULONG PartnerChurnChangeTick; /* 128 */
    ULONG LastHeardTick;        /* 132: last LACPDU received, or the receive machine began to wait for one */
    ULONG WaitWhileStartTick;   /* 136: valid while WaitWhileRunning */
    UCHAR WaitWhileRunning;     /* 140 */
    UCHAR CurrentWhileRunning;  /* 141 */
    USHORT AggregatorLinkSpeed; /* 142: the speed the aggregator recorded with its partner */
    PORT_COUNTERS Counters;     /* 144 */
    UCHAR SelectionWait;        /* 184: why the selection logic keeps the port waiting, SELECTION_WAIT_ */
    UCHAR AggregatorWaitedFor;  /* 185: the aggregator fields are of the one the port waits for */
    UCHAR Reserved[2];          /* 186 */
} PORT_DIAGNOSTICS, *PPORT_DIAGNOSTICS;

#define PORT_DIAGNOSTICS_SIZE 188

/* SelectionWait: the selection logic's reasons (engine/selection.cpp). */
#define SELECTION_WAIT_NONE 0
#define SELECTION_WAIT_HALF_DUPLEX 1
#define SELECTION_WAIT_PORT_INDIVIDUAL 2
#define SELECTION_WAIT_PARTNER_INDIVIDUAL 3
#define SELECTION_WAIT_AGGREGATION_INDIVIDUAL 4
#define SELECTION_WAIT_SYSTEM_DIFFERS 5
#define SELECTION_WAIT_KEY_DIFFERS 6
#define SELECTION_WAIT_SPEED_DIFFERS 7
#define SELECTION_WAIT_RECORD_UNKNOWN 8

static_assert(sizeof(PORT_PARTY) == 16, "party record is 16 bytes");
static_assert(sizeof(PORT_COUNTERS) == 40, "counters record is 40 bytes");
static_assert(sizeof(PORT_DIAGNOSTICS) == PORT_DIAGNOSTICS_SIZE, "diagnostics record is 188 bytes");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, Actor) == 16, "Actor");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, Partner) == 32, "Partner");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, Selected) == 48, "Selected");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, AggregatorIdentifier) == 64, "AggregatorIdentifier");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, MemberPorts) == 80, "MemberPorts");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, TickIncrement) == 96, "TickIncrement");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, WaitWhileRunning) == 140, "WaitWhileRunning");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, Counters) == 144, "Counters");
static_assert(__builtin_offsetof(PORT_DIAGNOSTICS, SelectionWait) == 184, "SelectionWait");

#endif
