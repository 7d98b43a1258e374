// SPDX-License-Identifier: Apache-2.0
// Distribution of packet arrays over an aggregation's member ports: runs,
// held classes, short accepts, class assignment and the load counters.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aggr_fixture.h"
#include "tarn_internal.h"

namespace aggrtest {
namespace {

using adaptersim::CallKind;
using adaptersim::PacketArray;

// Sends arrays of packets, given by their class numbers, through the master and checks how they
// are split over the member ports. Neighbouring packets whose classes map to the same port form
// one run and go out in one SendPackets call. The class map, the accept limits and the port loads
// are set after Build and before Send. Afterwards the recorded calls, the frames on each wire, the
// status, the debug text and the class loads are compared. Separate suites cover the choice of
// port for an unassigned class and the calls that must send nothing.
constexpr UCHAR kFlag = 0x5C;
// Held(0) equals MAC_CLASS_HELD itself, so that value also counts as held, though it names no
// member port.
constexpr USHORT Held(uint16_t port) { return static_cast<USHORT>(MAC_CLASS_HELD + port); }

// One SendPackets call as a port saw it; first is the index in the whole array of the run's first
// packet. {3, 1, 1} is one packet, the second of the array, handed to port 3.
struct Call {
    uint16_t port;
    uint16_t count;
    uint16_t first;
};

// Needed to compare whole vectors of calls, which makes their order part of the check.
bool operator==(const Call &a, const Call &b)
{
    return a.port == b.port && a.count == b.count && a.first == b.first;
}

void PrintTo(const Call &call, std::ostream *os)
{
    *os << "(port " << call.port << ", count " << call.count << ", first " << call.first << ")";
}

// Master port 1 with members 2 and 3, all up, distributing, unloaded.
const std::vector<Member> kThreePorts = {{.port = 1}, {.port = 2}, {.port = 3}};

// The cases use designated initialisers, which C++ requires in declaration order. Moving a field
// here means moving it in the cases too.
struct DistributionCase {
    const char *name;
    std::vector<uint8_t> classes;
    std::map<uint8_t, USHORT> map;             // entries before the call; others unassigned
    std::map<uint16_t, int> accept_limits = {}; // port -> packets its SendPackets accepts
    std::vector<Call> calls;
    // Packets accepted over all runs, which can be fewer than the calls offered: {5, 5} on a port
    // with a limit of 1 offers two and returns 1.
    USHORT returned;
    bool failed = false;                        // status -1
    std::string debug = "";                     // the whole debug output of the call
    std::map<uint8_t, ULONG> load_growth = {};  // MacClassLoad growth; other classes stay
    // Only the classes listed are checked, unlike load_growth, where an unlisted class must not
    // have changed.
    std::map<uint8_t, USHORT> map_after = {};   // entries expected afterwards
    std::vector<Member> members = kThreePorts;
};

// The whole accepted count is expected on one class, the last class of the run at which the call
// ends: {7, 7, 9, 9} on one port adds 4 to class 9 and nothing to class 7. If that run is held or
// has no usable port, its class still gets the packets sent before it, as when class 9 gets 3
// after three packets of class 5. The debug text depends on where the held run lies: "Waiting For
// Marker Response PDUs" if it is the last, "Cannot send packets" if another follows.
const DistributionCase kDistributionCases[] = {
    {.name = "OnePacketToOwnPort",
     .classes = {7},
     .map = {{7, 1}},
     .calls = {{1, 1, 0}},
     .returned = 1,
     .load_growth = {{7, 1}}},
    {.name = "RunGrowsAcrossClassesSharingAPort",
     .classes = {7, 7, 9, 9},
     .map = {{7, 2}, {9, 2}},
     .calls = {{2, 4, 0}},
     .returned = 4,
     .load_growth = {{9, 4}}},
    {.name = "ClassesOnDifferentPorts",
     .classes = {7, 9},
     .map = {{7, 2}, {9, 3}},
     .calls = {{2, 1, 0}, {3, 1, 1}},
     .returned = 2,
     .load_growth = {{9, 2}}},
    {.name = "BackToAnEarlierPortKeepsOrder",
     .classes = {5, 7, 5},
     .map = {{5, 2}, {7, 3}},
     .calls = {{2, 1, 0}, {3, 1, 1}, {2, 1, 2}},
     .returned = 3,
     .load_growth = {{5, 3}}},
    {.name = "HeldClassInTheMiddleStopsTheCall",
     .classes = {5, 5, 5, 9, 6, 6},
     .map = {{5, 2}, {9, Held(3)}, {6, 3}},
     .calls = {{2, 3, 0}},
     .returned = 3,
     .debug = "!AggrSend : Cannot send packets\n",
     .load_growth = {{9, 3}}},
    {.name = "HeldClassInTheLastRun",
     .classes = {5, 5, 5, 9, 9, 9},
     .map = {{5, 2}, {9, Held(3)}},
     .calls = {{2, 3, 0}},
     .returned = 3,
     .debug = "!AggrSend : Waiting For Marker Response PDUs\n",
     .load_growth = {{9, 3}}},
    {.name = "HeldFirstClassSendsNothing",
     .classes = {9, 5},
     .map = {{9, Held(2)}, {5, 2}},
     .calls = {},
     .returned = 0,
     .debug = "!AggrSend : Cannot send packets\n"},
    {.name = "MapHeldOnPortZeroBlocksEverything",
     .classes = {4, 4},
     .map = {{4, MAC_CLASS_HELD}},
     .calls = {},
     .returned = 0,
     .debug = "!AggrSend : Waiting For Marker Response PDUs\n"},
    {.name = "ShortAcceptEndsTheCall",
     .classes = {5, 5, 7, 7},
     .map = {{5, 2}, {7, 3}},
     .accept_limits = {{2, 1}},
     .calls = {{2, 2, 0}},
     .returned = 1,
     .load_growth = {{5, 1}}},
    {.name = "ShortAcceptInTheLastRun",
     .classes = {5, 7, 7},
     .map = {{5, 2}, {7, 3}},
     .accept_limits = {{3, 1}},
     .calls = {{2, 1, 0}, {3, 2, 1}},
     .returned = 2,
     .load_growth = {{7, 2}}},
    {.name = "NothingAccepted",
     .classes = {5, 5},
     .map = {{5, 2}},
     .accept_limits = {{2, 0}},
     .calls = {{2, 2, 0}},
     .returned = 0},
    {.name = "UnassignedClassGetsAPortThenRunIsSent",
     .classes = {8, 8, 5},
     .map = {{5, 2}},
     .calls = {{1, 2, 0}, {2, 1, 2}},
     .returned = 3,
     .load_growth = {{5, 3}},
     .map_after = {{8, 1}}},
    {.name = "UnassignedLastClass",
     .classes = {5, 0x2A},
     .map = {{5, 1}},
     .calls = {{1, 1, 0}, {3, 1, 1}},
     .returned = 2,
     .load_growth = {{0x2A, 2}},
     .map_after = {{0x2A, 3}},
     .members = {{.port = 1, .counter = 30}, {.port = 2, .counter = 20}, {.port = 3, .counter = 10}}},
    // The map was read without a lock while port 7 was leaving: no usable port.
    {.name = "PortWithoutAdapterRecord",
     .classes = {5, 5, 6},
     .map = {{5, 2}, {6, 7}},
     .calls = {{2, 2, 0}},
     .returned = 2,
     .failed = true,
     .load_growth = {{6, 2}}},
    {.name = "NoActiveMemberForUnassignedClass",
     .classes = {5, 5, 7},
     .map = {{5, 2}},
     .calls = {{2, 2, 0}},
     .returned = 2,
     .failed = true,
     .debug = "!AggrSendPacket : All Ports Distributors Disabled\n",
     .load_growth = {{7, 2}},
     .map_after = {{7, MAC_CLASS_UNASSIGNED}},
     .members = {{.port = 1, .link_up = false},
                 {.port = 2, .distributing = false},
                 {.port = 3, .link_up = false, .distributing = false}}},
};

void PrintTo(const DistributionCase &c, std::ostream *os) { *os << c.name; }

class DistributionTest : public AggregationTest,
                         public ::testing::WithParamInterface<DistributionCase> {};

TEST_P(DistributionTest, SendsRunsAndCountsLoad)
{
    const DistributionCase &c = GetParam();
    Build(1, c.members);
    for (auto [mac_class, entry] : c.map) aggr_->MacClassMap[mac_class] = entry;
    for (auto [port, limit] : c.accept_limits) Adapter(port).accept_limit = limit;
    std::vector<ULONG> loads_before;
    for (ULONG mac_class = 0; mac_class < MAC_CLASSES; ++mac_class)
        loads_before.push_back(AggrClassLoad(aggr_, mac_class));
    PacketArray packets = PacketArray::WithClasses(c.classes);

    SendOutcome outcome = Send(1, packets, kFlag);

    EXPECT_EQ(outcome.returned, c.returned);
    EXPECT_EQ(outcome.status, c.failed ? kStatusFailed : kStatusUntouched);
    EXPECT_EQ(ntsim::DebugText(), c.debug);
    EXPECT_EQ(packets.Count(), c.classes.size()) << "packet count not restored";

    std::vector<Call> calls;
    for (const auto &call : net_.Calls(CallKind::SendPackets)) {
        calls.push_back({call.port, call.count, call.first});
        EXPECT_EQ(call.flag, kFlag) << "flag not passed through";
    }
    EXPECT_EQ(calls, c.calls);

    // Every accepted packet is on its port's wire, in array order.
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> expected_wire;
    for (const auto &call : net_.Calls(CallKind::SendPackets)) {
        for (uint16_t i = call.first; i < call.first + call.result; ++i) {
            expected_wire[call.port].push_back(packets.Frame(i));
        }
    }
    for (uint16_t port : ports_) {
        std::vector<std::vector<uint8_t>> carried;
        for (const auto &frame : Adapter(port).wire.Frames()) carried.push_back(frame.bytes);
        EXPECT_EQ(carried, expected_wire[port]) << "wire of port " << port;
    }

    for (int mac_class = 0; mac_class < MAC_CLASSES; ++mac_class) {
        auto growth = c.load_growth.find(static_cast<uint8_t>(mac_class));
        ULONG expected = growth == c.load_growth.end() ? 0 : growth->second;
        EXPECT_EQ(AggrClassLoad(aggr_, mac_class) - loads_before[mac_class], expected)
            << "MacClassLoad[" << mac_class << "]";
    }
    for (auto [mac_class, entry] : c.map_after) {
        EXPECT_EQ(aggr_->MacClassMap[mac_class], entry) << "MacClassMap[" << int{mac_class} << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DistributionTest, ::testing::ValuesIn(kDistributionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Which member an unassigned class goes to.  The master is port 1 in every
// case; the class is 0x2A.
struct ChoiceCase {
    const char *name;
    std::vector<Member> slots;
    std::optional<uint16_t> chosen;  // nullopt: no member can take it
};

// A member at this load is treated as if it could not take the class. With no other member the
// send fails just as it does with no active one, while a load one lower is accepted.
constexpr ULONG kMaxLoad = 0xFFFFFFFF;

// Load is the counter less the base: 100 - 90 = 10 beats 50 - 0 = 50, so port 1 wins although its
// counter is higher. When the counter is below its base, the counter alone is the load. 5 with a
// base of 10 counts as 5 and beats 10, where a plain unsigned difference would be huge and lose.
// Empty braces are free slots, and the master may sit in any slot, even the last of eight.
const ChoiceCase kChoiceCases[] = {
    {"LeastLoadedWins", {{.port = 1, .counter = 40}, {.port = 2, .counter = 10}}, 2},
    {"EqualLoadsGoToTheLowerSlot", {{.port = 3, .counter = 5}, {.port = 1, .counter = 5}}, 3},
    {"LoadIsCounterSinceLoadBase",
     {{.port = 1, .counter = 100, .base = 90}, {.port = 2, .counter = 50, .base = 0}},
     1},
    {"WrappedCounterCountsFromZero",
     {{.port = 1, .counter = 100, .base = 90}, {.port = 2, .counter = 5, .base = 10}},
     2},
    {"LinkDownMemberIsSkipped", {{.port = 1, .counter = 40}, {.port = 2, .link_up = false}}, 1},
    {"NonDistributingMemberIsSkipped",
     {{.port = 1, .counter = 40}, {.port = 2, .distributing = false}},
     1},
    {"FreeSlotsAreSkipped",
     {{}, {.port = 2, .counter = 40}, {}, {}, {}, {}, {}, {.port = 1, .counter = 10}},
     1},
    {"LoadOfAllOnesIsNeverChosen", {{.port = 1, .counter = kMaxLoad}}, std::nullopt},
    {"LoadJustBelowAllOnesIsChosen",
     {{.port = 1, .counter = kMaxLoad}, {.port = 2, .counter = kMaxLoad - 1}},
     2},
    {"NoActiveMember",
     {{.port = 1, .link_up = false}, {.port = 2, .distributing = false}},
     std::nullopt},
};

void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

class ChoiceTest : public AggregationTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceTest, UnassignedClassGoesToLeastLoadedActiveMember)
{
    const ChoiceCase &c = GetParam();
    Build(1, c.slots);
    PacketArray packets = PacketArray::WithClasses({0x2A});

    SendOutcome outcome = Send(1, packets);

    auto calls = net_.Calls(CallKind::SendPackets);
    if (c.chosen) {
        EXPECT_EQ(outcome.returned, 1);
        EXPECT_EQ(outcome.status, kStatusUntouched);
        EXPECT_EQ(ntsim::DebugText(), "");
        // Must stop the test here, since calls[0] is read next.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].port, *c.chosen);
        // The choice is stored in the map, so later packets of the class follow it without a new
        // comparison.
        EXPECT_EQ(aggr_->MacClassMap[0x2A], *c.chosen);
    } else {
        EXPECT_EQ(outcome.returned, 0);
        EXPECT_EQ(outcome.status, kStatusFailed);
        EXPECT_EQ(ntsim::DebugText(), "!AggrSendPacket : All Ports Distributors Disabled\n");
        EXPECT_TRUE(calls.empty());
        // The entry stays unassigned after a failure, so no unusable port is left recorded for the
        // class.
        EXPECT_EQ(aggr_->MacClassMap[0x2A], MAC_CLASS_UNASSIGNED);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Keeping a class on its port preserves packet order, so load matters only at the first
// assignment. Port 2 wins with 10 against 40 and keeps the class at 1000 against 40.
TEST_F(AggregationTest, AssignedClassStaysOnItsPortWhenThatPortBecomesBusiest)
{
    Build(1, {{.port = 1, .counter = 40}, {.port = 2, .counter = 10}});
    PacketArray first = PacketArray::WithClasses({0x2A});
    Send(1, first);
    ASSERT_EQ(aggr_->MacClassMap[0x2A], 2);

    Adapter(2).record.TxLoadCounter = 1000;
    PacketArray second = PacketArray::WithClasses({0x2A, 0x2A});
    SendOutcome outcome = Send(1, second);

    EXPECT_EQ(outcome.returned, 2);
    auto calls = net_.Calls(CallKind::SendPackets);
    // The records add up over both sends, so the second one is at index 1.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].port, 2);
    EXPECT_EQ(calls[1].count, 2);
    // The two packets sent raise the port's counter from 1000 to 1002.
    EXPECT_EQ(Adapter(2).record.TxLoadCounter, 1002u);
}

// Calls that send nothing at all.
struct RefusedCase {
    const char *name;
    uint16_t caller;
    std::vector<uint8_t> classes;
    ULONG status;
};

// An empty array is no error and leaves the status as it was. A caller that is not the master, or
// has no port record, gets the failed status.
const RefusedCase kRefusedCases[] = {
    {"MemberPortCalledDirectly", 2, {5, 5}, kStatusFailed},
    {"AdapterWithoutPortRecord", 9, {5}, kStatusFailed},
    {"EmptyArray", 1, {}, kStatusUntouched},
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedTest : public AggregationTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, SendsNothing)
{
    const RefusedCase &c = GetParam();
    Build(1, kThreePorts);
    for (USHORT &entry : aggr_->MacClassMap) entry = 2;
    AddUnconfigured(9);
    PacketArray packets = PacketArray::WithClasses(c.classes);

    SendOutcome outcome = Send(c.caller, packets);

    EXPECT_EQ(outcome.returned, 0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(net_.Calls().empty());
    EXPECT_EQ(ntsim::DebugText(), "");
    EXPECT_EQ(packets.Count(), c.classes.size());
    for (ULONG mac_class = 0; mac_class < MAC_CLASSES; ++mac_class)
        EXPECT_EQ(AggrClassLoad(aggr_, mac_class), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aggrtest
