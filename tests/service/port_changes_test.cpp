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
    std::memset(&r, 0, sizeof r);
    r.portnumber = port;
    return r;
}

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

struct ChangeCase {
    const char *what;
    PORT_CONFIG current;
    PortChanges changes;
    PORT_CONFIG expected;
};

PortChanges Changes(USHORT port) { PortChanges c; c.port = port; return c; }

TEST(PortChangesTest, CurrentRecordWithTheChangesApplied)
{
    std::vector<ChangeCase> cases;
    {
        PortChanges c = Changes(3);
        c.mode = Mode::Static;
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
        c.aggregator = 3;
        PORT_CONFIG e = Record(4);
        e.aggregationEnabled = 1;
        e.AggregatorIdentifier = 3;
        cases.push_back({"static member", Record(4), c, e});
    }
    {
        PortChanges c = Changes(5);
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
        c.key = 10;
        c.active = false;
        PORT_CONFIG e = LacpPort(5, 10);
        e.LACPActivity = 0;
        e.CompareKey = 9;
        cases.push_back({"new key: CompareKey is the old one", LacpPort(5, 9), c, e});
    }
    {
        PortChanges c = Changes(5);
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
        EXPECT_EQ(std::memcmp(&out, &c.expected, sizeof out), 0) << c.what;
    }
}

TEST(PortChangesTest, ContradictionsAreRefused)
{
    PortChanges both = Changes(3);
    both.master = true;
    both.aggregator = 4;
    PortChanges none_in = Changes(3);
    none_in.mode = Mode::None;
    none_in.master = true;
    PortChanges static_alone = Changes(3);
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

}  // namespace

// ---- tarnctl warns of one key in different LACP aggregations ------------------

namespace {

PORT_CONFIG InAggregation(USHORT port, USHORT key, USHORT aggregation)
{
    PORT_CONFIG r = LacpPort(port, key);
    r.AggregatorIdentifier = aggregation;
    return r;
}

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
    individual.aggregationEnabled = 0;  // individual: never bundled
    std::vector<PORT_CONFIG> records = {InAggregation(3, 7, 3), InAggregation(4, 7, 3), InAggregation(6, 9, 6),
                                        individual, Record(9)};
    EXPECT_TRUE(tarnctl::SharedKeyWarnings(records).empty());
}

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
