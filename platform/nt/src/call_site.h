// SPDX-License-Identifier: Apache-2.0
// call_site.h - return-address stacks captured at allocations, lock
// acquisitions and timer arming, and their names for verifier reports.
#pragma once

#include <string>

namespace ntsim::detail {

struct CallStack {
    static constexpr int kMaxFrames = 10;
    void *frames[kMaxFrames] = {};
    int depth = 0;
};

// What a stack is reported for: decides which service-layer wrappers are
// looked through to find the frame that matters.
enum class SiteKind { Allocation, Lock, Timer };

CallStack CaptureStack();

// Return address of the first frame outside the stand-in and outside the
// service-layer wrappers of that kind (null when the stack has none).
void *PickSite(const CallStack &stack, SiteKind kind);

// An allocation site: the driver frame PickSite finds, and the frame below
// it (the return address inside ZANTimeout for the second of its three
// blocks, say), so that each block a helper allocates is a site of its own.
struct AllocationSiteKey {
    void *caller = nullptr;
    void *inner = nullptr;
    // Only for the name: the nearest frame above `caller` with a symbol (a
    // routine of the driver's own file has none for dladdr).
    void *named_above = nullptr;
    bool operator==(const AllocationSiteKey &other) const
    {
        return caller == other.caller && inner == other.inner;
    }
};
AllocationSiteKey SiteKey(const CallStack &stack, SiteKind kind);
// "LacpInit+0x1c via ZANTimeout+0x40"; a routine without a symbol is named
// by its module and offset and the nearest named caller ("tarn+0x1234 in
// LacpTransmitMachine+0x80 via ZANMallocContiguous+0x2f").
std::string DescribeSiteKey(const AllocationSiteKey &key);

// "Function+0x1c, called from Caller+0x40, ..." starting at the picked frame.
std::string DescribeSite(const CallStack &stack, SiteKind kind);

// The name of a routine from its address ("LacpTick+0x0").
std::string DescribeRoutine(const void *address);

// Resolves the unwinder once, so that its lazy set-up never happens inside
// a verifier check.
void WarmUpCallSites();

}  // namespace ntsim::detail
