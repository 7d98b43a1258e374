// SPDX-License-Identifier: Apache-2.0
/*
 * atomics.h - single loads and stores of words that other processors read
 * or write without a lock (the class map, ring indices, timer-pending bits).
 *
 * On the target one aligned 16-bit store is atomic by itself; spelling it as
 * a relaxed atomic access makes the compiler keep it one store and tells
 * race checkers that the sharing is intended.
 */
#ifndef TARN_ATOMICS_H
#define TARN_ATOMICS_H

#define TarnLoadRelaxed(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define TarnStoreRelaxed(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)
#define TarnLoadAcquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define TarnStoreRelease(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
/* A counter that several contexts add to and nothing orders by. */
#define TarnAddRelaxed(p, v) __atomic_add_fetch((p), (v), __ATOMIC_RELAXED)

/*
 * Read-modify-write of a word that several processors change (the
 * timer-pending bits, the hooks' run flags).  Full barriers: one locked
 * instruction each on the target.  TarnCompareExchange stores Desired when
 * *p equals *Expected and answers nonzero; otherwise it copies the current
 * value into *Expected and answers 0.
 */
#define TarnExchange(p, v) __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST)
#define TarnCompareExchange(p, Expected, Desired) \
    __atomic_compare_exchange_n((p), (Expected), (Desired), 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
#define TarnAddFetch(p, v) __atomic_add_fetch((p), (v), __ATOMIC_SEQ_CST)

#endif
