// SPDX-License-Identifier: Apache-2.0
// The rules of Configure Port row by row and in their order of evaluation,
// the write-back and the change test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apply_rules.h"
#include "win32standin_host.h"

namespace {

using qelzan::PortDialogValues;
using qelzan::PortTable;
using qelzan::RuleMessage;

PORT_CONFIG Free(USHORT port)
{
    PORT_CONFIG record{};
    record.portnumber = port;
    return record;
}
PORT_CONFIG Master(USHORT port)
{
    PORT_CONFIG record = Free(port);
    record.aggregationEnabled = 1;
    record.AggregatorPort = 1;
    record.AggregatorIdentifier = port;
    return record;
}
PORT_CONFIG Member(USHORT port, USHORT id)
{
    PORT_CONFIG record = Free(port);
    record.aggregationEnabled = 1;
    record.AggregatorIdentifier = id;
    return record;
}

const std::string kError = "Error in configuring the specified port";
const UINT kExclamation = MB_ICONEXCLAMATION | MB_OK;
const UINT kInformation = MB_ICONINFORMATION | MB_OK;

// Each rule's box, exactly.
const std::map<int, RuleMessage> kRule = {
    {1, {"Aggregation/LACP not Enabled", kError, kExclamation}},
    {2, {"For Master Port Aggregator Identifier should be same as Port Number", kError, kInformation}},
    {3,
     {"This port is configured as a Master [Aggregator] Port. \n Please do Network [IP] binding to this port.",
      "Information", kInformation}},
    {4,
     {"This port is configured as a non-aggregator port. \n Please remove any Network [IP] binding to this port.",
      "Information", kInformation}},
    {5,
     {"Invalid Aggregator Identifier! Specified Aggregator Identifier not in a list or Configure Master Port if not "
      "present",
      kError, kExclamation}},
    {6, {"This port is Master port and you can not move this to another Aggregation", kError, kExclamation}},
    {7, {"Choose Appropriate Aggregator Identifier from the Aggregation List", kError, kInformation}},
    {8, {"Already a Master! Dont change", "QelZan", kInformation}},
    {9,
     {"This Port can not be added to the Aggregation! Maximum Four Ports are supported in an Aggregation", kError,
      kInformation}},
};

PortDialogValues Values(bool aggregation, bool master, uint32_t id)
{
    PortDialogValues values;
    values.aggregation = aggregation;
    values.master_port = master;
    values.aggregation_id = id;
    return values;
}

struct RuleCase {
    const char *name;
    std::vector<PORT_CONFIG> table;
    USHORT port;  // the configured port
    PortDialogValues values;
    std::vector<int> rules;  // the boxes, in order
    bool stop;
};

// Aggregation 3 of ports 3 (master), 4 and 5; aggregation 7 of port 7 alone;
// ports 1, 2, 6 and 8 free.
std::vector<PORT_CONFIG> ThreeInAggregation3()
{
    return {Free(1), Free(2), Master(3), Member(4, 3), Member(5, 3), Free(6), Master(7), Free(8)};
}
// Aggregation 3 full: 3 (master), 4, 5, 6.
std::vector<PORT_CONFIG> FullAggregation3()
{
    return {Free(1), Free(2), Master(3), Member(4, 3), Member(5, 3), Member(6, 3), Master(7), Free(8)};
}

void PrintTo(const RuleCase &c, std::ostream *out) { *out << c.name; }

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, ShowsTheRulesMessagesInOrder)
{
    const RuleCase &c = GetParam();
    PortTable table{c.table};
    int index = table.IndexOfPort(c.port);
    ASSERT_GE(index, 0);
    qelzan::RuleVerdict verdict = qelzan::CheckPortConfiguration(c.values, table.records[static_cast<size_t>(index)], table);
    std::vector<RuleMessage> expected;
    for (int rule : c.rules) expected.push_back(kRule.at(rule));
    EXPECT_EQ(verdict.messages, expected);
    EXPECT_EQ(verdict.stop, c.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleTest,
    ::testing::Values(
        // Aggregation clear: rules 1, 9.
        RuleCase{"AggregationClearWithAnId", ThreeInAggregation3(), 6, Values(false, false, 3), {1}, true},
        RuleCase{"AggregationClearWithoutId", ThreeInAggregation3(), 6, Values(false, false, 0), {}, false},
        RuleCase{"MemberLeavesTheFullAggregationWithItsIdKept", FullAggregation3(), 6, Values(false, false, 3), {1},
                 true},
        RuleCase{"MemberLeavesTheFullAggregation", FullAggregation3(), 6, Values(false, false, 0), {}, false},
        // Aggregation and Master Port set: rules 2, 3, 7, 9.
        RuleCase{"MasterWithAnotherId", ThreeInAggregation3(), 6, Values(true, true, 3), {2}, true},
        RuleCase{"MasterWithAnIdAbove16Bits", ThreeInAggregation3(), 6, Values(true, true, 0x10006), {2}, true},
        RuleCase{"FreePortMadeMaster", ThreeInAggregation3(), 6, Values(true, true, 6), {3}, false},
        RuleCase{"MasterResaved", ThreeInAggregation3(), 3, Values(true, true, 3), {3}, false},
        RuleCase{"FullAggregationsMasterResaved", FullAggregation3(), 3, Values(true, true, 3), {3, 9}, true},
        // Aggregation set, Master Port clear: rules 4, 5, 6, 7, 8, 9.
        RuleCase{"FreePortJoins", ThreeInAggregation3(), 6, Values(true, false, 3), {4}, false},
        RuleCase{"FreePortJoinsAnUnknownAggregation", ThreeInAggregation3(), 6, Values(true, false, 9), {5}, true},
        RuleCase{"FreePortJoinsANonMasterPortsNumber", ThreeInAggregation3(), 6, Values(true, false, 4), {5}, true},
        RuleCase{"MemberMovesToAnotherAggregation", ThreeInAggregation3(), 4, Values(true, false, 7), {4}, false},
        RuleCase{"MasterMovedToAnotherAggregation", ThreeInAggregation3(), 3, Values(true, false, 7), {4, 6}, true},
        RuleCase{"MasterUnchecked", ThreeInAggregation3(), 3, Values(true, false, 3), {4, 8}, false},
        RuleCase{"MemberWithoutId", ThreeInAggregation3(), 6, Values(true, false, 0), {4, 7}, true},
        RuleCase{"MasterUncheckedWithoutId", ThreeInAggregation3(), 3, Values(true, false, 0), {4, 6}, true},
        RuleCase{"FifthPortRefused", FullAggregation3(), 8, Values(true, false, 3), {4, 9}, true},
        RuleCase{"FullAggregationsMemberResaved", FullAggregation3(), 5, Values(true, false, 3), {4, 9}, true},
        RuleCase{"FullAggregationsMasterUnchecked", FullAggregation3(), 3, Values(true, false, 3), {4, 8, 9}, true},
        RuleCase{"FourthPortAccepted", ThreeInAggregation3(), 8, Values(true, false, 3), {4}, false}),
    [](const ::testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });

TEST(ShowRuleMessages, ShowsEachBoxWithoutOwnerAndSaysWhetherToGoOn)
{
    win32host::MessageBoxRecorder boxes;
    PortTable table{FullAggregation3()};
    EXPECT_FALSE(qelzan::ShowRuleMessages(qelzan::CheckPortConfiguration(Values(true, false, 3), table.records[7], table)));
    ASSERT_EQ(boxes.calls().size(), 2u);
    EXPECT_EQ(boxes.calls()[0].owner, nullptr);
    EXPECT_EQ(boxes.calls()[0].text, kRule.at(4).text);
    EXPECT_EQ(boxes.calls()[1].caption, kError);
    EXPECT_EQ(boxes.calls()[1].type, kInformation);
    boxes.clear();
    EXPECT_TRUE(qelzan::ShowRuleMessages(qelzan::CheckPortConfiguration(Values(false, false, 0), table.records[0], table)));
    EXPECT_TRUE(boxes.calls().empty());
}

TEST(WriteDialogValues, WritesTheSevenFieldsAsFlagsAndLow16Bits)
{
    PORT_CONFIG record = Free(4);
    record.Selected = 1;
    record.Collecting = 1;
    record.CompareKey = 9;
    PortDialogValues values;
    values.activity = 1;
    values.timeout = 1;
    values.key = 0x12345;
    values.master_port = false;
    values.aggregation = true;
    values.lacp = true;
    values.aggregation_id = 3;
    qelzan::WriteDialogValues(values, record);
    EXPECT_EQ(record.LACPActivity, 1);
    EXPECT_EQ(record.LACPTimeout, 1);
    EXPECT_EQ(record.Key, 0x2345);
    EXPECT_EQ(record.AggregatorPort, 0);
    EXPECT_EQ(record.aggregationEnabled, 1);
    EXPECT_EQ(record.lacpEnabled, 1);
    EXPECT_EQ(record.AggregatorIdentifier, 3);
    // Carried unchanged back to the driver.
    EXPECT_EQ(record.portnumber, 4);
    EXPECT_EQ(record.Selected, 1u);
    EXPECT_EQ(record.Collecting, 1);
    EXPECT_EQ(record.CompareKey, 9);
}

TEST(DiffersFromSnapshot, OnlyTheSevenFieldsCount)
{
    const PORT_CONFIG snapshot = Member(4, 3);
    struct Change {
        const char *field;
        void (*apply)(PORT_CONFIG &);
        bool differs;
    };
    const Change changes[] = {
        {"lacpEnabled", [](PORT_CONFIG &r) { r.lacpEnabled = 1; }, true},
        {"aggregationEnabled", [](PORT_CONFIG &r) { r.aggregationEnabled = 0; }, true},
        {"LACPActivity", [](PORT_CONFIG &r) { r.LACPActivity = 1; }, true},
        {"AggregatorPort", [](PORT_CONFIG &r) { r.AggregatorPort = 1; }, true},
        {"Key", [](PORT_CONFIG &r) { r.Key = 7; }, true},
        {"AggregatorIdentifier", [](PORT_CONFIG &r) { r.AggregatorIdentifier = 7; }, true},
        {"LACPTimeout", [](PORT_CONFIG &r) { r.LACPTimeout = 1; }, true},
        {"Selected", [](PORT_CONFIG &r) { r.Selected = 1; }, false},
        {"Collecting", [](PORT_CONFIG &r) { r.Collecting = 1; }, false},
        {"Distributing", [](PORT_CONFIG &r) { r.Distributing = 1; }, false},
        {"Synchronization", [](PORT_CONFIG &r) { r.Synchronization = 1; }, false},
        {"CompareKey", [](PORT_CONFIG &r) { r.CompareKey = 5; }, false},
        {"aggregationEnabled 2 for 1", [](PORT_CONFIG &r) { r.aggregationEnabled = 2; }, false},
    };
    for (const Change &change : changes) {
        PORT_CONFIG record = snapshot;
        change.apply(record);
        EXPECT_EQ(qelzan::DiffersFromSnapshot(record, snapshot), change.differs) << change.field;
    }
    EXPECT_FALSE(qelzan::DiffersFromSnapshot(snapshot, snapshot));
}

TEST(OkWithoutChange, WritesBackTheSameRecord)
{
    for (const PORT_CONFIG &original : FullAggregation3()) {
        PORT_CONFIG record = original;
        qelzan::WriteDialogValues(qelzan::DialogValuesOf(record), record);
        EXPECT_FALSE(qelzan::DiffersFromSnapshot(record, original)) << record.portnumber;
    }
}

TEST(PortTable, FreePortsMastersAndMembers)
{
    PortTable table{ThreeInAggregation3()};
    EXPECT_EQ(table.FreePortCount(), 4u);
    EXPECT_EQ(table.FreePortNumbers(), (std::vector<USHORT>{1, 2, 6, 8}));
    EXPECT_EQ(table.MasterPortNumbers(), (std::vector<USHORT>{3, 7}));
    EXPECT_EQ(table.MembersOf(3), (std::vector<size_t>{2, 3, 4}));
    EXPECT_EQ(table.MemberCount(7), 1u);
    EXPECT_TRUE(table.IsMasterPortNumber(7));
    EXPECT_FALSE(table.IsMasterPortNumber(4));
    EXPECT_EQ(table.IndexOfPort(8), 7);
    EXPECT_EQ(table.IndexOfPort(9), -1);
    // After 6 was made master of its own aggregation no port is left free
    // but the others.
    table.records[5] = Master(6);
    EXPECT_EQ(table.FreePortCount(), 3u);
    PortTable none{{Master(1), Member(2, 1)}};
    EXPECT_EQ(none.FreePortCount(), 0u);
}

}  // namespace
