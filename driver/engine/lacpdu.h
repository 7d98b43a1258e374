// SPDX-License-Identifier: Apache-2.0
/*
 * lacpdu.h - the LACPDU as it lies in a frame: offsets from the start of the
 * Ethernet frame, all multi-byte fields most significant byte first.
 */
#ifndef TARN_LACPDU_H
#define TARN_LACPDU_H

#include "slowframe.h"

#define LACPDU_ACTOR_TLV 16
#define LACPDU_ACTOR_SYSTEM_PRIORITY 18
#define LACPDU_ACTOR_SYSTEM 20
#define LACPDU_ACTOR_KEY 26
#define LACPDU_ACTOR_PORT_PRIORITY 28
#define LACPDU_ACTOR_PORT 30
#define LACPDU_ACTOR_STATE 32
#define LACPDU_PARTNER_TLV 36
#define LACPDU_PARTNER_SYSTEM_PRIORITY 38
#define LACPDU_PARTNER_SYSTEM 40
#define LACPDU_PARTNER_KEY 46
#define LACPDU_PARTNER_PORT_PRIORITY 48
#define LACPDU_PARTNER_PORT 50
#define LACPDU_PARTNER_STATE 52
#define LACPDU_COLLECTOR_TLV 56
#define LACPDU_COLLECTOR_MAX_DELAY 58
#define LACPDU_TERMINATOR_TLV 72

#define LACPDU_TLV_ACTOR 1
#define LACPDU_TLV_PARTNER 2
#define LACPDU_TLV_COLLECTOR 3
#define LACPDU_ACTOR_INFO_LENGTH 20
#define LACPDU_PARTNER_INFO_LENGTH 20
#define LACPDU_COLLECTOR_INFO_LENGTH 16

FORCEINLINE USHORT LacpduGet16(const UCHAR *Frame, ULONG Offset)
{
    return SlowLoad16(Frame + Offset);
}

/* Builds the port's LACPDU in a zero-filled 132-byte buffer. */
VOID LacpduBuild(PlacpPort Port, PUCHAR Frame);

#endif
