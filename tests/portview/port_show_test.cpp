// SPDX-License-Identifier: Apache-2.0
// `tarnctl show` of one port, as text and as JSON: the same fields, state
// words decoded, ages from the record's ticks.
#include <gtest/gtest.h>

#include "port_show.h"
#include "records.h"

namespace portviewtest {
namespace {

// Comparing the complete output pins line order, padding and line breaks as well as values. Ages
// are tick differences divided by the tick rate: a state changed at second 900 and read at second
// 1000 shows 100 s. State 0x3b is 0x01, 0x02, 0x08, 0x10 and 0x20 added up, and its words follow
// in rising bit order.
TEST(PortShowTest, TextOfADistributingMember)
{
    EXPECT_EQ(tarn::view::FormatShow(Distributing(4)),
              "port 4: lacp, member, link up 1000 Mb/s full duplex\n"
              "  distributing\n"
              "  actor    system 0x8000,02-54-41-52-4e-02  key 51  port 0x0004,4  state 0x3b "
              "activity,timeout,synchronization,collecting,distributing\n"
              "  partner  system 0x8000,02-50-52-54-4e-00  key 33  port 0x0080,2  state 0x3d "
              "activity,aggregation,synchronization,collecting,distributing\n"
              "  receive  CURRENT, 100 s ago; last heard 1 s ago; current_while running\n"
              "  mux      DISTRIBUTING, 100 s ago\n"
              "  periodic SLOW_PERIODIC, 100 s ago\n"
              "  selected selected, 100 s ago; attached yes, ready yes, ntt no\n"
              "  churn    actor settled, 100 s ago; partner settled, 100 s ago\n"
              "  aggregator 3  key 51  partner 0x8000,02-50-52-54-4e-00 key 33  members 3,4,5\n"
              "  lacpdus  sent 1200, received 1190, deferred 0\n"
              "  markers  sent 2, received 0; responses sent 0, received 2\n"
              "  dropped  malformed 0, queue full 0; link changes 1\n");
}

TEST(PortShowTest, ReasonLineAndDefaultedPartner)
{
    PORT_DIAGNOSTICS d = Distributing(5);
    // Activity, timeout and defaulted add up to 0x01 + 0x02 + 0x40 = 0x43, the value expected at
    // the end of this test.
    d.Actor.State = STATE_ACTIVITY | STATE_TIMEOUT | STATE_DEFAULTED;
    d.PartnerDefaulted = 1;
    d.RxState = RX_DEFAULTED;
    // 93 s are 9300 ticks, so the last LACPDU sits at tick 90700 while Now is 100000.
    d.LastHeardTick = d.Now - 93 * kTicksPerSecond;
    std::string text = tarn::view::FormatShow(d);
    // The line breaks on both sides of the pattern prove that the reason has a line of its own
    // with nothing after it.
    EXPECT_NE(text.find("\n  not distributing: partner defaulted: no LACPDU for 93 s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(defaulted: the administrator's partner values)"), std::string::npos) << text;
    EXPECT_NE(text.find("state 0x43 activity,timeout,defaulted\n"), std::string::npos) << text;
}

TEST(PortShowTest, JsonCarriesTheSameFields)
{
    PORT_DIAGNOSTICS d = Distributing(4);
    // The complement is computed as an int, so the cast narrows it back to one byte. The state
    // drops from 0x3b to 0x1b.
    d.Actor.State &= static_cast<UCHAR>(~STATE_DISTRIBUTING);
    d.MuxState = MUX_WAITING;
    d.WaitWhileRunning = 1;
    // With 18 s gone the reason must say 42 s left, which makes the whole wait 60 s.
    d.WaitWhileStartTick = d.Now - 18 * kTicksPerSecond;
    nlohmann::ordered_json j = tarn::view::ShowToJson(d);
    // On a non-const JSON object, operator[] inserts null for an absent key, so a field that went
    // missing fails its comparison here instead of throwing.
    EXPECT_EQ(j["port"], 4);
    EXPECT_EQ(j["mode"], "lacp");
    EXPECT_EQ(j["distributing"], false);
    EXPECT_EQ(j["reason"], "waiting: wait_while 42 s left");
    EXPECT_EQ(j["actor"]["state_words"], "activity,timeout,synchronization,collecting");
    EXPECT_EQ(j["partner"]["key"], 33);
    EXPECT_EQ(j["partner"]["defaulted"], false);
    EXPECT_EQ(j["link"]["up"], true);
    EXPECT_EQ(j["link"]["speed"], 1000);
    EXPECT_EQ(j["receive"]["state"], "CURRENT");
    EXPECT_EQ(j["mux"]["state"], "WAITING");
    EXPECT_EQ(j["mux"]["wait_while_running"], true);
    EXPECT_EQ(j["selected"]["state"], "selected");
    EXPECT_EQ(j["churn"]["actor"]["state"], "settled");
    EXPECT_EQ(j["aggregator"]["members"], nlohmann::ordered_json::array({3, 4, 5}));
    EXPECT_EQ(j["aggregator"]["partner_key"], 33);
    EXPECT_EQ(j["counters"]["lacpdus_sent"], 1200);
    EXPECT_EQ(j["counters"]["link_changes"], 1);
    // The counters started at second 100 and the record was read at second 1000, hence 900.
    EXPECT_EQ(j["counters"]["since_s"], 900);
}

}  // namespace
}  // namespace portviewtest
