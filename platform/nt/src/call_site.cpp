// SPDX-License-Identifier: Apache-2.0
// Call sites: backtrace() for the return addresses, dladdr() and the C++
// demangler for the names.  A frame belongs to the stand-in when its
// function is one of the NT routines implemented here or lives in ntsim::;
// the driver's service-layer wrappers are looked through by name, so the
// site reported is the driver code that asked for the resource.
#include "call_site.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ntsim::detail {
namespace {

struct FrameInfo {
    std::string text;      // "Function+0x1c" or "module+0x1234"
    std::string function;  // bare function name without parameters
    bool inside_standin = false;
};

const std::set<std::string> &StandInRoutines()
{
    static const std::set<std::string> names = {
        "KeGetCurrentIrql", "KfRaiseIrql", "KfLowerIrql", "DbgPrint", "RtlAssert", "ExAllocatePoolWithTag", "ExFreePool",
        "MmAllocateContiguousMemory", "MmFreeContiguousMemory", "MmGetPhysicalAddress",
        "RtlCompareMemory", "KeInitializeSpinLock", "KfAcquireSpinLock", "KfReleaseSpinLock",
        "KeQueryTimeIncrement", "KeStallExecutionProcessor", "KeInitializeEvent", "KeSetEvent",
        "KeClearEvent", "KeReadStateEvent", "KeWaitForSingleObject", "KeInitializeDpc",
        "KeInsertQueueDpc", "KeRemoveQueueDpc", "KeSetTargetProcessorDpc", "KeInitializeTimerEx", "KeSetTimer",
        "KeCancelTimer", "KeReadStateTimer", "ExQueueWorkItem", "RtlInitUnicodeString",
        "RtlAppendUnicodeToString", "RtlAppendUnicodeStringToString", "ZwCreateFile",
        "ZwQueryInformationFile", "ZwReadFile", "ZwClose", "IoCreateDevice", "IoDeleteDevice",
        "IoCreateSymbolicLink", "IoDeleteSymbolicLink", "IofCompleteRequest"};
    return names;
}

const std::set<std::string> &Wrappers(SiteKind kind)
{
    // ZANTimeout and ZANInitializeLock allocate the timer's and the lock's
    // blocks for their caller: the site is the driver code that arms the
    // timer or sets up the lock, not the helper (every timer would be one
    // site, every lock another).
    static const std::set<std::string> allocation = {"ZANMalloc", "ZANMallocContiguous", "ZANTimeout",
                                                     "ZANInitializeLock"};
    static const std::set<std::string> lock = {"ZANAcquireLock", "ZANReleaseLock",
                                               "ZANInitializeLock"};
    static const std::set<std::string> timer = {"ZANTimeout"};
    switch (kind) {
    case SiteKind::Allocation: return allocation;
    case SiteKind::Lock: return lock;
    case SiteKind::Timer: return timer;
    }
    return allocation;
}

std::string BareName(const std::string &demangled)
{
    // "ns::F(int, int)" -> "ns::F"; plain C names come back unchanged.
    auto paren = demangled.find('(');
    return paren == std::string::npos ? demangled : demangled.substr(0, paren);
}

FrameInfo Resolve(void *return_address, bool is_return_address = true)
{
    FrameInfo info;
    // The call instruction lies just before a return address.
    void *lookup = static_cast<char *>(return_address) - (is_return_address ? 1 : 0);
    Dl_info dl{};
    char buffer[64];
    if (dladdr(lookup, &dl) == 0) {
        std::snprintf(buffer, sizeof buffer, "%p", return_address);
        info.text = buffer;
        return info;
    }
    if (dl.dli_sname != nullptr) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled != nullptr) ? demangled : dl.dli_sname;
        std::free(demangled);
        info.function = BareName(name);
        std::snprintf(buffer, sizeof buffer, "+0x%lx",
                      static_cast<unsigned long>(static_cast<char *>(return_address) -
                                                 static_cast<char *>(dl.dli_saddr)));
        info.text = name + buffer;
        info.inside_standin = info.function.rfind("ntsim::", 0) == 0 ||
                              StandInRoutines().count(info.function) != 0;
    } else {
        const char *module = dl.dli_fname ? std::strrchr(dl.dli_fname, '/') : nullptr;
        module = module ? module + 1 : (dl.dli_fname ? dl.dli_fname : "?");
        std::snprintf(buffer, sizeof buffer, "+0x%lx",
                      static_cast<unsigned long>(static_cast<char *>(return_address) -
                                                 static_cast<char *>(dl.dli_fbase)));
        info.text = std::string(module) + buffer;
    }
    return info;
}

