// SPDX-License-Identifier: Apache-2.0
// "Fail each call site once" names the driver code that asked, not the
// service-layer helper that allocates for it: two places that arm a timer,
// or set up a lock, are two sites, and each of a timer's blocks is one.
#include <gtest/gtest.h>

#include "ntstandin_host.h"
#include "testkit.h"
#include "zan.h"

// Routines with external linkage: the verifier names frames by their
// exported symbols.
namespace fault_sites {

VOID Ignore(PVOID, ZAN_TIMER) {}

__attribute__((noinline)) ZAN_TIMER ArmHere(PVOID object) { return ZANTimeout(Ignore, object, 100, 0); }
__attribute__((noinline)) ZAN_TIMER ArmThere(PVOID object) { return ZANTimeout(Ignore, object, 100, 0); }
__attribute__((noinline)) ZAN_LOCK LockHere()
{
    ZAN_LOCK lock = nullptr;
    ZANInitializeLock(&lock, 0);
    return lock;
}
__attribute__((noinline)) ZAN_LOCK LockThere()
{
    ZAN_LOCK lock = nullptr;
    ZANInitializeLock(&lock, 0);
    return lock;
}

}  // namespace fault_sites

namespace {

using fault_sites::ArmHere;
using fault_sites::ArmThere;
using fault_sites::LockHere;
using fault_sites::LockThere;

class FaultSitesTest : public testkit::VirtualKernelTest {};

TEST_F(FaultSitesTest, EachPlaceThatArmsATimerIsASiteOfItsOwn)
{
    static int object;
    ntsim::FailEachCallSiteOnce(true);
    // A timer takes three blocks, each a site: the first three arms from
    // one place fail, one block each; the fourth succeeds.
    int failed_here = 0;
    ZAN_TIMER armed = nullptr;
    for (int i = 0; i < 4 && armed == nullptr; ++i) {
        armed = ArmHere(&object);
        if (armed == nullptr) ++failed_here;
    }
    EXPECT_EQ(failed_here, 3);
    ASSERT_NE(armed, nullptr);
    EXPECT_EQ(ArmThere(&object), nullptr) << "another place is another site";
    std::vector<std::string> sites = ntsim::InjectedFailureSites();
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_NE(sites[0].find("ArmHere"), std::string::npos) << sites[0];
    EXPECT_NE(sites[0].find("via ZANTimeout"), std::string::npos) << sites[0];
    EXPECT_NE(sites[3].find("ArmThere"), std::string::npos) << sites[3];
    ntsim::ClearFaultInjection();
    ZANUntimeout(armed, &object);
}

TEST_F(FaultSitesTest, EachPlaceThatSetsUpALockIsASiteOfItsOwn)
{
    ntsim::FailEachCallSiteOnce(true);
    EXPECT_EQ(LockHere(), nullptr);
    ZAN_LOCK again = LockHere();
    EXPECT_NE(again, nullptr) << "that site failed once already";
    EXPECT_EQ(LockThere(), nullptr) << "another place is another site";
    std::vector<std::string> sites = ntsim::InjectedFailureSites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_NE(sites[0].find("LockHere"), std::string::npos) << sites[0];
    EXPECT_NE(sites[1].find("LockThere"), std::string::npos) << sites[1];
    ntsim::ClearFaultInjection();
    ZANUnInitializeLock(again, 0);
}

TEST_F(FaultSitesTest, SitesReachedAreRecordedByTheDriversCaller)
{
    static int object;
    ntsim::TrackAllocationSites(true);
    ZAN_TIMER armed = ArmThere(&object);
    ZAN_LOCK lock = LockHere();
    std::vector<std::string> sites = ntsim::AllocationSitesReached();
    EXPECT_EQ(sites.size(), 4u) << "three timer blocks and a lock";
    for (const std::string &site : sites) {
        EXPECT_TRUE(site.find("ArmThere") != std::string::npos || site.find("LockHere") != std::string::npos)
            << site;
    }
    ZANUntimeout(armed, &object);
    ZANUnInitializeLock(lock, 0);
}

}  // namespace
