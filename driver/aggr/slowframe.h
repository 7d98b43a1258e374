// SPDX-License-Identifier: Apache-2.0
/*
 * slowframe.h - Slow Protocols frames as tarn builds them: the 132-byte
 * contiguous buffer (124 bytes of frame, 8 zero bytes), network-order field
 * access, the common header, the marker PDU layout, and the frame block that
 * hands a buffer to the adapter's SendFrame.  LACPDUs and marker PDUs share
 * everything here but their bodies.
 */
#ifndef TARN_SLOWFRAME_H
#define TARN_SLOWFRAME_H

#include "zan.h"

/* Header common to every slow-protocol frame */
#define SLOW_OFFSET_DESTINATION 0
#define SLOW_OFFSET_SOURCE 6
#define SLOW_OFFSET_ETHERTYPE 12
#define SLOW_OFFSET_SUBTYPE 14
#define SLOW_OFFSET_VERSION 15
#define SLOW_PROTOCOL_VERSION 1

/* Marker and marker response PDU */
#define MARKER_OFFSET_TLV_TYPE 16
#define MARKER_OFFSET_INFO_LENGTH 17
#define MARKER_OFFSET_REQUESTER_PORT 18
#define MARKER_OFFSET_REQUESTER_SYSTEM 20
#define MARKER_OFFSET_TRANSACTION_ID 26
#define MARKER_OFFSET_PAD 30
#define MARKER_OFFSET_TERMINATOR 32
#define MARKER_TLV_INFORMATION 1
#define MARKER_TLV_RESPONSE 2
#define MARKER_INFORMATION_LENGTH 16

/* Marker class meaning "every class held for the port" */
#define MARKER_ALL_CLASSES 0xFFFF

FORCEINLINE VOID SlowStore16(PUCHAR Field, USHORT Value)
{
    Field[0] = (UCHAR)(Value >> 8);
    Field[1] = (UCHAR)Value;
}

FORCEINLINE VOID SlowStore32(PUCHAR Field, ULONG Value)
{
    Field[0] = (UCHAR)(Value >> 24);
    Field[1] = (UCHAR)(Value >> 16);
    Field[2] = (UCHAR)(Value >> 8);
    Field[3] = (UCHAR)Value;
}

FORCEINLINE USHORT SlowLoad16(const UCHAR *Field)
{
    return (USHORT)((Field[0] << 8) | Field[1]);
}

FORCEINLINE ULONG SlowLoad32(const UCHAR *Field)
{
    return ((ULONG)Field[0] << 24) | ((ULONG)Field[1] << 16) | ((ULONG)Field[2] << 8) |
           (ULONG)Field[3];
}

/*
 * Takes one zero-filled 132-byte contiguous buffer.  FALSE when none can be
 * had; Memory->VirtualAddress is then null.
 */
FORCEINLINE BOOLEAN SlowFrameAllocate(PZAN_CONTIGUOUS_MEMORY Memory)
{
    Memory->VirtualAddress = NULL;
    Memory->PhysicalAddress = 0;
    Memory->Length = SLOW_FRAME_BUFFER_SIZE;
    ZANMallocContiguous(Memory, 0);
    if (Memory->VirtualAddress == NULL) return FALSE;
    ZANMemSet(Memory->VirtualAddress, 0, SLOW_FRAME_BUFFER_SIZE);
    return TRUE;
}

/* Destination, source, EtherType, subtype and version. */
FORCEINLINE VOID SlowFrameHeader(PUCHAR Frame, const UCHAR *Source, UCHAR Subtype)
{
    ZANCopy(SlowProtocolMulticast, Frame + SLOW_OFFSET_DESTINATION, 6);
    ZANCopy(Source, Frame + SLOW_OFFSET_SOURCE, 6);
    SlowStore16(Frame + SLOW_OFFSET_ETHERTYPE, SLOW_PROTOCOL_ETHERTYPE);
    Frame[SLOW_OFFSET_SUBTYPE] = Subtype;
    Frame[SLOW_OFFSET_VERSION] = SLOW_PROTOCOL_VERSION;
}

/* A marker (TLV 1) or marker response (TLV 2) in a zero-filled buffer. */
FORCEINLINE VOID MarkerPduBuild(PUCHAR Frame, const UCHAR *Source, UCHAR TlvType,
                                USHORT RequesterPort, const UCHAR *RequesterSystem,
                                ULONG TransactionId)
{
    SlowFrameHeader(Frame, Source, SLOW_SUBTYPE_MARKER);
    Frame[MARKER_OFFSET_TLV_TYPE] = TlvType;
    Frame[MARKER_OFFSET_INFO_LENGTH] = MARKER_INFORMATION_LENGTH;
    SlowStore16(Frame + MARKER_OFFSET_REQUESTER_PORT, RequesterPort);
    ZANCopy(RequesterSystem, Frame + MARKER_OFFSET_REQUESTER_SYSTEM, 6);
    SlowStore32(Frame + MARKER_OFFSET_TRANSACTION_ID, TransactionId);
    /* pad, terminator TLV and the reserved tail stay zero */
}

/* The frame block SendFrame takes: every byte not named here is zero. */
FORCEINLINE VOID SlowFrameBlock(PFRAME_BLOCK Block, const ZAN_CONTIGUOUS_MEMORY *Memory)
{
    ZANMemSet(Block, 0, sizeof(FRAME_BLOCK));
    Block->One = 1;
    Block->PhysicalAddress = Memory->PhysicalAddress;
    Block->Length = SLOW_FRAME_BUFFER_SIZE;
    Block->VirtualAddress = (PUCHAR)Memory->VirtualAddress;
    Block->InUse = 1;
}

/*
 * Hands a built buffer to the adapter.  The adapter gives every buffer back
 * through LacpTxCompleted, refused ones too (that is its contract with
 * tarn), so the buffer is never freed here.  Returns SendFrame's answer
 * (1 = refused).
 */
FORCEINLINE UCHAR SlowFrameSend(PADAPTER Adapter, PZAN_CONTIGUOUS_MEMORY Memory)
{
    FRAME_BLOCK Block;
    SlowFrameBlock(&Block, Memory);
    return Adapter->SendFrame(Adapter, Block, 0);
}

#endif
