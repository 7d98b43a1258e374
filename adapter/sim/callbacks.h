// SPDX-License-Identifier: Apache-2.0
// callbacks.h - the adapter record's callbacks as this stand-in implements
// them; SimNetwork::AddAdapter installs them.
#pragma once

#include "adapter.h"

namespace adaptersim::callbacks {

UCHAR SendFrame(PADAPTER adapter, FRAME_BLOCK frame, ULONG reserved);
USHORT SendPackets(PADAPTER adapter, PPACKET_ARRAY packets, UCHAR flag, USHORT first);
UCHAR MulticastAdd(PADAPTER adapter, PADDRESS_LIST list, UCHAR flag);
VOID MulticastDelete(PADAPTER adapter, PADDRESS_LIST list);
VOID SetMacAddress(PADAPTER adapter, PUCHAR address);
VOID SetRxFilter(PADAPTER adapter, ULONG filter);
VOID SetPhyCapabilities(PADAPTER adapter, ULONG capabilities, ULONG reserved);
VOID ReportLinkState(PADAPTER adapter);

}  // namespace adaptersim::callbacks
