// SPDX-License-Identifier: Apache-2.0
// Fault injection for allocations: the n-th allocation from now, or each
// distinct allocation call site the first time it is reached; and, on
// request, the record of every allocation site reached.
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

struct SiteKeyHash {
    size_t operator()(const AllocationSiteKey &key) const
    {
        return std::hash<void *>()(key.caller) * 31u + std::hash<void *>()(key.inner);
    }
};

struct Faults {
    std::mutex mu;
    uint64_t countdown = 0;  // 0: off; 1: the next allocation fails
    bool each_site_once = false;
    bool track_sites = false;
    std::unordered_set<AllocationSiteKey, SiteKeyHash> sites_failed;
    std::unordered_set<AllocationSiteKey, SiteKeyHash> sites_reached;
    std::vector<AllocationSiteKey> injected_at;  // in the order of the failures
    std::atomic<uint64_t> injected{0};
    std::atomic<bool> armed{false};  // fast path: nothing to inject or record
};

Faults &TheFaults()
{
    static Faults &faults = *new Faults;  // never destroyed: used until exit
    return faults;
}

void UpdateArmedLocked(Faults &f) { f.armed = f.countdown != 0 || f.each_site_once || f.track_sites; }

}  // namespace

void ClearFaultsKeepingCount();

bool ShouldFailAllocation(const CallStack &stack)
{
    Faults &f = TheFaults();
    if (!f.armed.load()) return false;
    bool fail = false;
    bool by_site = false;
    bool track = false;
    {
        std::lock_guard<std::mutex> guard(f.mu);
        if (f.countdown != 0 && --f.countdown == 0) {
            fail = true;
            UpdateArmedLocked(f);
        }
        by_site = f.each_site_once;
        track = f.track_sites;
    }
    AllocationSiteKey site;
    // Resolved outside the lock: naming frames takes a while the first time.
    if (fail || by_site || track) site = SiteKey(stack, SiteKind::Allocation);
    {
        std::lock_guard<std::mutex> guard(f.mu);
        if (!fail && by_site && site.caller != nullptr) {
            fail = f.each_site_once && f.sites_failed.insert(site).second;
        }
        if (f.track_sites && site.caller != nullptr) f.sites_reached.insert(site);
        if (fail) f.injected_at.push_back(site);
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
    Faults &f = TheFaults();
    {
        std::lock_guard<std::mutex> guard(f.mu);
        f.track_sites = false;
        f.sites_reached.clear();
        f.injected_at.clear();
        UpdateArmedLocked(f);
    }
    f.injected = 0;
}

namespace {

std::vector<std::string> Describe(const std::vector<AllocationSiteKey> &keys)
{
    std::vector<std::string> names;
    for (const AllocationSiteKey &key : keys) names.push_back(DescribeSiteKey(key));
    return names;
}

}  // namespace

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

void TrackAllocationSites(bool enable)
{
    auto &f = detail::TheFaults();
    std::lock_guard<std::mutex> guard(f.mu);
    f.track_sites = enable;
    detail::UpdateArmedLocked(f);
}

std::vector<std::string> AllocationSitesReached()
{
    std::vector<detail::AllocationSiteKey> keys;
    {
        auto &f = detail::TheFaults();
        std::lock_guard<std::mutex> guard(f.mu);
        keys.assign(f.sites_reached.begin(), f.sites_reached.end());
    }
    std::vector<std::string> names = detail::Describe(keys);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> InjectedFailureSites()
{
    std::vector<detail::AllocationSiteKey> keys;
    {
        auto &f = detail::TheFaults();
        std::lock_guard<std::mutex> guard(f.mu);
        keys = f.injected_at;
    }
    return detail::Describe(keys);
}

}  // namespace ntsim
