/* SPDX-License-Identifier: Apache-2.0 */
/*
 * ntstandin_processor.h - KeGetCurrentProcessorNumber of the stand-in,
 * inline: the data path asks on every call, and on the target the answer
 * is one load.  A thread's number lives in its own storage; its first
 * question numbers it.  Included by ntstandin.h.
 */
#ifndef NTSTANDIN_PROCESSOR_H
#define NTSTANDIN_PROCESSOR_H

/* The calling thread's number plus one; 0 until it first asks. */
extern __thread ULONG NtsimProcessorNumberPlusOne;
ULONG NtsimNumberProcessor(VOID);

static inline ULONG KeGetCurrentProcessorNumber(VOID)
{
    ULONG Number = NtsimProcessorNumberPlusOne;
    return Number != 0 ? Number - 1 : NtsimNumberProcessor();
}

#endif
