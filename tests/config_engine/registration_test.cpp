// SPDX-License-Identifier: Apache-2.0
// LacpRegister and LacpUnInitialize: numbering, refusals, GlobalLock, and
// unregistering unconfigured ports, members and masters.
#include <cstring>

#include "engine_fixture.h"
#include "portlock.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace enginetest {
namespace {

using adaptersim::CallKind;
using adaptersim::MacAddress;

using RegistrationTest = EngineTest;

MacAddress AddressEndingIn(uint8_t last)
{
    return MacAddress{0x00, 0x10, 0x18, 0x01, 0x02, last};
}

struct NumberingCase {
    uint8_t last_byte;
    USHORT port;
};
void PrintTo(const NumberingCase &c, std::ostream *os)
{
    *os << "address ending 0x" << std::hex << int{c.last_byte} << " -> port " << std::dec << c.port;
}

class PortNumberingTest : public EngineTest, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(PortNumberingTest, PortNumberIsTheLastAddressBytePlusOne)
{
    // Created from an address and not through Add, so it must be entered in added_ by hand for the
    // final check to unregister it.
    adaptersim::SimAdapter &adapter = net_.AddAdapter(AddressEndingIn(GetParam().last_byte));
    added_.push_back(&adapter);

    EXPECT_EQ(adapter.Register(), STATUS_SUCCESS);

    USHORT port = GetParam().port;
    EXPECT_EQ(adapter.record.PortNumber, port);
    EXPECT_EQ(AdapterArray[port], adapter.get());
    EXPECT_EQ(AdapterCount, 1u);
    // The configuration file has no port lines, so the adapter stays in mode 0 and is its own
    // aggregator.
    EXPECT_EQ(adapter.record.LacpMode, 0);
    EXPECT_EQ(adapter.record.pAggregatorAdapter, adapter.get());
    ASSERT_NE(adapter.record.pRxQueue, nullptr);
    EXPECT_EQ(adapter.record.pRxQueue->ReadIndex, 0);
    EXPECT_EQ(adapter.record.pRxQueue->WriteIndex, 0);
    ExpectCleanAfterUnregisteringAll();
}

// The two ends of the range and a value between them: 0x00 gives 1, 0x2A (42) gives 43 and 0xFE
// (254) gives 255. The one byte left out at the top, 0xFF, is refused and has its own test.
INSTANTIATE_TEST_SUITE_P(Cases, PortNumberingTest,
                         ::testing::Values(NumberingCase{0x00, 1}, NumberingCase{0x2A, 43},
                                           NumberingCase{0xFE, 255}));

// A refused adapter is not entered and keeps its fields as they were.
void ExpectUntouched(const adaptersim::SimAdapter &adapter, USHORT port_number)
{
    // The caller passes the number the adapter had before the attempt, which is 0 for one that was
    // never registered.
    EXPECT_EQ(adapter.record.PortNumber, port_number);
    EXPECT_EQ(adapter.record.pRxQueue, nullptr);
    EXPECT_EQ(adapter.record.pAggregatorAdapter, nullptr);
    EXPECT_EQ(adapter.record.LacpMode, 0);
}

TEST_F(RegistrationTest, AddressEndingInFFIsRefused)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(AddressEndingIn(0xFF));
    added_.push_back(&adapter);
    ntsim::ClearDebug();

