// SPDX-License-Identifier: Apache-2.0
// tarnctl set: the record sent is the port's current record with the
// changes applied.
#include <gtest/gtest.h>

#include <cstring>

#include "key_warning.h"
#include "port_changes.h"

namespace {

using tarnctl::Mode;
using tarnctl::PortChanges;

PORT_CONFIG Record(USHORT port)
{
    PORT_CONFIG r;
    // Clears padding along with the fields, because records are later compared with memcmp.
    std::memset(&r, 0, sizeof r);
    r.portnumber = port;
    return r;
}

// An LACP port that owns the aggregator named after itself, with the state fields set as in a
// record read back from a working port. LACPTimeout stays 0, the long timeout.
PORT_CONFIG LacpPort(USHORT port, USHORT key)
{
    PORT_CONFIG r = Record(port);
    r.lacpEnabled = 1;
    r.aggregationEnabled = 1;
    r.AggregatorPort = 1;
    r.AggregatorIdentifier = port;
    r.Key = key;
    r.LACPActivity = 1;
    r.Selected = 1;
    r.Collecting = 1;
    r.Distributing = 1;
    r.Synchronization = 1;
    return r;
}

// The expected record is written out in full, so a field that changes without being asked to fails
// the case too.
struct ChangeCase {
    const char *what;
    PORT_CONFIG current;
    PortChanges changes;
    PORT_CONFIG expected;
};

// Sets nothing but the port; the options stay unset, which ApplyChanges takes as "keep the current
// value".
PortChanges Changes(USHORT port) { PortChanges c; c.port = port; return c; }

TEST(PortChangesTest, CurrentRecordWithTheChangesApplied)
{
    std::vector<ChangeCase> cases;
    {
        PortChanges c = Changes(3);
        c.mode = Mode::Static;
        // Being master means AggregatorPort 1 and the port's own number as the aggregation.
        c.master = true;
        PORT_CONFIG e = Record(3);
        e.aggregationEnabled = 1;
        e.AggregatorPort = 1;
        e.AggregatorIdentifier = 3;
        cases.push_back({"static master", Record(3), c, e});
    }
    {
        PortChanges c = Changes(4);
        c.mode = Mode::Static;
        // Naming another port's aggregation makes this a member, so AggregatorPort stays 0.
        c.aggregator = 3;
        PORT_CONFIG e = Record(4);
        e.aggregationEnabled = 1;
        e.AggregatorIdentifier = 3;
        cases.push_back({"static member", Record(4), c, e});
    }
    {
        PortChanges c = Changes(5);
        // With no aggregator named, an LACP port that had none gets its own: identifier 5 for port
        // 5.
        c.mode = Mode::Lacp;
        c.key = 7;
        c.active = true;
        c.short_timeout = true;
        PORT_CONFIG e = Record(5);
        e.lacpEnabled = 1;
        e.aggregationEnabled = 1;
        e.AggregatorPort = 1;
        e.AggregatorIdentifier = 5;
        e.Key = 7;
        e.LACPActivity = 1;
        e.LACPTimeout = 1;
        cases.push_back({"lacp owns its aggregator", Record(5), c, e});
    }
    {
        PortChanges c = Changes(6);
        // Individual mode sets lacpEnabled without aggregationEnabled. Since aggregator 5 is not
        // port 6 itself, AggregatorPort stays 0.
        c.mode = Mode::LacpIndividual;
        c.aggregator = 5;
        PORT_CONFIG e = Record(6);
        e.lacpEnabled = 1;
        e.AggregatorIdentifier = 5;
        cases.push_back({"lacp-individual naming another aggregator", Record(6), c, e});
    }
    {
        // Same key: CompareKey carries it, and the state read back travels along.
        PortChanges c = Changes(5);
        c.short_timeout = false;
        PORT_CONFIG e = LacpPort(5, 9);
        e.CompareKey = 9;
        cases.push_back({"timeout only", LacpPort(5, 9), c, e});
    }
    {
        PortChanges c = Changes(5);
        // The key goes from 9 to 10: Key carries the new value and CompareKey the one being
        // replaced.
        c.key = 10;
        c.active = false;
        PORT_CONFIG e = LacpPort(5, 10);
        e.LACPActivity = 0;
        e.CompareKey = 9;
        cases.push_back({"new key: CompareKey is the old one", LacpPort(5, 9), c, e});
    }
    {
        PortChanges c = Changes(5);
        // Leaving clears the two mode flags and the aggregator fields. Key 9 and the state fields
        // stay as they were read.
        c.mode = Mode::None;
        PORT_CONFIG e = LacpPort(5, 9);
        e.lacpEnabled = 0;
        e.aggregationEnabled = 0;
        e.AggregatorPort = 0;
        e.AggregatorIdentifier = 0;
        e.CompareKey = 9;
        cases.push_back({"out of everything", LacpPort(5, 9), c, e});
    }
    for (const ChangeCase &c : cases) {
        PORT_CONFIG out;
        std::string error;
        ASSERT_TRUE(tarnctl::ApplyChanges(c.current, c.changes, out, error)) << c.what << ": " << error;
        // Compares raw bytes. Since out starts uninitialised, ApplyChanges has to fill the
        // complete record, padding included.
        EXPECT_EQ(std::memcmp(&out, &c.expected, sizeof out), 0) << c.what;
    }
}

// Contradictions are caught at two stages: CheckChanges sees the request alone, while ApplyChanges
// also knows the current record and can refuse what depends on it.
TEST(PortChangesTest, ContradictionsAreRefused)
{
    PortChanges both = Changes(3);
    both.master = true;
    both.aggregator = 4;
    PortChanges none_in = Changes(3);
    none_in.mode = Mode::None;
    none_in.master = true;
    PortChanges static_alone = Changes(3);
    // Static needs either master or an aggregator. The request alone cannot settle this, as the
    // port may already be in an aggregation, so CheckChanges lets it pass and ApplyChanges refuses
    // it for an unconfigured port.
    static_alone.mode = Mode::Static;

    std::string error;
    EXPECT_FALSE(tarnctl::CheckChanges(both, error));
    EXPECT_FALSE(tarnctl::CheckChanges(none_in, error));
    EXPECT_TRUE(tarnctl::CheckChanges(static_alone, error)) << "needs the record to judge";
    PORT_CONFIG out;
    EXPECT_FALSE(tarnctl::ApplyChanges(Record(3), static_alone, out, error));
    EXPECT_NE(error.find("master"), std::string::npos) << error;

    // A static member already in an aggregation keeps it.
    PORT_CONFIG member = Record(4);
    member.aggregationEnabled = 1;
    member.AggregatorIdentifier = 3;
    PortChanges again = Changes(4);
    again.mode = Mode::Static;
    EXPECT_TRUE(tarnctl::ApplyChanges(member, again, out, error)) << error;
    EXPECT_EQ(out.AggregatorIdentifier, 3);
}

PORT_CONFIG StaticRecord(USHORT port, USHORT aggregation, bool master)
{
    PORT_CONFIG r = Record(port);
    r.aggregationEnabled = 1;
    r.AggregatorPort = master ? 1 : 0;
    r.AggregatorIdentifier = aggregation;
    return r;
}

// The state before, the request, and the table afterwards, from which JudgeReadBack works out
// whether the change took effect. An empty verdict means there is nothing to report.
struct ReadBackCase {
    const char *what;
    PORT_CONFIG before;
    PortChanges changes;
    PORT_CONFIG after;                // the port as read back
    std::vector<PORT_CONFIG> others;  // the rest of the table
    const char *verdict;
};

TEST(PortChangesTest, ReadBackSaysWhatBecameOfTheRequest)
{
    PortChanges join9 = Changes(4);
    join9.mode = Mode::Static;
    join9.aggregator = 9;
    PortChanges join3 = join9;
    join3.aggregator = 3;
    PortChanges key9 = Changes(3);
    key9.key = 9;
    PortChanges passive = Changes(3);
    passive.active = false;
    std::vector<PORT_CONFIG> full = {StaticRecord(3, 3, true)};
    // The master on port 3 and members 10 to 16 make 8 ports, the number at which the aggregation
    // counts as full.
    for (USHORT p = 10; p < 17; ++p) full.push_back(StaticRecord(p, 3, false));
    PortChanges lacp_join3 = Changes(4);
    lacp_join3.mode = Mode::Lacp;
    lacp_join3.aggregator = 3;
    // Every LACP port owns an aggregator record, one that joined too.
    PORT_CONFIG lacp_in3 = LacpPort(4, 7);
    // AggregatorPort stays 1 from LacpPort although the port now sits in aggregation 3, so that
    // field alone cannot tell a joined LACP port from an owner.
    lacp_in3.AggregatorIdentifier = 3;

    // The wording depends on what moved. A port that reads back as it was "stays", with a cause if
    // the table shows one: no master, or 8 ports already. A port that changed but landed elsewhere
    // "is now", followed by the field that differs, as in 4 instead of 3. Activity that reads back
    // as active after a request for passive is not reported.
    const ReadBackCase cases[] = {
        {"member joined", Record(4), join3, StaticRecord(4, 3, false), {StaticRecord(3, 3, true)}, ""},
        {"aggregation without a master", Record(4), join9, Record(4), {Record(9)},
         "port 4 stays unconfigured: aggregation 9 has no configured master"},
        {"aggregation of an unregistered port", Record(4), join9, Record(4), {},
         "port 4 stays unconfigured: aggregation 9 has no configured master"},
        {"aggregation full", Record(4), join3, Record(4), full,
         "port 4 stays unconfigured: aggregation 3 already has 8 ports"},
        {"the driver said nothing we can tell", StaticRecord(4, 6, false), join3, StaticRecord(4, 6, false),
         {StaticRecord(3, 3, true)}, "port 4 stays static in aggregation 6: the driver did not apply the change "
                                     "(its log says why)"},
        {"key taken", LacpPort(3, 7), key9, LacpPort(3, 9), {}, ""},
        {"key refused", LacpPort(3, 7), key9, LacpPort(3, 7), {},
         "port 3 stays lacp in aggregation 3: the driver did not apply the change (its log says why)"},
        {"passive port turned active by its partner is no failure", LacpPort(3, 7), passive, LacpPort(3, 7), {}, ""},
        {"lacp port joined another's aggregation", Record(4), lacp_join3, lacp_in3, {LacpPort(3, 7)}, ""},
        {"lacp port left in an aggregation of its own", Record(4), lacp_join3, LacpPort(4, 7), {LacpPort(3, 7)},
         "port 4 is now lacp in aggregation 4, but aggregation is 4, not 3"},
    };
    for (const ReadBackCase &c : cases) {
        PORT_CONFIG sent;
        std::string error;
        // The record sent is worked out from the earlier state, the same way as for a real
        // request, and is then judged against what was read back.
        ASSERT_TRUE(tarnctl::ApplyChanges(c.before, c.changes, sent, error)) << c.what << ": " << error;
        std::vector<PORT_CONFIG> table = c.others;
        // The port itself belongs in the table too, since JudgeReadBack is given the complete
        // table.
        table.push_back(c.after);
        EXPECT_EQ(tarnctl::JudgeReadBack(c.before, c.changes, sent, c.after, table), c.verdict) << c.what;
    }
}

TEST(PortChangesTest, NothingToChangeIsEmpty)
{
    // The port number says where to apply changes and does not count as one.
    EXPECT_TRUE(Changes(3).Empty());
    PortChanges key = Changes(3);
    key.key = 1;
    EXPECT_FALSE(key.Empty());
}

}  // namespace

