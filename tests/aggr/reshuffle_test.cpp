// SPDX-License-Identifier: Apache-2.0
// Load rebalancing every 15 seconds: which class moves off the busiest port,
// how it moves in static and LACP aggregations, and the timer's own life.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "marker_fixture.h"

namespace datapathtest {
namespace {

using aggrtest::Member;

// Checks the rebalancing run by advancing simulated time to its 15-second expiry. Arrange builds
// the aggregation, sets port and class loads, arms the timer and clears the debug text; a test
// then moves the clock and compares the printed lines, the class map, the load bases and the timer
// handle. In static aggregations the class goes straight to its new port. With LACP its map entry
// becomes MAC_CLASS_HELD plus the old port until the marker is answered or times out, and then
// turns unassigned. The last test calls GetMACtoShift directly.
constexpr USHORT Held(uint16_t port) { return static_cast<USHORT>(MAC_CLASS_HELD + port); }
constexpr const char *kNoMemory = "ZANMalloc : Not able to allocate memory ";
// Not zero, so that a run which used the raw class load instead of the difference from the base
// would choose wrongly.
constexpr ULONG kClassBase = 1000;  // MacClassLoadBase of every class before a run

struct ClassLoad {
    USHORT port;
    // Load since the last run: 140 is stored as a MacClassLoad of 1140 over a base of 1000.
    ULONG delta;
};

class ReshuffleTest : public DatapathTest {
protected:
    void Arrange(uint16_t master, const std::vector<Member> &members,
               const std::map<int, ClassLoad> &classes)
    {
        Build(master, members);
        for (int c = 0; c < MAC_CLASSES; ++c) {
            aggr_->MacClassLoadBase[c] = kClassBase;
            // Class 7, for instance, gets a delta of 7. With no port in the map, such classes must
            // not be candidates however well their load fits.
            aggr_->MacClassLoad[0][c] = kClassBase + static_cast<ULONG>(c);  // small deltas, no port
        }
        for (auto [c, load] : classes) {
            aggr_->MacClassMap[c] = load.port;
            aggr_->MacClassLoad[0][c] = kClassBase + load.delta;
        }
        classes_ = classes;
        ArmReshuffle();
        // Comes last, so that the text a test compares starts with the run itself.
        ntsim::ClearDebug();
    }

    // Lines follow the order of the pairs and print in hex: {1, 100} gives "Load on Port 0x1 =
    // 0x64". The tests compare the whole text, so the order matters.
    std::string LoadLines(const std::vector<std::pair<int, ULONG>> &loads)
    {
        std::string out;
        char line[64];
        for (auto [port, load] : loads) {
            snprintf(line, sizeof line, "Load on Port 0x%x = 0x%x\n", port, load);
            out += line;
        }
        return out;
    }

    // After a run each base equals the current load, so the next run measures only the new
    // interval. ASSERT stops at the first class that differs.
    void ExpectClassLoadBasesCopied()
    {
        for (int c = 0; c < MAC_CLASSES; ++c)
            ASSERT_EQ(aggr_->MacClassLoadBase[c], AggrClassLoad(aggr_, c)) << "class " << c;
    }

    // The handle must be a new one, and a queue of exactly one timer rules out a second timer left
    // beside it.
    void ExpectRearmed(ZAN_TIMER previous)
    {
        EXPECT_NE(aggr_->hReshuffleTimer, nullptr);
        EXPECT_NE(aggr_->hReshuffleTimer, previous);
        EXPECT_EQ(ntsim::Stats().timers_queued, 1u);
    }

