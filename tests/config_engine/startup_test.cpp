// SPDX-License-Identifier: Apache-2.0
// ZANLacpStart and the deferred list: ports of one static aggregation
// registering in any order, and members whose master unregisters.
#include <cstring>

#include "engine_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace enginetest {
namespace {

using StartupTest = EngineTest;

// Reduces the deferred records to their port numbers in list order, so one comparison checks both
// who waits and in which order. Empty slots do not show: a list whose only record sits in slot 1
// still gives a vector of one.
std::vector<USHORT> DeferredPorts()
{
    std::vector<USHORT> out;
    for (const PORT_CONFIG &record : EngineTest::DeferredRecords()) out.push_back(record.portnumber);
    return out;
}

TEST_F(StartupTest, MemberBeforeItsMasterWaitsAndJoinsWhenTheMasterComes)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1)});
    ntsim::ClearDebug();

    Registered(2);

    // The refusal text has no line end of its own, so the exit line follows it directly in the
    // expected string.
    EXPECT_EQ(ntsim::DebugText(),
              "Entering ZANLacpStart: port 2\n"
              "LacpConfig: Aggregator structure not allocatedExiting ZANLacpStart: port 2\n");
    ASSERT_EQ(DeferredRecords().size(), 1u);
    PORT_CONFIG waiting = DeferredRecords()[0];
    EXPECT_EQ(waiting.portnumber, 2);
    EXPECT_EQ(waiting.AggregatorIdentifier, 1);
    EXPECT_EQ(LACPPortp[2], nullptr);

    // Only the master registers here. Port 2 gets no second registration, so its join can come
    // only from the waiting record, applied once the aggregator exists.
    Registered(1);

    EXPECT_TRUE(DeferredRecords().empty());
    ASSERT_NE(LACPPortp[1], nullptr);
    ASSERT_NE(LACPPortp[2], nullptr);
    EXPECT_EQ(LACPPortp[1]->AggregatorPort, 1);
    EXPECT_EQ(LACPPortp[2]->pAggr, AggrOf(1));
    EXPECT_EQ(Members(AggrOf(1)), (std::vector<USHORT>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Adapter(2).record.pAggregatorAdapter, Adapter(1).get());
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StartupTest, EarlyMemberRegisteringTwiceLeavesOneRecord)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1)});
    adaptersim::SimAdapter &member = Registered(2);
    member.Unregister();
    // The second registration runs the startup again while the first record still waits; simply
    // appending would give {2, 2}.
    ASSERT_EQ(member.Register(), STATUS_SUCCESS);

    EXPECT_EQ(DeferredPorts(), std::vector<USHORT>{2});

    Registered(1);
    EXPECT_TRUE(DeferredRecords().empty());
    EXPECT_EQ(AggrOf(1)->MemberCount, 2);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StartupTest, OnlyTheFirstLineForAPortIsApplied)
{
    // Both lines name port 2. The member line stands first, so the port waits for master 1; had
    // the master line been applied too, LACPPortp[2] would be set.
    WriteConfig({StaticMember(2, 1), StaticMaster(2)});
    Registered(2);
    EXPECT_EQ(LACPPortp[2], nullptr);
    EXPECT_EQ(DeferredPorts(), std::vector<USHORT>{2});
    // Port 1 never registers, so a record is still waiting when this final check begins.
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StartupTest, MasterAppliesTheDeferredMembersOfItsOwnAggregationOnly)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1), StaticMember(4, 1),
                 StaticMember(5, 6), StaticMaster(6)});
    // Port 5 belongs to aggregation 6 and registers between 2 and 3, so the records for master 1
    // lie on both sides of a foreign one. A walk that stopped at the first mismatch would leave 3
    // and 4 behind.
    for (uint16_t port : {2, 5, 3, 4}) Registered(port);
    ASSERT_EQ(DeferredPorts(), (std::vector<USHORT>{2, 5, 3, 4}));

    Registered(1);

    EXPECT_EQ(DeferredPorts(), std::vector<USHORT>{5});
    ASSERT_NE(DeferPortInfoList[1], nullptr);  // the entry stays where it was
    EXPECT_EQ(DeferPortInfoList[1]->portnumber, 5);
    EXPECT_EQ(Members(AggrOf(1)), (std::vector<USHORT>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(LACPPortp[5], nullptr);

    // The record of port 5 now has an empty slot before it, so the search must go past empty
    // entries instead of taking the first one as the end of the list.
    Registered(6);
    EXPECT_TRUE(DeferredRecords().empty());
    EXPECT_EQ(Members(AggrOf(6)), (std::vector<USHORT>{6, 5, 0, 0, 0, 0, 0, 0}));
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StartupTest, DeferredRecordOfAnUnregisteredMemberIsDroppedWhenItsMasterComes)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1)});
    adaptersim::SimAdapter &member = Registered(2);
    member.Unregister();
    ASSERT_EQ(DeferredPorts(), std::vector<USHORT>{2});

    // Port 2 has no adapter at this moment. Its record is used up all the same, and the count
    // stays at 1, the master alone.
    Registered(1);

    EXPECT_TRUE(DeferredRecords().empty());
    EXPECT_EQ(AggrOf(1)->MemberCount, 1);
    // Registering later, the member is configured from its own line.
    ASSERT_EQ(member.Register(), STATUS_SUCCESS);
    EXPECT_EQ(AggrOf(1)->MemberCount, 2);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StartupTest, MembersOfAnUnregisteringMasterWaitAndRejoinWhenItReturns)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1)});
    adaptersim::SimAdapter &master = Registered(1);
    Registered(2);
    Registered(3);
    ASSERT_EQ(AggrOf(1)->MemberCount, 3);

    // The members stay registered while their master goes. Each must be released from the
    // aggregation and its settings kept as a deferred record.
    master.Unregister();

    std::vector<PORT_CONFIG> saved = DeferredRecords();
    ASSERT_EQ(saved.size(), 2u);
    for (size_t i = 0; i < saved.size(); i++) {
        const PORT_CONFIG &record = saved[i];
        // Records are saved in member order: i = 0 is port 2 and i = 1 is port 3.
        EXPECT_EQ(record.portnumber, 2 + i);
        EXPECT_EQ(record.lacpEnabled, 0);
        EXPECT_EQ(record.aggregationEnabled, 1);
        EXPECT_EQ(record.AggregatorPort, 0);
        // The identifier names the master to wait for; without it the returning port 1 could not
        // find its former members.
        EXPECT_EQ(record.AggregatorIdentifier, 1);
        EXPECT_EQ(record.Collecting, 1);
        EXPECT_EQ(record.Distributing, 1);
        EXPECT_EQ(LACPPortp[2 + i], nullptr);
        EXPECT_EQ(Adapter(static_cast<uint16_t>(2 + i)).record.LacpMode, 0);
    }

    ASSERT_EQ(master.Register(), STATUS_SUCCESS);

    EXPECT_TRUE(DeferredRecords().empty());
    EXPECT_EQ(Members(AggrOf(1)), (std::vector<USHORT>{1, 2, 3, 0, 0, 0, 0, 0}));
    for (uint16_t port : {2, 3}) {
        EXPECT_EQ(Adapter(port).record.LacpMode, 1);
        EXPECT_EQ(Adapter(port).record.pAggregatorAdapter, master.get());
    }
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(StartupTest, FailedDeferralIsReportedAndTheMemberStillReleased)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1)});
    adaptersim::SimAdapter &master = Registered(1);
    Registered(2);
    Registered(3);
    ntsim::ClearDebug();
    // Set only after the aggregation is complete, so the first allocation to fail is the one for
    // port 2's deferred record. The next one succeeds, which is why port 3 still waits.
    ntsim::FailNthAllocation(1);

    master.Unregister();

    EXPECT_TRUE(ntsim::DebugContains("WARNING : Memorty allocation failed in AddPortToDeferList. "
                                     "Port 2 will not join aggregation."))
        << ntsim::DebugText();
    EXPECT_EQ(DeferredPorts(), std::vector<USHORT>{3});
    // Release must not depend on the record being saved: port 2 loses its port structure, leaves
    // the mode and points to itself again.
    EXPECT_EQ(LACPPortp[2], nullptr);
    EXPECT_EQ(Adapter(2).record.LacpMode, 0);
    EXPECT_EQ(Adapter(2).record.pAggregatorAdapter, Adapter(2).get());
    ntsim::ClearFaultInjection();
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace enginetest
