// SPDX-License-Identifier: Apache-2.0
// Boot and shutdown of the stand-in kernel.
#include <cstdio>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

struct BootState {
    BootOptions options;
    bool booted = false;
};

BootState &State()
{
    static BootState &state = *new BootState;  // never destroyed: used until exit
    return state;
}

}  // namespace

const BootOptions &Options() { return State().options; }

bool VirtualClock() { return State().options.clock == ClockMode::Virtual; }

}  // namespace detail

void Boot(const BootOptions &options)
{
    using namespace detail;
    // A second boot first stops the earlier run's threads, since the resets below clear state
    // those threads could still be using.
    if (State().booted) Shutdown();
    BootOptions chosen = options;
    // A zero in either field is replaced, so later code sees an interval of at least 1 and at
    // least one processor.
    if (chosen.clock_interval == 0) chosen.clock_interval = 156250;
    if (chosen.processors == 0) chosen.processors = 1;
    State().options = chosen;
    WarmUpCallSites();
    Count().Reset();
    ResetFaultInjection();
    ResetDebugOutput();
    ResetPool();
    ResetContiguous();
    ResetLocks();
    ResetScheduler();
    ResetHostTimers();
    ResetLoader();
    ResetUserHandles();
    ResetDevices();
    ResetFiles();
    // This resets the IRQL of the booting thread only.
    Thread().irql = PASSIVE_LEVEL;
    State().booted = true;
    // The real clock starts last, so its threads find the options stored and the state already
    // reset.
    if (chosen.clock == ClockMode::Real) StartRealClock();
}

void Shutdown()
{
    using namespace detail;
    // Without a boot this does nothing, so a repeated call is harmless. The options outlive the
    // shutdown, and Clock() goes on reporting the last boot's choice.
    if (!State().booted) return;
    StopHostTimerThread();
    if (State().options.clock == ClockMode::Real) StopRealClock();
    State().booted = false;
}

bool Booted() { return detail::State().booted; }

ClockMode Clock() { return detail::Options().clock; }

}  // namespace ntsim
