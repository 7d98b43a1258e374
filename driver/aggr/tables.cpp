// SPDX-License-Identifier: Apache-2.0
/*
 * tables.cpp - the driver-wide tables and the system identity.
 *
 * All of them are zero (or constant) initialised, so the image needs no
 * start-up code: a freshly loaded driver has no ports, no aggregators and
 * no GlobalLock until the first registration creates it.
 */
#include "lacp.h"

PlacpPort LACPPortp[MAX_PORTS];
PADAPTER AdapterArray[MAX_PORTS];
PlacpAggr LACPAggrp[MAX_PORTS];
ULONG AdapterCount;
ZAN_LOCK GlobalLock;
LACPDU_TX_HISTORY LacpduTxHistory[MAX_PORTS];

/* IEEE 802.3 Slow_Protocols_Multicast: destination of every LACPDU and marker PDU. */
const UCHAR SlowProtocolMulticast[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

/* The system identity, assigned by the first registration since load. */
UCHAR ActorSystem[6];
USHORT ActorSystemPriority;
BOOLEAN ActorSystemAssigned;
