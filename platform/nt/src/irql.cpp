// SPDX-License-Identifier: Apache-2.0
// Per-thread IRQL: every host thread plays a processor of its own.  The
// verifier checks each routine's documented highest IRQL (NT 4.0 and
// Windows 2000 rules) on entry; routines documented for any level are not
// checked.
#include "kernel_state.h"

namespace ntsim::detail {

ThreadState &Thread()
{
    thread_local ThreadState state;
    return state;
}

void RequireIrqlAtMost(const char *routine, KIRQL highest)
{
    ThreadState &thread = Thread();
    if (thread.irql > highest) {
        Stop(std::string(routine) + " called above IRQL " + std::to_string(highest),
             "  " + std::string(routine) + " may be called at IRQL " + std::to_string(highest) +
                 " or below (its documented highest on NT 4.0 and Windows 2000); the caller runs at IRQL " +
                 std::to_string(thread.irql) + " holding " + std::to_string(thread.held.size()) + " spin lock(s)");
    }
}

void RequirePassive(const char *routine)
{
    RequireIrqlAtMost(routine, PASSIVE_LEVEL);
    // A lock's holder runs at DISPATCH_LEVEL, so this is caught above unless
    // the stand-in's own bookkeeping went wrong.
    if (!Thread().held.empty()) {
        Stop(std::string(routine) + " called holding a spin lock",
             "  " + std::string(routine) + " may be called at PASSIVE_LEVEL only");
    }
}

}  // namespace ntsim::detail

namespace ntsim {

void RunAtIrql(KIRQL irql, const std::function<void()> &body)
{
    detail::IrqlScope level(irql);
    body();
}

}  // namespace ntsim

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return ntsim::detail::Thread().irql; }