// ---- tarnctl warns of one key in different LACP aggregations ------------------

namespace {

// LacpPort names the port's own aggregation; this moves it to another one and leaves the remaining
// fields alone.
PORT_CONFIG InAggregation(USHORT port, USHORT key, USHORT aggregation)
{
    PORT_CONFIG r = LacpPort(port, key);
    r.AggregatorIdentifier = aggregation;
    return r;
}

// Ports 3 and 4 share aggregation 3, and port 6 has its own, all with key 7. The result is one
// warning for the key, with ports grouped by aggregation, not one for each port.
TEST(SharedKeyWarningTest, OneKeyInTwoAggregationsIsNamed)
{
    std::vector<PORT_CONFIG> records = {InAggregation(3, 7, 3), InAggregation(4, 7, 3), InAggregation(6, 7, 6)};
    std::vector<std::string> warnings = tarnctl::SharedKeyWarnings(records);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "ports 3, 4 (aggregation 3) and 6 (aggregation 6) advertise key 7: a switch will "
                           "bundle them; give each aggregation a key of its own");
}

TEST(SharedKeyWarningTest, NothingToSayWhereAKeyBelongsToOneAggregation)
{
    PORT_CONFIG individual = InAggregation(8, 7, 8);
    // Port 8 has key 7 in aggregation 8, which would clash with ports 3 and 4 in aggregation 3 if
    // this flag were still set.
    individual.aggregationEnabled = 0;  // individual: never bundled
    std::vector<PORT_CONFIG> records = {InAggregation(3, 7, 3), InAggregation(4, 7, 3), InAggregation(6, 9, 6),
                                        individual, Record(9)};
    EXPECT_TRUE(tarnctl::SharedKeyWarnings(records).empty());
}

// Choosing LACP without naming an aggregator gives a port its own aggregation only if it has none
// yet. Port 4 is already in 3 and must not be moved to 4 when just its key changes from 7 to 8.
TEST(PortChangesTest, LacpAgainKeepsThePortInItsAggregation)
{
    PortChanges c = Changes(4);
    c.mode = Mode::Lacp;
    c.key = 8;
    PORT_CONFIG out;
    std::string error;
    ASSERT_TRUE(tarnctl::ApplyChanges(InAggregation(4, 7, 3), c, out, error)) << error;
    EXPECT_EQ(out.AggregatorIdentifier, 3);
    EXPECT_EQ(out.Key, 8);
}

}  // namespace
