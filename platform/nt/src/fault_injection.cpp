// Fault injection for allocations: the n-th allocation from now, or each
// distinct allocation call site the first time it is reached.
#include <unordered_set>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

struct Faults {
    std::mutex mu;
    uint64_t countdown = 0;  // 0: off; 1: the next allocation fails
    bool each_site_once = false;
    std::unordered_set<void *> sites_failed;
    std::atomic<uint64_t> injected{0};
    std::atomic<bool> armed{false};  // fast path: nothing to inject
};

Faults &TheFaults()
{
    static Faults &faults = *new Faults;  // never destroyed: used until exit
    return faults;
}

void UpdateArmedLocked(Faults &f) { f.armed = f.countdown != 0 || f.each_site_once; }

}  // namespace

void ClearFaultsKeepingCount();

namespace {

}  // namespace

bool ShouldFailAllocation(const CallStack &stack)
{
    Faults &f = TheFaults();
    if (!f.armed.load()) return false;
    bool fail = false;
    void *site = nullptr;
    {
        std::lock_guard<std::mutex> guard(f.mu);
        if (f.countdown != 0 && --f.countdown == 0) {
            fail = true;
            UpdateArmedLocked(f);
        }
    }
    if (!fail) {
        // Resolved outside the lock: naming frames takes a while the first time.
        bool each = false;
        {
            std::lock_guard<std::mutex> guard(f.mu);
            each = f.each_site_once;
        }
        if (each) site = PickSite(stack, SiteKind::Allocation);
        if (site != nullptr) {
            std::lock_guard<std::mutex> guard(f.mu);
            fail = f.each_site_once && f.sites_failed.insert(site).second;
        }
    }
    if (fail) f.injected.fetch_add(1);
    return fail;
}

void ClearFaultsKeepingCount()
{
    Faults &f = TheFaults();
    std::lock_guard<std::mutex> guard(f.mu);
    f.countdown = 0;
    f.each_site_once = false;
    f.sites_failed.clear();
    UpdateArmedLocked(f);
}

void ResetFaultInjection()
{
    ClearFaultsKeepingCount();
    TheFaults().injected = 0;
}

}  // namespace detail

void FailNthAllocation(uint64_t n)
{
    auto &f = detail::TheFaults();
    std::lock_guard<std::mutex> guard(f.mu);
    f.countdown = n;
    detail::UpdateArmedLocked(f);
}

void FailEachCallSiteOnce(bool enable)
{
    auto &f = detail::TheFaults();
    std::lock_guard<std::mutex> guard(f.mu);
    f.each_site_once = enable;
    detail::UpdateArmedLocked(f);
}

uint64_t InjectedFailures() { return detail::TheFaults().injected.load(); }

// The count of failures injected so far survives; only Boot resets it.
void ClearFaultInjection() { detail::ClearFaultsKeepingCount(); }

}  // namespace ntsim
