// SPDX-License-Identifier: Apache-2.0
/*
 * slowcheck.h - checks on a received slow-protocol frame before any machine
 * reads it: frames come from the network, so nothing past the received
 * length is ever read.
 */
#ifndef TARN_SLOWCHECK_H
#define TARN_SLOWCHECK_H

#include "adapter.h"

#define SLOW_FRAME_MALFORMED 0
#define SLOW_FRAME_LACPDU 1
#define SLOW_FRAME_MARKER 2
#define SLOW_FRAME_MARKER_RESPONSE 3

/* Classifies the frame of a received descriptor. */
ULONG SlowFrameCheck(const RX_DESCRIPTOR *Descriptor);

#endif
