// SPDX-License-Identifier: Apache-2.0
/*
 * adapter.h - the adapter driver's records as tarn reads and writes them.
 *
 * The adapter driver owns these records; tarn relies on the fields at the
 * byte offsets of the adapter driver's i386 layout.  Everything else in them
 * is the adapter driver's own and appears here only as padding.  On a 64-bit
 * build the same fields come in the same order, with pointers widened.
 */
#ifndef TARN_ADAPTER_H
#define TARN_ADAPTER_H

#include "ntplatform.h"

#if defined(__LP64__) || defined(_WIN64)
#define TARN_PTR64 1
#else
#define TARN_PTR64 0
#endif

struct _ADAPTER;
struct _LACP_RX_RING;

/* One entry of a multicast bucket chain: address at 0, next pointer at 8. */
typedef struct _MULTICAST_ENTRY {
    UCHAR Address[6];
    UCHAR Reserved[2];
    struct _MULTICAST_ENTRY *pNext;
} MULTICAST_ENTRY, *PMULTICAST_ENTRY;

#define MULTICAST_BUCKETS 2048

/* Address list handed to MulticastAdd/MulticastDelete: next at 0, address at 4. */
typedef struct _ADDRESS_LIST {
    struct _ADDRESS_LIST *pNext;
    UCHAR Address[6];
    UCHAR Reserved[2];
} ADDRESS_LIST, *PADDRESS_LIST;

/* The 264-byte frame block passed to SendFrame by value. */
typedef struct _FRAME_BLOCK {
    ULONG One;              /* 0: 1 */
    ULONG PhysicalAddress;  /* 4 */
    USHORT Length;          /* 8 */
#if TARN_PTR64
    UCHAR Reserved0[238];
    PUCHAR VirtualAddress;  /* 248 on 64-bit */
    UCHAR Reserved1[4];
#else
    UCHAR Reserved0[234];
    PUCHAR VirtualAddress;  /* 244 */
    UCHAR Reserved1[12];
#endif
    UCHAR InUse;            /* 260: 1 */
    UCHAR Reserved2[3];
} FRAME_BLOCK, *PFRAME_BLOCK;

/* The adapter driver's transmit block, given back in LacpTxCompleted. */
typedef struct _TX_BLOCK {
    ULONG Reserved0;
    PUCHAR pBuffer;         /* 4 (8 on 64-bit) */
#if TARN_PTR64
    UCHAR Reserved1[16];
#else
    UCHAR Reserved1[24];
#endif
    UCHAR InUse;            /* 32 */
    UCHAR Reserved2[3];
} TX_BLOCK, *PTX_BLOCK;

/* A received-frame descriptor lent to AggrRxPackets. */
typedef struct _RX_DESCRIPTOR {
    UCHAR Reserved0[16];
    PUCHAR pFrame;          /* 16 */
    volatile UCHAR InUse;   /* 20 (24 on 64-bit) */
} RX_DESCRIPTOR, *PRX_DESCRIPTOR;
/* The descriptor carries no length: the frame is read in a full-size
 * receive buffer, of which tarn reads at most the 124 bytes of a
 * slow-protocol frame (a short frame off the wire reads as the zero
 * padding behind it), and judges it by its content. */

/* One packet of a packet array: frame pointer at 260 of each 264 bytes. */
typedef struct _ARRAY_PACKET {
    UCHAR Reserved[260];
    PUCHAR pFrame;          /* 260 (264*i + 260 from the array's start) */
} ARRAY_PACKET;

/* A packet array: the 16-bit count overlays the head of packet 0. */
typedef struct _PACKET_ARRAY {
    USHORT PacketCount;
} PACKET_ARRAY, *PPACKET_ARRAY;

FORCEINLINE ARRAY_PACKET *PacketArrayPacket(PPACKET_ARRAY Array, ULONG Index)
{
    return (ARRAY_PACKET *)((PUCHAR)Array + (SIZE_T)Index * sizeof(ARRAY_PACKET));
}

FORCEINLINE PUCHAR PacketArrayFrame(PPACKET_ARRAY Array, ULONG Index)
{
    return PacketArrayPacket(Array, Index)->pFrame;
}

