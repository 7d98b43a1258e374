// SPDX-License-Identifier: Apache-2.0
// kernel_state.h - what the parts of the stand-in kernel share: boot
// options, per-thread processor state, the dispatcher queues and the
// counters behind Stats().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "call_site.h"
#include "ntstandin.h"
#include "ntstandin_host.h"

namespace ntsim::detail {

// Dispatcher object types, numbered as the kernel numbers them.
enum : UCHAR {
    kEventNotificationObject = 0,
    kEventSynchronizationObject = 1,
    kTimerNotificationObject = 8,
    kTimerSynchronizationObject = 9,
};

// ---- boot ---------------------------------------------------------------
const BootOptions &Options();
bool VirtualClock();

// ---- verifier -------------------------------------------------------------
// Prints "VERIFIER STOP: <reason>" and the details, then aborts.
[[noreturn]] void Stop(const std::string &reason, const std::string &details = "");
std::string Hex(const void *p);
std::string Hex(uint64_t value);

// ---- per-thread processor state -------------------------------------------
struct HeldLock {
    PKSPIN_LOCK lock;
    KIRQL previous_irql;
    CallStack acquired_at;
};

// The level itself lives apart, in storage that needs no construction, so
// that the data path's raise and lower cost a load and a store.
extern __thread KIRQL CurrentIrql;

struct ThreadState {
    KIRQL &irql = CurrentIrql;
    std::vector<HeldLock> held;
};
ThreadState &Thread();

// RAII: runs a DPC or work item at its level and restores the caller's.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level) : saved_(Thread().irql) { Thread().irql = level; }
    ~IrqlScope() { Thread().irql = saved_; }
    IrqlScope(const IrqlScope &) = delete;
    IrqlScope &operator=(const IrqlScope &) = delete;

private:
    KIRQL saved_;
};

// Stops when the caller's IRQL is above the routine's documented highest.
void RequireIrqlAtMost(const char *routine, KIRQL highest);
// The same for PASSIVE_LEVEL, and no spin lock held.
void RequirePassive(const char *routine);
// Whether any byte of [p, p + length) lies in a paged-pool block: routines
// that touch pageable memory may not run at DISPATCH_LEVEL or above.
bool InPagedPool(const void *p, SIZE_T length);

// ---- counters ---------------------------------------------------------------
struct Counters {
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> outstanding{0};
    std::atomic<uint64_t> contiguous_outstanding{0};
    std::atomic<uint64_t> lock_acquisitions{0};
    std::atomic<uint64_t> timers_armed{0};
    std::atomic<uint64_t> timers_queued{0};
    void Reset();
};
Counters &Count();

// ---- the dispatcher: timers, DPC and work queues ------------------------------
struct ArmedTimer {
    PKTIMER timer;
    CallStack armed_at;
};

struct Scheduler {
    std::mutex mu;
    std::condition_variable work_cv;   // workers: a DPC or work item was queued
    std::condition_variable timer_cv;  // timer thread: the earliest due time changed
    std::condition_variable state_cv;  // waiters: an event was set, the queues changed
    // Armed timers by (due time, arming sequence).
    std::map<std::pair<uint64_t, uint64_t>, ArmedTimer> timers;
    uint64_t timer_sequence = 0;
    std::deque<PKDPC> dpcs;
    std::deque<PWORK_QUEUE_ITEM> work;
    unsigned running = 0;  // DPCs and work items being run right now
    bool stopping = false;
    std::atomic<uint64_t> virtual_now{0};
    uint64_t last_tick_published = 0;
};
Scheduler &Sched();
void ResetScheduler();

// The earliest armed timer due at or before `limit`, off the queue; or null.
PKTIMER TakeDueTimerLocked(uint64_t limit);
// Signals the timer and queues its DPC; the timer has left the queue already.
void ExpireTimerLocked(PKTIMER timer);
// KeInsertQueueDpc with the scheduler lock held.
BOOLEAN QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2);
// Takes one queued DPC (before any work item) or work item and runs it in
// the calling thread at its level.  False when nothing was queued.
bool RunOneQueued();
// Runs queued DPCs and work items until none is left.
void DrainQueues();
// Runs one DPC or work item that was already taken off the queue.
void RunDpc(PKDPC dpc);
void RunWorkItem(PWORK_QUEUE_ITEM item);

// Real clock: 100 ns units since boot.
uint64_t RealNow();
// A span of kernel time on the real clock, in host nanoseconds.
uint64_t RealHostNanoseconds(uint64_t hundred_ns);
void StartRealClock();
void StopRealClock();

// Publishes KeTickCount for the given time (100 ns units since boot).
void PublishTickCount(uint64_t now);

// Host timers (host_timers.cpp).  Virtual clock: runs the earliest host
// timer due at or before `limit` if no kernel timer is due before or with it;
// false when there is none to run.
bool RunNextHostTimer(uint64_t limit);
void ResetHostTimers();          // Boot: forgets every pending host timer
void StopHostTimerThread();      // Shutdown: ends the real clock's host timer thread

// ---- pool and memory --------------------------------------------------------
void ResetPool();
void ResetContiguous();
// Called by ExFreePool before the block goes: the lock and timer checks.
void CheckLocksInFreedBlock(const void *begin, SIZE_T size);
void CheckTimersInFreedBlock(const void *begin, SIZE_T size);
// Leak-report pieces, one line each.
void ReportPool(std::vector<std::string> &lines);
void ReportContiguous(std::vector<std::string> &lines);
void ReportTimers(std::vector<std::string> &lines);
void ReportFiles(std::vector<std::string> &lines);

// Fault injection: true when this allocation is to fail.
bool ShouldFailAllocation(const CallStack &stack);
void ResetFaultInjection();

// ---- locks --------------------------------------------------------------------
void ResetLocks();
void ForgetLockOrder(const void *begin, SIZE_T size);

// ---- debug output, devices, files ----------------------------------------------
void ResetDebugOutput();
void ResetDevices();
void ResetUserHandles();
void ResetLoader();
void ResetFiles();

}  // namespace ntsim::detail
