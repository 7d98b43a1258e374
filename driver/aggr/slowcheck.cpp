// SPDX-License-Identifier: Apache-2.0
/*
 * slowcheck.cpp - validation of received LACPDUs and marker PDUs.
 */
#include "slowcheck.h"
#include "slowframe.h"
#include "lacp.h"

/* Everything read here lies within the first SLOW_FRAME_SIZE (124) bytes
 * of the receive buffer; whether the frame is one is told by its content. */

static BOOLEAN Tlv(const UCHAR *Frame, ULONG Offset, UCHAR Type, UCHAR Length)
{
    return Frame[Offset] == Type && Frame[Offset + 1] == Length;
}

ULONG SlowFrameCheck(const RX_DESCRIPTOR *Descriptor)
{
    const UCHAR *frame = Descriptor->pFrame;
    if (frame == NULL) return SLOW_FRAME_MALFORMED;
    if (SlowLoad16(frame + SLOW_OFFSET_ETHERTYPE) != SLOW_PROTOCOL_ETHERTYPE) return SLOW_FRAME_MALFORMED;
    /* A later protocol version keeps the version 1 fields where they were. */
    UCHAR version = frame[SLOW_OFFSET_VERSION];
    if (version == 0) return SLOW_FRAME_MALFORMED;

    switch (frame[SLOW_OFFSET_SUBTYPE]) {
    case SLOW_SUBTYPE_LACP:
        if (!Tlv(frame, 16, 1, 20) || !Tlv(frame, 36, 2, 20)) return SLOW_FRAME_MALFORMED;
        /* Version 2 puts further TLVs after the collector's, so only a
         * version 1 LACPDU has its collector and terminator in known places;
         * the machines read only the actor and partner information. */
        if (version == 1 && (!Tlv(frame, 56, 3, 16) || !Tlv(frame, 72, 0, 0))) {
            return SLOW_FRAME_MALFORMED;
        }
        return SLOW_FRAME_LACPDU;
    case SLOW_SUBTYPE_MARKER:
        if (frame[MARKER_OFFSET_INFO_LENGTH] != MARKER_INFORMATION_LENGTH ||
            !Tlv(frame, MARKER_OFFSET_TERMINATOR, 0, 0)) {
            return SLOW_FRAME_MALFORMED;
        }
        if (frame[MARKER_OFFSET_TLV_TYPE] == MARKER_TLV_INFORMATION) return SLOW_FRAME_MARKER;
        if (frame[MARKER_OFFSET_TLV_TYPE] == MARKER_TLV_RESPONSE) return SLOW_FRAME_MARKER_RESPONSE;
        return SLOW_FRAME_MALFORMED;
    default:
        /* Other slow protocols are not run here. */
        return SLOW_FRAME_MALFORMED;
    }
}
