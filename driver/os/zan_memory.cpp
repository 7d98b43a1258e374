// SPDX-License-Identifier: Apache-2.0
/*
 * zan_memory.cpp - pool memory, physically contiguous memory and the byte
 * services of the ZAN layer.
 */
#include "zan.h"

/* The byte services work word by word on blocks of any alignment; the
 * target's processor does not mind, and the compiler is told so. */
typedef ULONG __attribute__((aligned(1), may_alias)) ZAN_UNALIGNED_ULONG;
#define ZAN_WORD_BYTES ((ULONG)sizeof(ULONG))

/* Contiguous buffers are handed to the adapter's bus-master engine, which
 * addresses only the low 16 MB. */
#define ZAN_HIGHEST_CONTIGUOUS_ADDRESS 0x00FFFFFF

PVOID ZANMalloc(ULONG Size, ULONG Flags)
{
    /* Non-paged: callers allocate and touch their records at dispatch level. */
    PVOID Block = ExAllocatePoolWithTag(NonPagedPool, Size, ZAN_POOL_TAG);
    if (Block == NULL) {
        DbgPrint("ZANMalloc : Not able to allocate memory ");
        return NULL;
    }
    if (Flags & ZAN_MALLOC_ZERO) {
        ZANMemSet(Block, 0, Size);
    }
    return Block;
}

ULONG ZANFree(PVOID Block, ULONG Size, ULONG Flags)
{
    (void)Size;
    (void)Flags;
    ExFreePool(Block);
    return 0;
}

ULONGLONG ZANMallocContiguous(PZAN_CONTIGUOUS_MEMORY Memory, ULONG Flags)
{
    (void)Flags;
    PHYSICAL_ADDRESS Highest;
    Highest.QuadPart = ZAN_HIGHEST_CONTIGUOUS_ADDRESS;

    Memory->VirtualAddress = MmAllocateContiguousMemory(Memory->Length, Highest);
    if (Memory->VirtualAddress == NULL) {
        /* PhysicalAddress keeps the caller's 0: that is what callers test. */
        return 0;
    }
    PHYSICAL_ADDRESS Physical = MmGetPhysicalAddress(Memory->VirtualAddress);
    Memory->PhysicalAddress = Physical.LowPart;
    return (ULONGLONG)Physical.QuadPart;
}

/* zan_hooks.cpp: frees the buffer later, at passive level. */
VOID ZanFreeContiguousLater(PVOID Buffer);

/* Like every service, callable at dispatch level, where the platform's free
 * is not (NT 4.0 and Windows 2000 allow it below DISPATCH_LEVEL only). */
VOID ZANFreeContiguousMemory(PZAN_CONTIGUOUS_MEMORY Memory, ULONG Flags)
{
    (void)Flags;
    if (Memory->VirtualAddress == NULL) {
        return;
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        MmFreeContiguousMemory(Memory->VirtualAddress);
    } else {
        ZanFreeContiguousLater(Memory->VirtualAddress);
    }
}

ULONG ZANCopy(const VOID *Source, PVOID Destination, ULONG Length)
{
    const UCHAR *From = (const UCHAR *)Source;
    UCHAR *To = (UCHAR *)Destination;
    ULONG Words = Length / ZAN_WORD_BYTES;
    ULONG Rest = Length % ZAN_WORD_BYTES;

    for (ULONG i = 0; i < Words; i++) {
        *(ZAN_UNALIGNED_ULONG *)To = *(const ZAN_UNALIGNED_ULONG *)From;
        To += sizeof(ULONG);
        From += sizeof(ULONG);
    }
    for (ULONG i = 0; i < Rest; i++) {
        To[i] = From[i];
    }
    return Length;
}

ULONG ZANMemCmp(const VOID *First, const VOID *Second, ULONG Length)
{
    /* An equality test: RtlCompareMemory counts the leading bytes that match. */
    return RtlCompareMemory(First, Second, Length) == Length ? 1 : 0;
}

VOID ZANMemSet(PVOID Block, ULONG Value, ULONG Length)
{
    UCHAR Byte = (UCHAR)(Value & 0xFF);
    ULONG Word = (ULONG)Byte * 0x01010101u;
    UCHAR *To = (UCHAR *)Block;
    ULONG Words = Length / ZAN_WORD_BYTES;
    ULONG Rest = Length % ZAN_WORD_BYTES;

    for (ULONG i = 0; i < Words; i++) {
        *(ZAN_UNALIGNED_ULONG *)To = Word;
        To += sizeof(ULONG);
    }
    for (ULONG i = 0; i < Rest; i++) {
        To[i] = Byte;
    }
}