/* Callbacks of the adapter record; the first argument is the target adapter. */
typedef UCHAR (*SEND_FRAME_HANDLER)(struct _ADAPTER *Adapter, FRAME_BLOCK Frame, ULONG Reserved);
typedef USHORT (*SEND_PACKETS_HANDLER)(struct _ADAPTER *Adapter, PPACKET_ARRAY Packets,
                                       UCHAR Flag, USHORT FirstIndex);
typedef UCHAR (*MULTICAST_ADD_HANDLER)(struct _ADAPTER *Adapter, PADDRESS_LIST List, UCHAR Flag);
typedef VOID (*MULTICAST_DELETE_HANDLER)(struct _ADAPTER *Adapter, PADDRESS_LIST List);
typedef VOID (*SET_MAC_ADDRESS_HANDLER)(struct _ADAPTER *Adapter, PUCHAR Address);
typedef VOID (*SET_RX_FILTER_HANDLER)(struct _ADAPTER *Adapter, ULONG Filter);
typedef VOID (*SET_PHY_CAPABILITIES_HANDLER)(struct _ADAPTER *Adapter, ULONG Capabilities,
                                             ULONG Reserved);
typedef VOID (*REPORT_LINK_STATE_HANDLER)(struct _ADAPTER *Adapter);

/* LinkFlags */
#define LINK_FLAG_STATUS_VALID 0x02
#define LINK_FLAG_LINK_UP 0x10

typedef struct _ADAPTER {
    UCHAR Reserved0[128];
    UCHAR LinkFlags;                         /* 128 */
    UCHAR Reserved1[23];
    ULONG TxLoadCounter;                     /* 152 */
    UCHAR Reserved2[156];
    PMULTICAST_ENTRY MulticastTable[MULTICAST_BUCKETS]; /* 312 */
    UCHAR Reserved3[2];
    UCHAR PermanentAddress[6];               /* 8506 */
    UCHAR CurrentAddress[6];                 /* 8512 */
    UCHAR Reserved4[2];
    USHORT LinkSpeed;                        /* 8520 */
    UCHAR Reserved5;
    UCHAR FullDuplex;                        /* 8523 */
    ULONG PhyCapabilities;                   /* 8524 */
    UCHAR Reserved6[142];
    USHORT PortNumber;                       /* 8670 */
    USHORT LacpMode;                         /* 8672 */
    UCHAR Reserved7[2];
    SEND_FRAME_HANDLER SendFrame;            /* 8676 */
    SEND_PACKETS_HANDLER SendPackets;        /* 8680 */
    PVOID Reserved8;                         /* 8684 */
    MULTICAST_ADD_HANDLER MulticastAdd;      /* 8688 */
    MULTICAST_DELETE_HANDLER MulticastDelete; /* 8692 */
    SET_MAC_ADDRESS_HANDLER SetMacAddress;   /* 8696 */
    SET_RX_FILTER_HANDLER SetRxFilter;       /* 8700 */
    SET_PHY_CAPABILITIES_HANDLER SetPhyCapabilities; /* 8704 */
    PVOID Reserved9;                         /* 8708 */
    REPORT_LINK_STATE_HANDLER ReportLinkState; /* 8712 */
    struct _LACP_RX_RING *pRxQueue;          /* 8716 */
    struct _ADAPTER *pAggregatorAdapter;     /* 8720 */
    PVOID Reserved10;                        /* 8724 */
    ULONG RxFilter;                          /* 8728 */
    ULONG Reserved11;
} ADAPTER, *PADAPTER;

/* The slow-protocol receive ring hung on each adapter record. */
#define LACP_RX_RING_SLOTS 10

typedef struct _LACP_RX_RING {
    volatile USHORT ReadIndex;   /* slot the consumer took last */
    volatile USHORT WriteIndex;  /* slot AggrRxPackets filled last */
    PRX_DESCRIPTOR Slots[LACP_RX_RING_SLOTS];
} LACP_RX_RING, *PLACP_RX_RING;