    EXPECT_EQ(adapter.Register(), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(ntsim::DebugText(),
              "LacpRegister : No port number for an address ending in 0xff, adapter not "
              "registered\n");
    ExpectUntouched(adapter, 0);
    EXPECT_EQ(AdapterCount, 0u);
    EXPECT_EQ(AdapterArray[0], nullptr);
    // Not even GlobalLock exists, so the address is checked before the first allocation.
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
    adapter.Unregister();  // harmless for a port that was never entered
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(RegistrationTest, SecondAdapterWithTheSameNumberIsRefused)
{
    adaptersim::SimAdapter &first = Registered(7);
    // Written after the first adapter has registered, so that only the second attempt could apply
    // it. LACPPortp[7] staying null then shows that the refusal comes before the file is used.
    WriteConfig({StaticMaster(7)});
    adaptersim::SimAdapter &second = net_.AddAdapter(adaptersim::AddressForPort(7));
    added_.push_back(&second);
    uint64_t outstanding = ntsim::Stats().outstanding;
    ntsim::ClearDebug();

    EXPECT_EQ(second.Register(), STATUS_OBJECT_NAME_COLLISION);

    EXPECT_EQ(ntsim::DebugText(),
              "LacpRegister : Port 0x7 is already registered, adapter not registered\n");
    ExpectUntouched(second, 0);
    EXPECT_EQ(AdapterArray[7], first.get());
    EXPECT_EQ(AdapterCount, 1u);
    EXPECT_EQ(LACPPortp[7], nullptr);  // the file was not applied for it
    EXPECT_EQ(ntsim::Stats().outstanding, outstanding);
    second.Unregister();  // not the registered one: nothing happens
    EXPECT_EQ(AdapterArray[7], first.get());
    EXPECT_EQ(first.record.pRxQueue != nullptr, true);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(RegistrationTest, FirstRegistrationCreatesGlobalLockAndLaterOnesReuseIt)
{
    ASSERT_EQ(GlobalLock, nullptr);
    Registered(1);
    ZAN_LOCK created = GlobalLock;
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(ntsim::Stats().outstanding, 2u);  // GlobalLock and the ring

    Registered(2);
    EXPECT_EQ(GlobalLock, created);
    // Only port 2's ring is added. A second lock would make it 4.
    EXPECT_EQ(ntsim::Stats().outstanding, 3u);
    ExpectCleanAfterUnregisteringAll();
    EXPECT_EQ(GlobalLock, created);  // driver unload frees it
}

TEST_F(RegistrationTest, WithoutConfigurationFileThePortStaysUnconfigured)
{
    RemoveConfig();
    adaptersim::SimAdapter &adapter = Add(3);
    // A failure status does not always mean that the adapter was refused: here it is entered in
    // AdapterArray and only its configuration is missing, so it still has to be unregistered.
    EXPECT_EQ(adapter.Register(), STATUS_NO_SUCH_FILE);
    EXPECT_EQ(AdapterArray[3], adapter.get());
    EXPECT_EQ(LACPPortp[3], nullptr);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(RegistrationTest, UnregisteringAnUnconfiguredPortFreesItsRingAndSlotOnly)
{
    adaptersim::SimAdapter &other = Registered(1);
    adaptersim::SimAdapter &adapter = Registered(2);
    net_.ClearCalls();

    adapter.Unregister();

    EXPECT_EQ(AdapterArray[2], nullptr);
    EXPECT_EQ(AdapterCount, 1u);
    EXPECT_EQ(adapter.record.pRxQueue, nullptr);
    EXPECT_EQ(AdapterArray[1], other.get());
    EXPECT_TRUE(net_.Calls().empty());
    EXPECT_EQ(ntsim::Stats().outstanding, 2u);  // GlobalLock and port 1's ring
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(RegistrationTest, UnregisteringAMemberReleasesItsClassesAndItsMarker)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1)});
    Registered(1);
    adaptersim::SimAdapter &member = Registered(2);
    Registered(3);
    PlacpAggr aggr = AggrOf(1);
    ASSERT_EQ(Members(aggr), (std::vector<USHORT>{1, 2, 3, 0, 0, 0, 0, 0}));
    // The member runs LACP and has a marker outstanding for class 12.
    member.record.LacpMode = LACP_MODE_LACP_AGGREGATE;
    PlacpPort port = LACPPortp[2];
    PortLockAcquire(port);
    ASSERT_EQ(SendMarker(2, 12), 0);
    PortLockRelease(port);
    // A plain entry is the port that carries the class, and MAC_CLASS_HELD plus a port is a class
    // held while that port's marker is outstanding. Classes 4, 9 and 12 belong to port 2, while 20
    // to 22 belong to ports 3 and 1 and must survive.
    aggr->MacClassMap[4] = 2;
    aggr->MacClassMap[9] = 2;
    aggr->MacClassMap[12] = MAC_CLASS_HELD + 2;
    aggr->MacClassMap[20] = 3;
    aggr->MacClassMap[21] = MAC_CLASS_HELD + 3;
    aggr->MacClassMap[22] = 1;
    // The marker frame is given back but no response arrives, so the marker's timer is still
    // queued when the count is taken.
    member.CompletePendingFrames();
    uint64_t queued = ntsim::Stats().timers_queued;

    member.Unregister();

    EXPECT_EQ(aggr->MacClassMap[4], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(aggr->MacClassMap[9], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(aggr->MacClassMap[12], MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(aggr->MacClassMap[20], 3);
    EXPECT_EQ(aggr->MacClassMap[21], MAC_CLASS_HELD + 3);
    EXPECT_EQ(aggr->MacClassMap[22], 1);
    // The slot is emptied in place and port 3 does not move up, while MemberCount drops from 3 to
    // 2.
    EXPECT_EQ(Members(aggr), (std::vector<USHORT>{1, 0, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(aggr->MemberCount, 2);
    EXPECT_EQ(LACPPortp[2], nullptr);
    EXPECT_EQ(AdapterArray[2], nullptr);
    EXPECT_EQ(AdapterCount, 2u);
    EXPECT_EQ(member.record.LacpMode, 0);
    EXPECT_EQ(ntsim::Stats().timers_queued, queued - 1);  // the marker timer
    EXPECT_EQ(Adapter(3).record.LacpMode, 1);
    // Lets time pass after the member has gone, to show that nothing left of its marker releases
    // the class held for port 3.
    ntsim::AdvanceSeconds(2);
    EXPECT_EQ(aggr->MacClassMap[21], MAC_CLASS_HELD + 3);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(RegistrationTest, UnregisteringAMasterDissolvesItsAggregation)
{
    WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1), StaticMaster(5)});
    adaptersim::SimAdapter &master = Registered(1);
    // Must be set before ports 2 and 3 register, because a member takes over the master's current
    // address when it joins. Set later, it would leave them nothing to restore.
    const UCHAR os_address[6] = {0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0x01};
    std::memcpy(master.record.CurrentAddress, os_address, 6);
    Registered(2);
    Registered(3);
    Registered(5);
    PlacpAggr other = AggrOf(5);
    ASSERT_EQ(AggregatorTable(), (std::vector<PlacpAggr>{AggrOf(1), other}));
    ASSERT_EQ(Mac(Adapter(2).record.CurrentAddress), Mac(os_address));
    net_.ClearCalls();

    master.Unregister();

    EXPECT_EQ(AdapterArray[1], nullptr);
    EXPECT_EQ(LACPPortp[1], nullptr);
    // Four ports were registered and only the master leaves. Its members lose their port records
    // but keep their adapter slots.
    EXPECT_EQ(AdapterCount, 3u);
    EXPECT_EQ(AggregatorTable(), std::vector<PlacpAggr>{other});
    for (uint16_t port : {2, 3}) {
        adaptersim::SimAdapter &member = Adapter(port);
        EXPECT_EQ(AdapterArray[port], member.get()) << port;  // stays registered
        EXPECT_EQ(LACPPortp[port], nullptr) << port;
        EXPECT_EQ(member.record.LacpMode, 0) << port;
        EXPECT_EQ(member.record.pAggregatorAdapter, member.get()) << port;
        // Exactly one address change per member is expected, from the master's address back to its
        // own permanent one.
        auto calls = net_.Calls(CallKind::SetMacAddress, port);
        ASSERT_EQ(calls.size(), 1u) << port;
        EXPECT_EQ(Mac(calls[0].address), Mac(member.record.PermanentAddress));
        EXPECT_EQ(Mac(member.record.CurrentAddress), Mac(member.record.PermanentAddress));
    }
    // The other aggregation's rebalancing runs on; the dissolved one's is gone.
    EXPECT_EQ(ntsim::Stats().timers_queued, 1u);
    ExpectCleanAfterUnregisteringAll();
}

// Every failure of the registration path, from the first allocation on.
struct RegistrationFailureCase {
    const char *name;
    uint64_t failing_allocation;
    NTSTATUS status;
    bool entered;
    const char *message;
};
void PrintTo(const RegistrationFailureCase &c, std::ostream *os) { *os << c.name; }

class RegistrationFailureTest : public EngineTest,
                                public ::testing::WithParamInterface<RegistrationFailureCase> {};

// The file configures port 4 as a master, yet no case may end with a port record. The cases differ
// in whether the adapter itself is entered, which c.entered tells.
TEST_P(RegistrationFailureTest, IsReportedAndLeavesNothingBehind)
{
    const RegistrationFailureCase &c = GetParam();
    WriteConfig({StaticMaster(4)});
    adaptersim::SimAdapter &adapter = Add(4);
    ntsim::ClearDebug();
    // The count starts here, so nothing that allocates may be put between this line and Register.
    ntsim::FailNthAllocation(c.failing_allocation);

    EXPECT_EQ(adapter.Register(), c.status);

    EXPECT_TRUE(ntsim::DebugContains(c.message)) << ntsim::DebugText();
    EXPECT_EQ(AdapterArray[4] != nullptr, c.entered);
    EXPECT_EQ(AdapterCount, c.entered ? 1u : 0u);
    EXPECT_EQ(LACPPortp[4], nullptr);
    if (!c.entered) ExpectUntouched(adapter, 0);
    ntsim::ClearFaultInjection();
    ExpectCleanAfterUnregisteringAll();
}

// The numbers follow the allocation order of a first registration: ring, GlobalLock, start record.
// With GlobalLock already present the later ones would move up by one. Failing the third still
// returns success with the adapter entered, and only the configuration is not applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFailureTest,
    ::testing::Values(
        RegistrationFailureCase{"Ring", 1, STATUS_INSUFFICIENT_RESOURCES, false,
                                "LacpRegister : Allocation of receive queue failed, port 0x4 not "
                                "registered\n"},
        RegistrationFailureCase{"GlobalLock", 2, STATUS_INSUFFICIENT_RESOURCES, false,
                                "LacpRegister : Not able to create GlobalLock, port 0x4 not "
                                "registered\n"},
        RegistrationFailureCase{"StartRecord", 3, STATUS_SUCCESS, true,
                                "Entering ZANLacpStart: port 4\n"}),
    [](const ::testing::TestParamInfo<RegistrationFailureCase> &info) { return info.param.name; });

TEST_F(RegistrationTest, FailedGlobalLockIsCreatedByTheNextRegistration)
{
    adaptersim::SimAdapter &adapter = Add(4);
    // The ring is the first allocation and GlobalLock the second, so this attempt gets its ring
    // and then fails on the lock.
    ntsim::FailNthAllocation(2);
    ASSERT_EQ(adapter.Register(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(GlobalLock, nullptr);
    ntsim::ClearFaultInjection();

    // The same adapter can try again because the failed attempt left no entry; a slot still taken
    // would be refused as a collision.
    EXPECT_EQ(adapter.Register(), STATUS_SUCCESS);
    EXPECT_NE(GlobalLock, nullptr);
    EXPECT_EQ(AdapterArray[4], adapter.get());
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace enginetest
