// SPDX-License-Identifier: Apache-2.0
// The counters behind Stats(): exact, since a benchmark proves with them
// that the send path allocates nothing and takes no lock.
#include "kernel_state.h"

namespace ntsim {
namespace detail {

Counters &Count()
{
    static Counters &counters = *new Counters;  // never destroyed: used until exit
    return counters;
}

void Counters::Reset()
{
    allocations = 0;
    frees = 0;
    outstanding = 0;
    contiguous_outstanding = 0;
    lock_acquisitions = 0;
    timers_armed = 0;
    timers_queued = 0;
}

}  // namespace detail

PoolStats Stats()
{
    auto &c = detail::Count();
    PoolStats s;
    s.allocations = c.allocations.load();
    s.frees = c.frees.load();
    s.outstanding = c.outstanding.load();
    s.contiguous_outstanding = c.contiguous_outstanding.load();
    s.lock_acquisitions = c.lock_acquisitions.load();
    s.timers_armed = c.timers_armed.load();
    s.timers_queued = c.timers_queued.load();
    return s;
}

}  // namespace ntsim
