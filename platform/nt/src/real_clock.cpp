// SPDX-License-Identifier: Apache-2.0
// The real clock: a timer thread expires timers and keeps KeTickCount, and
// `processors` worker threads run DPCs and work items concurrently, as the
// processors of an SMP machine would.
#include <chrono>
#include <thread>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only StartRealClock and StopRealClock touch `threads`, and they do so without a lock, so the two
// must not overlap. `boot_time` is atomic because BootTime reads it without taking one.
struct RealClock {
    std::atomic<SteadyClock::rep> boot_time{0};
    std::vector<std::thread> threads;
};

RealClock &TheRealClock()
{
    static RealClock &clock = *new RealClock;  // never destroyed: used until exit
    return clock;
}

// A scale of 0 counts as 1, since RealHostNanoseconds divides by it.
uint64_t Scale() { return Options().real_time_scale == 0 ? 1 : Options().real_time_scale; }

SteadyClock::time_point BootTime()
{
    return SteadyClock::time_point(SteadyClock::duration(TheRealClock().boot_time.load()));
}

SteadyClock::time_point At(uint64_t hundred_ns)
{
    return BootTime() + std::chrono::duration_cast<SteadyClock::duration>(
                            std::chrono::nanoseconds(RealHostNanoseconds(hundred_ns)));
}

void TimerThread()
{
    Scheduler &s = Sched();
    const uint64_t interval = Options().clock_interval;
    std::unique_lock<std::mutex> guard(s.mu);
    while (!s.stopping) {
        uint64_t now = RealNow();
        while (PKTIMER timer = TakeDueTimerLocked(now)) ExpireTimerLocked(timer);
        PublishTickCount(now);
        // The next tick boundary, strictly after now: with an interval of 100, both 250 and 299
        // give 300, and 300 gives 400. An earlier timer shortens the sleep.
        uint64_t next = (now / interval + 1) * interval;
        if (!s.timers.empty() && s.timers.begin()->first.first < next) {
            next = s.timers.begin()->first.first;
        }
        // Gives up s.mu while asleep. KeSetTimer notifies when a new timer becomes the earliest; a
        // wake-up that comes too soon just takes another turn of the loop.
        s.timer_cv.wait_until(guard, At(next));
    }
}

void WorkerThread()
{
    Scheduler &s = Sched();
    std::unique_lock<std::mutex> guard(s.mu);
    for (;;) {
        s.work_cv.wait(guard, [&] { return s.stopping || !s.dpcs.empty() || !s.work.empty(); });
        // Stopping wins over pending work: entries still queued are left there.
        if (s.stopping) return;
        PKDPC dpc = nullptr;
        PWORK_QUEUE_ITEM item = nullptr;
        if (!s.dpcs.empty()) {
            dpc = s.dpcs.front();
            s.dpcs.pop_front();
            dpc->DpcData = nullptr;
        } else {
            item = s.work.front();
            s.work.pop_front();
            item->List.Flink = nullptr;
        }
        // Counted under the same hold of s.mu as the removal, so WaitIdle cannot see empty queues
        // and no runner while a routine is still to run.
        ++s.running;
        // The routine runs unlocked, so it may itself call routines that take s.mu, such as
        // KeSetTimer.
        guard.unlock();
        if (dpc != nullptr) RunDpc(dpc);
        else RunWorkItem(item);
        guard.lock();
        --s.running;
        s.state_cv.notify_all();
    }
}

}  // namespace

uint64_t RealNow()
{
    // At scale 10, one host millisecond is 1000000 ns / 100 * 10 = 100000 units, or 10 ms of
    // kernel time.
    auto elapsed = SteadyClock::now() - BootTime();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 100 *
           Scale();
}

uint64_t RealHostNanoseconds(uint64_t hundred_ns) { return hundred_ns * 100 / Scale(); }

void StartRealClock()
{
    RealClock &clock = TheRealClock();
    // Set before any thread starts, because TimerThread measures from it at once.
    clock.boot_time = SteadyClock::now().time_since_epoch().count();
    {
        std::lock_guard<std::mutex> guard(Sched().mu);
        Sched().stopping = false;
    }
    clock.threads.emplace_back(TimerThread);
    for (unsigned i = 0; i < Options().processors; ++i) clock.threads.emplace_back(WorkerThread);
}

void StopRealClock()
{
    Scheduler &s = Sched();
    {
        std::lock_guard<std::mutex> guard(s.mu);
        s.stopping = true;
    }
    s.timer_cv.notify_all();
    s.work_cv.notify_all();
    s.state_cv.notify_all();
    // Joined with s.mu free, as each thread needs it to see `stopping`. A clock thread must not
    // call this: it would join itself.
    for (auto &thread : TheRealClock().threads) thread.join();
    TheRealClock().threads.clear();
}

}  // namespace detail

void WaitIdle()
{
    using namespace detail;
    if (VirtualClock()) {
        DrainQueues();
        return;
    }
    Scheduler &s = Sched();
    std::unique_lock<std::mutex> guard(s.mu);
    // Armed timers do not count as work. A routine on a worker is itself counted in `running`, so
    // waiting here from one lasts until the clock stops.
    s.state_cv.wait(guard, [&] { return s.stopping || (s.dpcs.empty() && s.work.empty() && s.running == 0); });
}

}  // namespace ntsim
