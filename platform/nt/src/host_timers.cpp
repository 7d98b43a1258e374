// SPDX-License-Identifier: Apache-2.0
// Host timers: callbacks of the host side (simulated link partners, tools)
// run on the kernel's clocks without being kernel timers.  They are no
// driver resource, so Stats() does not count them and the unload check does
// not report them.
//
// Virtual clock: Advance runs each one at its due time, in due-time order
// together with the kernel timers (a kernel timer due at the same time goes
// first, then host timers in scheduling order), in the advancing thread at
// PASSIVE_LEVEL with no spin lock held; the DPCs and work items it queues run
// before the next expiry.  Real clock: a thread of their own runs them.
#include <chrono>
#include <thread>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

struct HostTimer {
    uint64_t id = 0;
    std::function<void()> callback;
};

struct HostTimers {
    std::mutex mu;
    std::condition_variable cv;        // thread: the queue changed; cancellers: a run ended
    // Pending timers by (due time, id); ids grow, so ties keep scheduling order.
    std::map<std::pair<uint64_t, uint64_t>, HostTimer> queue;
    std::map<uint64_t, uint64_t> due_of;  // id -> due time, for CancelHost
    uint64_t next_id = 1;
    uint64_t running_id = 0;           // the timer whose callback runs now, 0 none
    std::thread::id running_thread;
    std::thread thread;                // real clock only
    bool thread_started = false;
    bool stopping = false;
};

HostTimers &Host()
{
    static HostTimers &timers = *new HostTimers;  // never destroyed: used until exit
    return timers;
}

// Takes the earliest timer off the queue if it is due at or before `limit`
// and marks it running.  Caller holds Host().mu.
bool TakeDueLocked(uint64_t limit, HostTimer &out, uint64_t &due)
{
    HostTimers &h = Host();
    if (h.queue.empty() || h.queue.begin()->first.first > limit) return false;
    auto it = h.queue.begin();
    due = it->first.first;
    out = std::move(it->second);
    h.due_of.erase(out.id);
    h.queue.erase(it);
    h.running_id = out.id;
    h.running_thread = std::this_thread::get_id();
    return true;
}

void Run(HostTimer &timer)
{
    {
        size_t held_before = Thread().held.size();
        IrqlScope level(PASSIVE_LEVEL);
        timer.callback();
        if (Thread().held.size() != held_before) Stop("host timer callback returned with a spin lock held");
        if (Thread().irql != PASSIVE_LEVEL) Stop("host timer callback returned at IRQL " + std::to_string(Thread().irql));
    }
    timer.callback = nullptr;  // whatever it captured goes before cancellers are released
    HostTimers &h = Host();
    std::lock_guard<std::mutex> guard(h.mu);
    h.running_id = 0;
    h.running_thread = std::thread::id();
    h.cv.notify_all();
}

void HostTimerThread()
{
    HostTimers &h = Host();
    std::unique_lock<std::mutex> guard(h.mu);
    while (!h.stopping) {
        HostTimer timer;
        uint64_t due;
        uint64_t now = RealNow();
        if (TakeDueLocked(now, timer, due)) {
            guard.unlock();
            Run(timer);
            guard.lock();
            continue;
        }
        if (h.queue.empty()) {
            h.cv.wait(guard);
        } else {
            uint64_t wait = h.queue.begin()->first.first - now;
            h.cv.wait_for(guard, std::chrono::nanoseconds(RealHostNanoseconds(wait)));
        }
    }
}

}  // namespace

bool RunNextHostTimer(uint64_t limit)
{
    HostTimers &h = Host();
    uint64_t due;
    {
        std::lock_guard<std::mutex> guard(h.mu);
        if (h.queue.empty() || h.queue.begin()->first.first > limit) return false;
        due = h.queue.begin()->first.first;
    }
    Scheduler &s = Sched();
    {
        std::lock_guard<std::mutex> guard(s.mu);
        // A kernel timer due no later goes first.
        if (!s.timers.empty() && s.timers.begin()->first.first <= due) return false;
        if (due > s.virtual_now.load()) {
            s.virtual_now = due;
            PublishTickCount(due);
        }
    }
    HostTimer timer;
    {
        std::lock_guard<std::mutex> guard(h.mu);
        if (!TakeDueLocked(due, timer, due)) return true;  // cancelled meanwhile: look again
    }
    Run(timer);
    return true;
}

void ResetHostTimers()
{
    HostTimers &h = Host();
    std::lock_guard<std::mutex> guard(h.mu);
    h.queue.clear();
    h.due_of.clear();
}

void StopHostTimerThread()
{
    HostTimers &h = Host();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(h.mu);
        if (!h.thread_started) return;
        h.stopping = true;
        h.cv.notify_all();
        thread = std::move(h.thread);
        h.thread_started = false;
    }
    thread.join();
    std::lock_guard<std::mutex> guard(h.mu);
    h.stopping = false;
}

}  // namespace detail

uint64_t ScheduleHost(uint64_t due_in_100ns, std::function<void()> callback)
{
    using namespace detail;
    HostTimers &h = Host();
    uint64_t due = Now() + due_in_100ns;
    std::lock_guard<std::mutex> guard(h.mu);
    uint64_t id = h.next_id++;
    h.queue.emplace(std::make_pair(due, id), HostTimer{id, std::move(callback)});
    h.due_of.emplace(id, due);
    if (!VirtualClock() && !h.thread_started) {
        h.thread_started = true;
        h.thread = std::thread(HostTimerThread);
    }
    h.cv.notify_all();
    return id;
}

bool CancelHost(uint64_t id)
{
    using namespace detail;
    HostTimers &h = Host();
    std::unique_lock<std::mutex> guard(h.mu);
    auto it = h.due_of.find(id);
    if (it != h.due_of.end()) {
        h.queue.erase(std::make_pair(it->second, id));
        h.due_of.erase(it);
        h.cv.notify_all();
        return true;
    }
    // Running on another thread: wait, so that the caller may free what the
    // callback uses.  A callback cancelling itself does not wait.
    if (h.running_id == id && h.running_thread != std::this_thread::get_id()) {
        h.cv.wait(guard, [&] { return h.running_id != id; });
    }
    return false;
}

size_t HostTimersPending()
{
    detail::HostTimers &h = detail::Host();
    std::lock_guard<std::mutex> guard(h.mu);
    return h.queue.size();
}

}  // namespace ntsim