#if !TARN_PTR64
/* On the target these offsets are the adapter driver's; they are law. */
#define TARN_OFFSET(t, f) __builtin_offsetof(t, f)
static_assert(TARN_OFFSET(ADAPTER, LinkFlags) == 128, "LinkFlags");
static_assert(TARN_OFFSET(ADAPTER, TxLoadCounter) == 152, "TxLoadCounter");
static_assert(TARN_OFFSET(ADAPTER, MulticastTable) == 312, "MulticastTable");
static_assert(TARN_OFFSET(ADAPTER, PermanentAddress) == 8506, "PermanentAddress");
static_assert(TARN_OFFSET(ADAPTER, CurrentAddress) == 8512, "CurrentAddress");
static_assert(TARN_OFFSET(ADAPTER, LinkSpeed) == 8520, "LinkSpeed");
static_assert(TARN_OFFSET(ADAPTER, FullDuplex) == 8523, "FullDuplex");
static_assert(TARN_OFFSET(ADAPTER, PhyCapabilities) == 8524, "PhyCapabilities");
static_assert(TARN_OFFSET(ADAPTER, PortNumber) == 8670, "PortNumber");
static_assert(TARN_OFFSET(ADAPTER, LacpMode) == 8672, "LacpMode");
static_assert(TARN_OFFSET(ADAPTER, SendFrame) == 8676, "SendFrame");
static_assert(TARN_OFFSET(ADAPTER, SendPackets) == 8680, "SendPackets");
static_assert(TARN_OFFSET(ADAPTER, MulticastAdd) == 8688, "MulticastAdd");
static_assert(TARN_OFFSET(ADAPTER, MulticastDelete) == 8692, "MulticastDelete");
static_assert(TARN_OFFSET(ADAPTER, SetMacAddress) == 8696, "SetMacAddress");
static_assert(TARN_OFFSET(ADAPTER, SetRxFilter) == 8700, "SetRxFilter");
static_assert(TARN_OFFSET(ADAPTER, SetPhyCapabilities) == 8704, "SetPhyCapabilities");
static_assert(TARN_OFFSET(ADAPTER, ReportLinkState) == 8712, "ReportLinkState");
static_assert(TARN_OFFSET(ADAPTER, pRxQueue) == 8716, "pRxQueue");
static_assert(TARN_OFFSET(ADAPTER, pAggregatorAdapter) == 8720, "pAggregatorAdapter");
static_assert(TARN_OFFSET(ADAPTER, RxFilter) == 8728, "RxFilter");
static_assert(TARN_OFFSET(MULTICAST_ENTRY, pNext) == 8, "multicast entry next");
static_assert(TARN_OFFSET(ADDRESS_LIST, pNext) == 0, "address list next");
static_assert(TARN_OFFSET(ADDRESS_LIST, Address) == 4, "address list address");
static_assert(sizeof(FRAME_BLOCK) == 264, "frame block");
static_assert(TARN_OFFSET(FRAME_BLOCK, PhysicalAddress) == 4, "frame block physical");
static_assert(TARN_OFFSET(FRAME_BLOCK, Length) == 8, "frame block length");
static_assert(TARN_OFFSET(FRAME_BLOCK, VirtualAddress) == 244, "frame block virtual");
static_assert(TARN_OFFSET(FRAME_BLOCK, InUse) == 260, "frame block flag");
static_assert(TARN_OFFSET(TX_BLOCK, pBuffer) == 4, "transmit block buffer");
static_assert(TARN_OFFSET(TX_BLOCK, InUse) == 32, "transmit block in-use");
static_assert(TARN_OFFSET(RX_DESCRIPTOR, pFrame) == 16, "descriptor frame");
static_assert(TARN_OFFSET(RX_DESCRIPTOR, InUse) == 20, "descriptor in-use");
static_assert(sizeof(ARRAY_PACKET) == 264, "packet array stride");
static_assert(TARN_OFFSET(ARRAY_PACKET, pFrame) == 260, "packet frame pointer");
static_assert(sizeof(LACP_RX_RING) == 44, "receive ring");
#endif

static_assert(sizeof(FRAME_BLOCK) == 264, "frame block is 264 bytes on every build");

#endif