    std::map<int, ClassLoad> classes_;
};

// Static aggregations: the loads of the members, their classes, and the
// class that moves (or none).
struct StaticCase {
    const char *name;
    std::vector<Member> members;           // master is the first
    std::map<int, ClassLoad> classes;
    int moved_class;                       // -1: nothing moves
    // Read only when a class moves, so rows with -1 leave them out.
    uint16_t from = 0, to = 0;
};

void PrintTo(const StaticCase &c, std::ostream *os) { *os << c.name; }

// In the first row the average is 50 + 200 = 250 and half of it, 125, is the limit for the excess.
// Class 10 misses the 150 by 100, class 11 by 10 and class 12 by 140; class 13 is on the other
// port. The last row divides by its two active ports, 50 + 50 + 45 = 145, and 100 - 145 taken as
// unsigned would look like a huge excess.
const StaticCase kStaticCases[] = {
    // avg 250, 400 - 250 = 150 > 125: the class nearest 150 moves.
    {"ClassNearestTheExcessMoves",
     {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}},
     {{10, {2, 250}}, {11, {2, 140}}, {12, {2, 10}}, {13, {1, 100}}},
     11, 2, 1},
    // avg 200, 300 - 200 = 100 is not above 100.
    {"ExcessOfHalfTheAverageIsNoOverload",
     {{.port = 1, .counter = 100}, {.port = 2, .counter = 300}},
     {{10, {2, 100}}, {11, {2, 200}}},
     -1},
    // The only class carries the whole load: not below three quarters of it.
    {"ClassCarryingTheWholeLoadStays",
     {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}},
     {{20, {2, 400}}},
     -1},
    // 140 and 160 are equally near 150: the lower class number wins.
    {"TieGoesToTheLowerClass",
     {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}},
     {{25, {2, 160}}, {40, {2, 140}}},
     25, 2, 1},
    // Per-port integer average 33 + 33 + 233 = 299; target 401; of two
    // equally light ports the first in slot order receives.
    {"AverageIsSummedPerPortAndFirstLightestReceives",
     {{.port = 3, .counter = 100}, {.port = 1, .counter = 100}, {.port = 2, .counter = 700}},
     {{30, {2, 400}}, {31, {2, 300}}},
     30, 2, 3},
    // An inactive port counts in the average (145) but not in a: the
    // busiest active port (100) is below it, so it is not overloaded.
    {"BusiestBelowAverageMovesNothing",
     {{.port = 1, .counter = 100}, {.port = 2, .link_up = false, .counter = 100}, {.port = 3, .counter = 90}},
     {{5, {1, 60}}},
     -1},
};

class StaticReshuffleTest : public ReshuffleTest, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticReshuffleTest, MovesAtMostOneClassToTheLeastLoadedPort)
{
    const StaticCase &c = GetParam();
    Arrange(c.members[0].port, c.members, c.classes);
    ZAN_TIMER first = aggr_->hReshuffleTimer;

    // Stopping one second short shows that the run comes at 15 seconds and not earlier.
    ntsim::AdvanceSeconds(14);
    EXPECT_EQ(ntsim::DebugText(), "") << "not before 15 s";
    ntsim::AdvanceSeconds(1);

    std::vector<std::pair<int, ULONG>> loads;
    // Inactive members are listed too, since their loads are printed like the others.
    for (const Member &m : c.members) loads.push_back({m.port, m.counter - m.base});
    std::string expected = LoadLines(loads);
    if (c.moved_class >= 0) {
        char line[96];
        snprintf(line, sizeof line, "Shifting  MAC class 0x%x from Port 0x%x to 0x%x\n", c.moved_class,
                 c.from, c.to);
        expected += line;
    }
    EXPECT_EQ(ntsim::DebugText(), expected);

