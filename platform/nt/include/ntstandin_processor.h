/* SPDX-License-Identifier: Apache-2.0 */
/*
 * ntstandin_processor.h - KeGetCurrentProcessorNumber of the stand-in,
 * inline: the data path asks on every call, and on the target the answer
 * is one load.  A thread's number lives in its own storage; its first
 * question numbers it, and its end frees the number for another thread.  Included by ntstandin.h.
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

/*
 * The stand-in's counterpart of a DPC queued to every processor and waited
 * for: returns once every other thread of the process has executed a full
 * memory barrier after the call began (Linux membarrier, private expedited),
 * so that the stores each thread made before it are visible to the caller
 * and its loads after it see the caller's stores from before the call.
 * NtsimProcessorsFlushable says whether the host provides it; it is decided
 * before main and does not change.  Without it the call does nothing.
 */
extern BOOLEAN NtsimProcessorsFlushable;
VOID NtsimFlushProcessors(VOID);

#endif
