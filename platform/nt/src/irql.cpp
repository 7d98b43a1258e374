// Per-thread IRQL: every host thread plays a processor of its own.
#include "kernel_state.h"

namespace ntsim::detail {

ThreadState &Thread()
{
    thread_local ThreadState state;
    return state;
}

void RequirePassive(const char *routine)
{
    ThreadState &thread = Thread();
    if (thread.irql >= DISPATCH_LEVEL || !thread.held.empty()) {
        Stop(std::string(routine) + " called at DISPATCH_LEVEL",
             "  " + std::string(routine) + " may be called at PASSIVE_LEVEL only; the caller runs at IRQL " +
                 std::to_string(thread.irql) + " holding " + std::to_string(thread.held.size()) +
                 " spin lock(s)");
    }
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

}  // namespace ntsim::detail

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return ntsim::detail::Thread().irql; }
