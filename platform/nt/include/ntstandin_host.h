// SPDX-License-Identifier: Apache-2.0
// ntstandin_host.h - the host side of the stand-in kernel: boot and clock
// control, the verifier, the debug-output capture, the loader and the
// user-mode view of devices.  Tests, tools and services include this; the
// driver never does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ntstandin.h"

namespace ntsim {

// ---- boot and clocks -------------------------------------------------------
enum class ClockMode { Virtual, Real };

struct BootOptions {
    ClockMode clock = ClockMode::Virtual;
    unsigned processors = 2;            // worker threads on the real clock
    ULONG clock_interval = 156250;      // 100 ns units per tick (15.625 ms)
    std::string system_root;            // directory that \SystemRoot names
    // Real clock only: kernel time (timers, KeTickCount, waits with a
    // time-out, host timers) runs this many times faster than the host's,
    // so that a real-clock run gets through a 60-second protocol wait in
    // seconds.  KeStallExecutionProcessor still stalls in host time.
    unsigned real_time_scale = 1;
};

// Boots the stand-in kernel.  Every test process boots once; Shutdown stops
// the real clock's threads (the virtual clock has none).
void Boot(const BootOptions &options = {});
void Shutdown();
bool Booted();
ClockMode Clock();

// Virtual clock: time moves only here.  Timers due within the step expire in
// due-time order, each DPC running at once, then queued DPCs and work items
// drain before the next expiry.
void Advance(uint64_t hundred_ns);
inline void AdvanceMs(uint64_t ms) { Advance(ms * 10000); }
inline void AdvanceSeconds(uint64_t s) { Advance(s * 10000000); }
void RunUntilIdle();                // queued DPCs and work items, no time passes
uint64_t Now();                     // 100 ns units since boot (both clocks)
uint64_t TickCount();               // KeTickCount as a 64-bit value

// Real clock: wait until no DPC or work item is queued or running.
void WaitIdle();

// Host timers: a callback of the host side (a simulated link partner, a
// tool) run once on the kernel's clock after `due_in_100ns`.  On the virtual
// clock Advance runs it at its due time, in due-time order with the kernel
// timers (a kernel timer due at the same time first), in the advancing
// thread; on the real clock a thread of its own runs it.  Either way at
// PASSIVE_LEVEL with no spin lock held.  Host timers are not driver
// resources: Stats() does not count them and the unload check ignores them.
uint64_t ScheduleHost(uint64_t due_in_100ns, std::function<void()> callback);
// True when the timer was still pending and will not run.  False when it has
// run or is running; a callback running on another thread is waited for, so
// that on return nothing it uses is touched any more.
bool CancelHost(uint64_t id);
size_t HostTimersPending();

// ---- debug output ----------------------------------------------------------
// DbgPrint output, split at line breaks; a message without one joins the next.
std::vector<std::string> DebugLines();     // complete lines and a trailing partial one
std::string DebugText();                   // everything, as printed
void ClearDebug();
bool DebugContains(const std::string &text);
// Called for every DbgPrint with the formatted text (the service timestamps it).
void SetDebugSink(std::function<void(const std::string &)> sink);

// ---- verifier ----------------------------------------------------------------
struct PoolStats {
    uint64_t allocations = 0;           // successful ExAllocatePoolWithTag calls
    uint64_t frees = 0;
    uint64_t outstanding = 0;           // blocks not yet freed
    uint64_t contiguous_outstanding = 0;
    uint64_t lock_acquisitions = 0;     // KfAcquireSpinLock calls
    uint64_t timers_armed = 0;          // KeSetTimer calls that armed a timer
    uint64_t timers_queued = 0;         // timers armed now
};
PoolStats Stats();

// A verifier stop prints its reason and aborts the process.  Tests of the
// stops themselves run as death tests.
[[noreturn]] void VerifierStop(const std::string &reason);

// Runs `body` on this thread at `irql`, as code raised above its caller's
// level (an interrupt service routine at a device IRQL, a section raised
// with KeRaiseIrql), and restores the caller's IRQL afterwards.  Tests of
// the routines' IRQL rules use it.
void RunAtIrql(KIRQL irql, const std::function<void()> &body);
constexpr KIRQL kHighLevel = 31;  // HIGH_LEVEL on i386

// Fault injection: fail the n-th allocation from now on (1 = the next one).
void FailNthAllocation(uint64_t n);
// Fail each distinct allocation call site the first time it is reached.  A
// site is the driver code that asked: the caller of ZANMalloc or
// ZANMallocContiguous, of ZANTimeout (each of its three blocks a site of
// its own) or of ZANInitializeLock.
void FailEachCallSiteOnce(bool enable);
// Allocations failed by injection so far.
uint64_t InjectedFailures();
void ClearFaultInjection();
// Records every allocation site reached from now on (until the next Boot).
void TrackAllocationSites(bool enable);
// The sites recorded, named as "Caller+0x1c via ZANTimeout+0x40", sorted.
std::vector<std::string> AllocationSitesReached();
// The site of each failure injected since Boot, in order.
std::vector<std::string> InjectedFailureSites();

// Leak check as done at driver unload: a verifier stop for every pool or
// contiguous block still outstanding and every armed timer.
void CheckUnloadClean();
// The same, returning the report instead of stopping ("" when clean).
std::string UnloadReport();

// ---- loader and devices ---------------------------------------------------
using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);
// Plays the service start: calls DriverEntry with a fresh driver object
// ("\Driver\<service>") and the service's registry path; "tarn" by default.
NTSTATUS LoadDriver(DriverEntryRoutine entry);
NTSTATUS LoadDriver(DriverEntryRoutine entry, const std::string &service_name);
// Plays the service stop: calls the unload routine, then the leak check.
// Device objects or links left behind, or device handles still open, are
// verifier stops.
void UnloadDriver();
// The same stop, but the leak check's report is returned ("" when clean)
// instead of stopping on it: a service reports a leak and exits non-zero.
std::string UnloadDriverWithReport();
PDRIVER_OBJECT LoadedDriver();

// User-mode side of a device: "\\.\NAME" resolves through the symbolic links.
struct DeviceRequestResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;
    std::vector<uint8_t> output;
};
// Returns a handle (>0) or a negative status on failure.
long long OpenDevice(const std::string &dos_name);
void CloseDevice(long long handle);
DeviceRequestResult DeviceIoControl(long long handle, ULONG code,
                                    const std::vector<uint8_t> &input, ULONG output_length);

// Security a device object was given with ZwSetSecurityObject (the stand-in
// checks no access on opens; tests read it back here).
struct AllowedAce {
    std::string sid;     // "S-1-5-18"
    ACCESS_MASK mask;
};
struct DeviceSecurity {
    bool dacl_present = false;  // false: the device keeps its default security
    bool null_dacl = false;     // a DACL that is present but null admits everyone
    std::vector<AllowedAce> allowed;
};
DeviceSecurity DeviceDacl(PDEVICE_OBJECT device);

// Maps an NT path ("\SystemRoot\...") onto the host file system.
std::string HostPath(const std::u16string &nt_path);

}  // namespace ntsim
