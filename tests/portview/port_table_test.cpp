// SPDX-License-Identifier: Apache-2.0
// The port table every tool prints, pinned whole: an unconfigured port, a
// static master and member, LACP ports with a partner, defaulted and link
// down, and a port whose diagnostics record is missing.
#include <gtest/gtest.h>

#include "port_table_view.h"
#include "records.h"

namespace portviewtest {
namespace {

// The order of the push_back calls matters, because later lines address ports by index:
// diagnostics[0] is port 2, [1] to [3] are ports 3 to 5, [4] is port 6 and [5] is port 7.
TEST(PortTableTest, WholeTable)
{
    std::vector<PORT_DIAGNOSTICS> diagnostics;
    std::vector<PORT_CONFIG> records;

    PORT_DIAGNOSTICS unconfigured = Distributing(2);
    // Wiping the record also clears Configured, so ConfigOf returns little more than the port
    // number and the row shows mode "none" with dashes.
    std::memset(&unconfigured, 0, sizeof unconfigured);
    unconfigured.PortNumber = 2;
    unconfigured.LinkUp = 0;
    diagnostics.push_back(unconfigured);

    for (USHORT port : {3, 4, 5}) diagnostics.push_back(Distributing(port));
    // Index 3 is port 5. Its partner fields stay filled in, yet the row must print "defaulted"
    // instead of them. Activity and timeout still show as "active" and "short", while STATE
    // becomes "-" because sync, collecting and distributing are gone.
    diagnostics[3].PartnerDefaulted = 1;
    diagnostics[3].Actor.State = STATE_ACTIVITY | STATE_TIMEOUT | STATE_DEFAULTED;
    diagnostics[3].Selected = UNSELECTED;

    PORT_DIAGNOSTICS down = Distributing(6);
    down.LinkUp = 0;
    // ConfigOf takes the protocol from Mode, not from LacpEnabled, so both are changed to keep the
    // two records consistent.
    down.Mode = LACP_MODE_STATIC;
    down.LacpEnabled = 0;
    down.AggregatorPort = 1;
    down.AggregatorIdentifier = 6;
    down.Actor.Key = 0;
    down.Actor.State = 0;
    down.Selected = UNSELECTED;
    diagnostics.push_back(down);
    // The copy inherits aggregation 6, key 0 and the static mode from port 6, which makes port 7 a
    // member of that aggregation once AggregatorPort is cleared.
    PORT_DIAGNOSTICS member = down;
    member.PortNumber = 7;
    member.LinkUp = 1;
    member.AggregatorPort = 0;
    member.Actor.State = STATE_COLLECTING | STATE_DISTRIBUTING;
    diagnostics.push_back(member);

    // ConfigOf copies values, so this has to come after the last edit of the diagnostics.
    for (const PORT_DIAGNOSTICS &d : diagnostics) records.push_back(ConfigOf(d));
    // This is port 3's configuration under another number, which is why row 9 repeats master,
    // aggregation 3 and key 51. LINK and PARTNER come from diagnostics, so they show "?".
    PORT_CONFIG unseen = ConfigOf(diagnostics[1]);
    unseen.portnumber = 9;
    records.push_back(unseen);  // read between two requests: no diagnostics yet

    std::string text;
    for (const std::string &line : tarn::view::FormatPortTable(records, diagnostics)) text += line + "\n";
    EXPECT_EQ(text,
              "PORT  LINK  MODE    ROLE    AGG  KEY  ACTIVITY  TIMEOUT  SELECTED    STATE                         PARTNER\n"
              "2     down  none    -       -    -    -         -        -           -                             -\n"
              "3     up    lacp    master  3    51   active    short    selected    sync,collecting,distributing  "
              "02-50-52-54-4e-00 key 33 port 1\n"
              "4     up    lacp    member  3    51   active    short    selected    sync,collecting,distributing  "
              "02-50-52-54-4e-00 key 33 port 2\n"
              "5     up    lacp    member  3    51   active    short    unselected  -                             defaulted\n"
              "6     down  static  master  6    0    passive   long     unselected  -                             -\n"
              "7     up    static  member  6    0    passive   long     unselected  collecting,distributing       -\n"
              "9     ?     lacp    master  3    51   active    short    selected    sync,collecting,distributing  ?\n");

    nlohmann::ordered_json json = tarn::view::PortsToJson(records, diagnostics);
    // A wrong row count stops the test before the rows are indexed.
    ASSERT_EQ(json.size(), records.size());
    EXPECT_EQ(json[0]["link"], "down");
    EXPECT_TRUE(json[0]["partner"].is_null());
    EXPECT_EQ(json[1]["partner"]["system"], "02-50-52-54-4e-00");
    EXPECT_EQ(json[1]["partner"]["key"], 33);
    EXPECT_EQ(json[1]["partner"]["port"], 1);
    EXPECT_EQ(json[1]["partner"]["defaulted"], false);
    EXPECT_EQ(json[3]["partner"]["defaulted"], true);
    EXPECT_EQ(json[6]["link"], "?");
}

}  // namespace
}  // namespace portviewtest
