// SPDX-License-Identifier: Apache-2.0
// The checker catches what it is there for: each invariant broken on
// purpose in a running static trunk (the records changed by hand, or
// frames put on a wire as if the driver had sent them) is reported under
// its name, and the trunk is clean again once the record is restored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "lacp.h"
#include "ntstandin_host.h"
#include "sim_invariants.h"
#include "sim_world.h"

namespace simcheck {
namespace {

// Sets up a simulated static trunk of ports 3, 4 and 5, damages one thing at a time and expects
// the checker to name the matching invariant. The fixture registers the ports, runs traffic and
// requires a clean check before each test, so a later report comes from the damage alone. Table
// tests hand ExpectCaught a break and its undoing; wire tests inject frames and then call Check.
// The records changed are the driver's own global tables, so a test puts them back before Finish
// unloads the world.
PORT_CONFIG StaticLine(uint16_t port, bool master)
{
    PORT_CONFIG record{};
    record.portnumber = port;
    record.aggregationEnabled = 1;
    record.AggregatorPort = master ? 1 : 0;
    record.AggregatorIdentifier = 3;
    return record;
}

// Ports 3 (master), 4 and 5 from the file, registered, with traffic spread.
SystemPlan StaticTrunk()
{
    SystemPlan plan;
    plan.ports = {3, 4, 5};
    plan.file = {StaticLine(3, true), StaticLine(4, false), StaticLine(5, false)};
    return plan;
}

// Compares the name alone and ignores the detail, so further violations set off by the same break
// do not matter. Pointing port 5 at another aggregator, for instance, also upsets the member list
// check.
bool Reports(const std::vector<Violation> &found, const std::string &invariant)
{
    for (const Violation &v : found) {
        if (v.invariant == invariant) return true;
    }
    return false;
}

// The word for an empty list lets a test compare with "nothing" and get every violation with its
// detail printed when it fails.
std::string Names(const std::vector<Violation> &found)
{
    std::string text;
    for (const Violation &v : found) text += v.invariant + " (" + v.detail + ") ";
    return text.empty() ? "nothing" : text;
}

class TrunkWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart; tests within one process
        // reuse the path, which is why TearDown empties it.
        root_ = std::filesystem::temp_directory_path() / ("tarn-checker-" + std::to_string(::getpid()));
        world_ = std::make_unique<World>(StaticTrunk(), root_.string());
        world_->Start();
        for (uint16_t port : {3, 4, 5}) {
            Step step;
            step.kind = StepKind::Register;
            step.port = port;
            world_->Apply(step);
        }
        Step traffic;
        traffic.kind = StepKind::Traffic;
        traffic.port = 3;
        traffic.frames = 64;
        traffic.classes = 16;
        traffic.batch = 8;
        world_->Apply(traffic);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test breaks a trunk
        // that was already unsound.
        ASSERT_EQ(Names(world_->Check()), "nothing") << "the trunk itself is sound";
        aggr_ = LACPPortp[3]->pAggr;
        ASSERT_NE(aggr_, nullptr);
        ASSERT_EQ(aggr_->MemberCount, 3);
    }
    void TearDown() override
    {
        // The world goes first, since it was given this directory to work in. The error_code
        // overload keeps a failed removal from throwing.
        world_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Breaks, checks that `invariant` is reported, restores, checks clean.
    void ExpectCaught(const std::string &invariant, const std::function<void()> &do_break,
                      const std::function<void()> &restore)
    {
        // The checks here are EXPECT, not ASSERT, so the restore runs even when the break went
        // unreported. Finish ends the world, which allows one call per test.
        do_break();
        std::vector<Violation> found = world_->Check();
        EXPECT_TRUE(Reports(found, invariant)) << "reported: " << Names(found);
        restore();
        EXPECT_EQ(Names(world_->Check()), "nothing");
        EXPECT_EQ(Names(world_->Finish()), "nothing");
    }

    // A member port of 0 marks an empty slot; -1 means all are taken and is not an index.
    int FreeSlot() const
    {
        for (int i = 0; i < MAX_AGGR_PORTS; ++i) {
            if (aggr_->MemberPorts[i] == 0) return i;
        }
        return -1;
    }

    std::filesystem::path root_;
    std::unique_ptr<World> world_;
    PlacpAggr aggr_ = nullptr;
};

// MemberCount rises with the extra entry, so four occupied slots match a count of four and only
// the repeated port 4 is left to catch.
TEST_F(TrunkWorld, PortListedTwiceInMemberPorts)
{
    int slot = FreeSlot();
    ExpectCaught(
        kMemberSlots,
        [&] {
            aggr_->MemberPorts[slot] = 4;
            aggr_->MemberCount++;
        },
        [&] {
            aggr_->MemberPorts[slot] = 0;
            aggr_->MemberCount--;
        });
}

TEST_F(TrunkWorld, MemberCountNotTheOccupiedSlots)
{
    ExpectCaught(kMemberSlots, [&] { aggr_->MemberCount++; }, [&] { aggr_->MemberCount--; });
}

// The trunk has a single aggregator, so the swap leaves null in slot 0 and the aggregator behind
// it in slot 1.
TEST_F(TrunkWorld, AggregatorTableNotPacked)
{
    ExpectCaught(
        kAggregatorsPacked, [&] { std::swap(LACPAggrp[0], LACPAggrp[1]); },
        [&] { std::swap(LACPAggrp[0], LACPAggrp[1]); });
}

TEST_F(TrunkWorld, PortOnAnAggregatorNotListed)
{
    // Its address is what counts: the liveness check looks the pointer up among the listed
    // aggregators and does not read the record.
    static lacpAggr freed;  // stands for a freed record
    ExpectCaught(kAggregatorLive, [&] { LACPPortp[5]->pAggr = &freed; }, [&] { LACPPortp[5]->pAggr = aggr_; });
}

TEST_F(TrunkWorld, TwoMasterPortsOfOneAggregator)
{
    ExpectCaught(
        kAggregatorOwner, [&] { LACPPortp[4]->AggregatorPort = 1; }, [&] { LACPPortp[4]->AggregatorPort = 0; });
}

// Mode 0 stands for a port without a record, yet port 4 keeps its record.
TEST_F(TrunkWorld, LacpModeWithoutItsRecord)
{
    USHORT mode = AdapterArray[4]->LacpMode;
    ExpectCaught(
        kModeMatchesRecord, [&] { AdapterArray[4]->LacpMode = 0; }, [&] { AdapterArray[4]->LacpMode = mode; });
}

TEST_F(TrunkWorld, PortsOfTwoModesOnOneAggregator)
{
    USHORT mode = AdapterArray[5]->LacpMode;
    ExpectCaught(
        kOneMode, [&] { AdapterArray[5]->LacpMode = 2; }, [&] { AdapterArray[5]->LacpMode = mode; });
}

TEST_F(TrunkWorld, ClassMappedToAPortThatDoesNotDistribute)
{
    UCHAR state = LACPPortp[4]->ActorOperState;
    USHORT entry = aggr_->MacClassMap[200];
    ExpectCaught(
        kClassMap,
        [&] {
            // Clearing the bit breaks the rule only if some class points at port 4, so class 200
            // is pointed there as well.
            LACPPortp[4]->ActorOperState = static_cast<UCHAR>(state & ~STATE_DISTRIBUTING);
            aggr_->MacClassMap[200] = 4;
        },
        [&] {
            LACPPortp[4]->ActorOperState = state;
            aggr_->MacClassMap[200] = entry;
        });
}

TEST_F(TrunkWorld, ClassMappedToAPortOutsideTheAggregator)
{
    USHORT entry = aggr_->MacClassMap[201];
    ExpectCaught(kClassMap, [&] { aggr_->MacClassMap[201] = 9; }, [&] { aggr_->MacClassMap[201] = entry; });
}

// The partner check looks only at distributing ports with LacpEnabled set, so two static ports are
// dressed up as LACP ones. Both partners are marked aggregatable, which leaves port 4's differing
// key as the fault.
TEST_F(TrunkWorld, LacpPortsOfOneAggregatorWithDifferentPartners)
{
    ExpectCaught(
        kOnePartner,
        [&] {
            for (uint16_t port : {3, 4}) {
                LACPPortp[port]->LacpEnabled = 1;
                LACPPortp[port]->PartnerOperState = STATE_AGGREGATION;
            }
            LACPPortp[4]->PartnerOperKey = 7;
        },
        [&] {
            for (uint16_t port : {3, 4}) {
                LACPPortp[port]->LacpEnabled = 0;
                LACPPortp[port]->PartnerOperState = 0;
            }
            LACPPortp[4]->PartnerOperKey = 0;
        });
}

// Number 10 of class 250 is fine on port 4, a duplicate on port 5, and number 9 then comes too
// late. The clean Finish relies on Check not handing out the same violation twice.
TEST_F(TrunkWorld, FrameOfOneClassSentTwiceOrOutOfOrder)
{
    world_->InjectDataFrame(4, 250, 10);
    EXPECT_EQ(Names(world_->Check()), "nothing");
    world_->InjectDataFrame(5, 250, 10);
    EXPECT_TRUE(Reports(world_->Check(), kClassOrder)) << "a duplicate";
    world_->InjectDataFrame(5, 250, 9);
    EXPECT_TRUE(Reports(world_->Check(), kClassOrder)) << "an older frame after a newer one";
    EXPECT_EQ(Names(world_->Finish()), "nothing");
}

TEST_F(TrunkWorld, FrameOnADownLink)
{
    Step down;
    down.kind = StepKind::Link;
    down.port = 5;
    down.up = false;
    world_->Apply(down);
    EXPECT_EQ(Names(world_->Check()), "nothing") << "the driver itself sends nothing there";
    world_->InjectDataFrame(5, 7, 1000);
    EXPECT_TRUE(Reports(world_->Check(), kDownLink));
    world_->InjectLacpdu(5);
    EXPECT_TRUE(Reports(world_->Check(), kDownLink));
    EXPECT_EQ(Names(world_->Finish()), "nothing");
}

// Three LACPDUs at 0 ms and one at 900 ms make four within a second. At 1100 ms the window holds
// just those of 900 and 1100 ms.
TEST_F(TrunkWorld, FourLacpdusWithinOneSecond)
{
    for (int i = 0; i < 3; ++i) world_->InjectLacpdu(4);
    EXPECT_EQ(Names(world_->Check()), "nothing") << "three are allowed";
    ntsim::AdvanceMs(900);
    world_->InjectLacpdu(4);
    EXPECT_TRUE(Reports(world_->Check(), kLacpduRate));
    ntsim::AdvanceMs(200);
    world_->InjectLacpdu(4);
    EXPECT_FALSE(Reports(world_->Check(), kLacpduRate)) << "the first three are more than a second old";
    EXPECT_EQ(Names(world_->Finish()), "nothing");
}

// Nothing frees this block, so the leak shows when Finish unloads the driver, not in an ordinary
// Check.
TEST_F(TrunkWorld, BlockLeftAtUnload)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, 0x206B6444);
    ASSERT_NE(block, nullptr);
    std::vector<Violation> found = world_->Finish();
    EXPECT_TRUE(Reports(found, kUnloadClean)) << Names(found);
}

TEST_F(TrunkWorld, RecordLeftAfterEveryPortUnregistered)
{
    // A record the unregistration did not take out of the table.
    PlacpPort kept = nullptr;
    std::vector<Violation> found;
    {
        Step out;
        out.kind = StepKind::Unregister;
        for (uint16_t port : {4, 5, 3}) {
            out.port = port;
            world_->Apply(out);
        }
        static lacpPort left{};
        left.ActorPortNumber = 9;
        kept = &left;
        LACPPortp[9] = kept;
        found = CheckTablesEmpty();
        // Cleared before Finish, which must find the tables as the driver left them.
        LACPPortp[9] = nullptr;
    }
    EXPECT_TRUE(Reports(found, kTablesEmpty)) << Names(found);
    EXPECT_EQ(Names(world_->Finish()), "nothing");
}

}  // namespace
}  // namespace simcheck
