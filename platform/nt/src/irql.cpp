// SPDX-License-Identifier: Apache-2.0
// Per-thread IRQL: every host thread plays a processor of its own.  The
// verifier checks each routine's documented highest IRQL (NT 4.0 and
// Windows 2000 rules) on entry; routines documented for any level are not
// checked.
#include "kernel_state.h"

namespace ntsim::detail {

__thread KIRQL CurrentIrql = PASSIVE_LEVEL;

ThreadState &Thread()
{
    // Every thread starts at PASSIVE_LEVEL holding nothing, and its state dies with it, so the
    // reference must not outlive the thread.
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

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return ntsim::detail::CurrentIrql; }

namespace {

// Out of line: the raise and lower of every pass of the data path stay a
// load, a compare and a store.
[[noreturn, gnu::noinline, gnu::cold]] void IrqlOrderStop(const char *what, KIRQL to, KIRQL from)
{
    ntsim::detail::Stop(std::string(what) + " IRQL",
                        "  to IRQL " + std::to_string(to) + " from IRQL " + std::to_string(from));
}

}  // namespace

// The kernel stops with IRQL_NOT_GREATER_OR_EQUAL and IRQL_NOT_LESS_OR_EQUAL.
// Spin locks are checked when they are released.
extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql)
{
    KIRQL old = ntsim::detail::CurrentIrql;
    if (NewIrql < old) IrqlOrderStop("KeRaiseIrql to a lower", NewIrql, old);
    ntsim::detail::CurrentIrql = NewIrql;
    return old;
}

extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql)
{
    KIRQL old = ntsim::detail::CurrentIrql;
    if (NewIrql > old) IrqlOrderStop("KeLowerIrql to a higher", NewIrql, old);
    ntsim::detail::CurrentIrql = NewIrql;
}