    for (auto [mac_class, load] : c.classes) {
        // Every other class must keep its port, which also catches a run that moves a second one.
        USHORT want = mac_class == c.moved_class ? c.to : load.port;
        EXPECT_EQ(aggr_->MacClassMap[mac_class], want) << "class " << mac_class;
    }
    // The base catches up with the counter on every member, the inactive one included, so the next
    // run starts from zero load.
    for (const Member &m : c.members)
        EXPECT_EQ(PortRecord(m.port)->LoadBase, m.counter) << "port " << m.port;
    ExpectClassLoadBasesCopied();
    ExpectRearmed(first);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaticReshuffleTest, ::testing::ValuesIn(kStaticCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReshuffleTest, WithoutActivePortOnlyLoadsArePrintedAndClassBasesCopied)
{
    // Two ways of not being active: port 1 is not distributing and port 2 has no link. The printed
    // loads are 100 - 5 = 95 and 400 - 7 = 393.
    Arrange(1,
          {{.port = 1, .distributing = false, .counter = 100, .base = 5},
           {.port = 2, .link_up = false, .counter = 400, .base = 7}},
          {{10, {2, 140}}});
    ZAN_TIMER first = aggr_->hReshuffleTimer;

    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(ntsim::DebugText(), LoadLines({{1, 95}, {2, 393}}));
    EXPECT_EQ(aggr_->MacClassMap[10], 2);
    // Unlike the class bases, the port bases stay put here, which is why the second run prints the
    // same loads again.
    EXPECT_EQ(PortRecord(1)->LoadBase, 5u);
    EXPECT_EQ(PortRecord(2)->LoadBase, 7u);
    ExpectClassLoadBasesCopied();
    ExpectRearmed(first);

    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(ntsim::DebugText(), LoadLines({{1, 95}, {2, 393}})) << "and runs again 15 s later";
}

TEST_F(ReshuffleTest, WrappedCounterCountsFromZero)
{
    // The base lies above the counter. The load must come out as the counter itself, 400, and not
    // as the 32-bit difference, which would be 656.
    Arrange(1, {{.port = 1, .counter = 100}, {.port = 2, .counter = 400, .base = 0xFFFFFF00}},
          {{11, {2, 140}}});
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(ntsim::DebugText(),
              LoadLines({{1, 100}, {2, 400}}) + "Shifting  MAC class 0xb from Port 0x2 to 0x1\n");
}

TEST_F(ReshuffleTest, FailedRearmIsReportedAndRebalancingStops)
{
    Arrange(1, {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}}, {{11, {2, 140}}});
    // Set after Arrange, so that the failure falls in the run and not in the set-up.
    ntsim::FailNthAllocation(1);  // the run allocates only for the next timer
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(ntsim::DebugText(), LoadLines({{1, 100}, {2, 400}}) +
                                      "Shifting  MAC class 0xb from Port 0x2 to 0x1\n" + kNoMemory +
                                      "!AggrReshuffle : Couldn't Start Reshuffle Timer\n");
    EXPECT_EQ(aggr_->hReshuffleTimer, nullptr);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    ntsim::ClearDebug();
    // Two further intervals pass in silence: with no timer queued nothing starts the run again.
    ntsim::AdvanceSeconds(30);
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(ReshuffleTest, RunWhoseTimerWasStoppedMeanwhileDoesNotRearm)
{
    Arrange(1, {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}}, {{11, {2, 140}}});
    // An owner stopping the timer as it expires: it takes the handle out of
    // the slot, the run goes ahead, and the owner's cancel comes after it.
    ZAN_TIMER taken = aggr_->hReshuffleTimer;
    // The empty slot is what tells the run that its timer was stopped; a handle stored there now
    // would outlive the owner's cancel.
    aggr_->hReshuffleTimer = nullptr;
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(aggr_->hReshuffleTimer, nullptr);
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    // Needs the saved handle, because the slot no longer holds it.
    ZANUntimeout(taken, aggr_);
}

class LacpReshuffleTest : public ReshuffleTest {
protected:
    void SetUp() override
    {
        ReshuffleTest::SetUp();
        // Same port loads as the first static case, so class 11 is again the nearest to the excess
        // of 150 and only the way it moves differs.
        Arrange(1, {{.port = 1, .counter = 100}, {.port = 2, .counter = 400}},
              {{10, {2, 250}}, {11, {2, 140}}});
        MakeLacp(1);
        MakeLacp(2);
    }
};

