// SPDX-License-Identifier: Apache-2.0
// KeGetCurrentProcessorNumber (inline, ntstandin_processor.h).  A host
// thread stands for one processor: it gets the lowest free number the
// first time it asks and keeps it until it ends, so per-processor data the
// driver keeps is written by one thread each, as on the target at dispatch
// level.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "ntstandin.h"
#include "ntstandin_host.h"

namespace {

// Registration must precede the first expedited barrier; done before main,
// so before any thread counts a pass by what it says.
BOOLEAN RegisterMembarrier()
{
    long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return FALSE;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Numbers of threads that ended are handed out again, lowest first, so
// that the live threads keep the low numbers: the data path counts the
// passes of processors below 64 with plain stores on a slot of each one's
// own (as on the target, where no processor's number is 64 or more), and
// a service that keeps starting threads would otherwise run out of them.
// The lock orders a number's last user before its next.  Both outlive the
// static destructors: threads may still end after them.
std::mutex &NumbersLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}
std::set<ULONG> &FreeNumbers()
{
    static std::set<ULONG> *numbers = new std::set<ULONG>;
    return *numbers;
}
ULONG next_number = 0;  // under NumbersLock

ULONG TakeNumber()
{
    std::lock_guard<std::mutex> guard(NumbersLock());
    std::set<ULONG> &free = FreeNumbers();
    if (free.empty()) return next_number++;
    ULONG number = *free.begin();
    free.erase(free.begin());
    return number;
}

struct NumberReturn {
    ULONG number = 0;
    ~NumberReturn()
    {
        NtsimProcessorNumberPlusOne = 0;
        std::lock_guard<std::mutex> guard(NumbersLock());
        FreeNumbers().insert(number);
    }
};

}  // namespace

extern "C" {

__thread ULONG NtsimProcessorNumberPlusOne = 0;

volatile CCHAR KeNumberProcessors =
    static_cast<CCHAR>(std::clamp(std::thread::hardware_concurrency(), 1u, 32u));

BOOLEAN NtsimProcessorsFlushable = RegisterMembarrier();

VOID NtsimFlushProcessors(VOID)
{
    if (NtsimProcessorsFlushable && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        // Registered, so only a kernel fault could refuse it: the data path's
        // grace period would be unsound.
        ntsim::VerifierStop("membarrier (private expedited) failed after registration");
    }
}

ULONG NtsimNumberProcessor(VOID)
{
    ULONG number = TakeNumber();
    NtsimProcessorNumberPlusOne = number + 1;
    // Constructed once per thread, here; its destructor runs at thread exit.
    thread_local NumberReturn give_back;
    give_back.number = number;
    return number;
}

}  // extern "C"