// dladdr searches symbol tables linearly; every return address is resolved once.
const FrameInfo &Lookup(void *return_address)
{
    static std::mutex &mu = *new std::mutex;  // never destroyed: used until exit
    static std::unordered_map<void *, FrameInfo> &cache = *new std::unordered_map<void *, FrameInfo>;  // never destroyed: used until exit
    std::lock_guard<std::mutex> guard(mu);
    auto it = cache.find(return_address);
    if (it == cache.end()) it = cache.emplace(return_address, Resolve(return_address)).first;
    return it->second;
}

int PickIndex(const CallStack &stack, SiteKind kind)
{
    const auto &wrappers = Wrappers(kind);
    // Frames before the stand-in's own belong to the unwinder (a sanitizer
    // interposes backtrace()).
    int first = 0;
    while (first < stack.depth && !Lookup(stack.frames[first]).inside_standin) ++first;
    if (first == stack.depth) first = 0;
    for (int i = first; i < stack.depth; ++i) {
        const FrameInfo &info = Lookup(stack.frames[i]);
        if (info.inside_standin || wrappers.count(info.function) != 0) continue;
        return i;
    }
    return -1;
}

}  // namespace

__attribute__((noinline)) CallStack CaptureStack()
{
    CallStack stack;
    stack.depth = backtrace(stack.frames, CallStack::kMaxFrames);
    return stack;
}

void *PickSite(const CallStack &stack, SiteKind kind)
{
    int i = PickIndex(stack, kind);
    return i < 0 ? nullptr : stack.frames[i];
}

AllocationSiteKey SiteKey(const CallStack &stack, SiteKind kind)
{
    int i = PickIndex(stack, kind);
    if (i < 0) return {};
    // The frame below the picked one tells the blocks of one helper call
    // apart (a timer takes three).
    AllocationSiteKey key{stack.frames[i], i > 0 ? stack.frames[i - 1] : nullptr, nullptr};
    if (Lookup(key.caller).function.empty()) {
        for (int j = i + 1; j < stack.depth; ++j) {
            if (!Lookup(stack.frames[j]).function.empty()) {
                key.named_above = stack.frames[j];
                break;
            }
        }
    }
    return key;
}

namespace {

std::string ShortText(void *frame)
{
    const FrameInfo &info = Lookup(frame);
    if (info.function.empty()) return info.text;
    auto plus = info.text.rfind("+0x");
    return info.function + (plus == std::string::npos ? "" : info.text.substr(plus));
}

}  // namespace

std::string DescribeSiteKey(const AllocationSiteKey &key)
{
    if (key.caller == nullptr) return "(unknown call site)";
    std::string text = ShortText(key.caller);
    if (key.named_above != nullptr) text += " in " + ShortText(key.named_above);
    if (key.inner != nullptr && !Lookup(key.inner).inside_standin) text += " via " + ShortText(key.inner);
    return text;
}

std::string DescribeSite(const CallStack &stack, SiteKind kind)
{
    int first = PickIndex(stack, kind);
    if (first < 0) return "(unknown call site)";
    std::string text = Lookup(stack.frames[first]).text;
    for (int i = first + 1; i < stack.depth && i <= first + 2; ++i) {
        text += ", called from " + Lookup(stack.frames[i]).text;
    }
    return text;
}

std::string DescribeRoutine(const void *address)
{
    return Resolve(const_cast<void *>(address), false).text;
}

void WarmUpCallSites()
{
    CallStack stack = CaptureStack();
    (void)PickSite(stack, SiteKind::Allocation);
}

}  // namespace ntsim::detail
