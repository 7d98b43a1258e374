// SPDX-License-Identifier: Apache-2.0
// lock_order.h - the order in which lock instances were ever nested.
#pragma once

#include "kernel_state.h"

namespace ntsim::detail {

// Records the edges held -> next for a lock about to be acquired while
// `held` are held; a verifier stop when an edge closes a cycle.
void RecordLockOrder(const std::vector<HeldLock> &held, PKSPIN_LOCK next, const CallStack &at);

}  // namespace ntsim::detail
