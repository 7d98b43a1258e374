// SPDX-License-Identifier: Apache-2.0
/*
 * txcomplete.cpp - the adapter driver gives back a slow-protocol frame
 * buffer (LACPDU or marker PDU) once the frame has left.
 */
#include "tarn_exports.h"
#include "zan.h"

extern "C" VOID LacpTxCompleted(PADAPTER Adapter, PTX_BLOCK Block)
{
    (VOID)Adapter;
    if (Block == NULL) return;
    if (Block->pBuffer != NULL) {
        ZAN_CONTIGUOUS_MEMORY Memory;
        Memory.VirtualAddress = Block->pBuffer;
        Memory.PhysicalAddress = 0;
        Memory.Length = SLOW_FRAME_BUFFER_SIZE;
        ZANFreeContiguousMemory(&Memory, 0);
    }
    Block->InUse = 0;
}