TEST_F(LacpReshuffleTest, MovedClassIsHeldBehindAMarkerUntilItTimesOut)
{
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(ntsim::DebugText(), LoadLines({{1, 100}, {2, 400}})) << "no Shifting line";
    EXPECT_EQ(aggr_->MacClassMap[11], Held(2));
    EXPECT_EQ(aggr_->MacClassMap[10], 2);

    std::vector<std::vector<uint8_t>> sent = SentFrames(2);
    ASSERT_EQ(sent.size(), 1u);
    // The marker PDU starts after the 14-byte Ethernet header: subtype 2 for the marker protocol,
    // version 1, then TLV type 1 for marker information.
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 14, sent[0].begin() + 17),
              (std::vector<uint8_t>{2, 1, 1}));
    // Requester port, in network byte order: the port the class is leaving.
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 18, sent[0].begin() + 20),
              (std::vector<uint8_t>{0, 2}));
    // The transaction ID carries the class number, 11.
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 26, sent[0].begin() + 30),
              (std::vector<uint8_t>{0, 0, 0, 11}));
    EXPECT_TRUE(SentFrames(1).empty());

    // The hold lasts through 900 ms and ends at 1000 ms, counted from the run that sent the
    // marker.
    ntsim::AdvanceMs(900);
    EXPECT_EQ(aggr_->MacClassMap[11], Held(2));
    ntsim::AdvanceMs(100);
    EXPECT_EQ(aggr_->MacClassMap[11], MAC_CLASS_UNASSIGNED);
}

TEST_F(LacpReshuffleTest, MovedClassIsReleasedByTheResponse)
{
    ntsim::AdvanceSeconds(15);
    // Answers with the same class number, 11, that the marker carried. No time passes after the
    // run, so the release cannot come from the time-out.
    std::vector<uint8_t> response = MarkerFrame(2, 2, {0, 0, 0, 0, 0, 0}, 11);
    RX_DESCRIPTOR descriptor = Descriptor(response);
    MarkerResponseHandler(PortRecord(2), &descriptor);
    EXPECT_EQ(aggr_->MacClassMap[11], MAC_CLASS_UNASSIGNED);
}

TEST_F(LacpReshuffleTest, ClassIsUnassignedWhenTheMarkerCannotStart)
{
    ntsim::FailNthAllocation(1);  // the marker record
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(ntsim::DebugText(), LoadLines({{1, 100}, {2, 400}}) + kNoMemory +
                                      "!sendMarker : Allocation of MarkerId structure failed");
    // The class is neither left held nor given back to port 2; a held entry would have no marker
    // to release it.
    EXPECT_EQ(aggr_->MacClassMap[11], MAC_CLASS_UNASSIGNED);
    EXPECT_TRUE(SentFrames(2).empty());
    // Only the first allocation fails, so the later one for the next timer succeeds and
    // rebalancing goes on.
    EXPECT_NE(aggr_->hReshuffleTimer, nullptr);
}

TEST(GetMACtoShiftTest, NoClassOnThePortAnswersMinusOne)
{
    static lacpAggr aggr{};
    // A zeroed map would hold 0 in every entry, so each is set to the value that means no port.
    for (USHORT &entry : aggr.MacClassMap) entry = MAC_CLASS_UNASSIGNED;
    aggr.MacClassMap[4] = 3;
    // The 16-bit form of -1. Class 4 belongs to port 3, so port 2 has nothing to offer.
    EXPECT_EQ(GetMACtoShift(&aggr, 2, 10), 0xFFFF);
    EXPECT_EQ(GetMACtoShift(&aggr, 3, 10), 4);
    aggr.MacClassMap[4] = Held(2);
    EXPECT_EQ(GetMACtoShift(&aggr, 2, 10), 0xFFFF) << "a class held for the port is not on it";
}

}  // namespace
}  // namespace datapathtest
