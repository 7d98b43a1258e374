// SPDX-License-Identifier: Apache-2.0
/*
 * tarn_exports.h - the twelve entry points the adapter driver links against.
 * Exported by name from tarn.sys; the first argument is always the adapter
 * record of the port concerned.
 */
#ifndef TARN_EXPORTS_H
#define TARN_EXPORTS_H

#include "adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration and removal */
TARN_EXPORT NTSTATUS LacpRegister(PADAPTER Adapter);
TARN_EXPORT VOID LacpUnInitialize(PADAPTER Adapter);

/* Link state, propagation of master-port settings, transmit completion */
TARN_EXPORT VOID LacpAdapterStatusCheck(PADAPTER Adapter);
TARN_EXPORT VOID LacpMulticastAdd(PADAPTER Adapter, PADDRESS_LIST List, ULONG Count, UCHAR Flag);
TARN_EXPORT VOID LacpMulticastDelete(PADAPTER Adapter, PADDRESS_LIST List);
TARN_EXPORT VOID LacpSetMacAddress(PADAPTER Adapter, PUCHAR Address);
TARN_EXPORT VOID LacpSetRxFilter(PADAPTER Adapter, ULONG Filter);
TARN_EXPORT VOID LacpSetPhyCapabilities(PADAPTER Adapter, ULONG Capabilities, ULONG Reserved);
TARN_EXPORT USHORT GetNumberOfLinks(PADAPTER Adapter);
TARN_EXPORT VOID LacpTxCompleted(PADAPTER Adapter, PTX_BLOCK Block);

/* Data path */
TARN_EXPORT USHORT AggrSendPackets(PADAPTER Adapter, PPACKET_ARRAY Packets, UCHAR Flag,
                                   PULONG Status);
TARN_EXPORT VOID AggrRxPackets(PADAPTER Adapter, PRX_DESCRIPTOR Descriptor);

#ifdef __cplusplus
}
#endif

#endif
