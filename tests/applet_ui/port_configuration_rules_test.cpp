// SPDX-License-Identifier: Apache-2.0
// The Port Configuration dialog's rules, driven without a screen: what the
// chooser holds and enables, the refused clicks with their boxes, and OK's
// check of the chosen aggregation ID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port_configuration_dialog.h"
#include "win32standin_host.h"

namespace {

using qelzan::PortTable;
using qelzan::ui::PortConfigurationDialog;

// Drives the port dialog without a screen, by clicks and typed text, and checks its state and
// message boxes. Small builders make port records, Opened puts them in a table and starts a dialog
// for one port, and the fixture records the boxes raised on the way. A test then clicks or types,
// looks at the chooser and check boxes, and in some cases calls Ok() before it reads values(). Two
// parameterized suites cover the opening state and typed IDs.
PORT_CONFIG Record(unsigned port, bool aggregation, bool master, unsigned id)
{
    PORT_CONFIG record{};
    record.portnumber = static_cast<USHORT>(port);
    record.aggregationEnabled = aggregation ? 1 : 0;
    record.AggregatorPort = master ? 1 : 0;
    record.AggregatorIdentifier = static_cast<USHORT>(id);
    return record;
}

PORT_CONFIG Free(unsigned port) { return Record(port, false, false, 0); }
// A master carries its own port number as the aggregation ID, so Master(10) offers ID 10 to the
// other ports.
PORT_CONFIG Master(unsigned port) { return Record(port, true, true, port); }
PORT_CONFIG Member(unsigned port, unsigned id) { return Record(port, true, false, id); }

// Keeps a dialog together with the table it was opened on. The table is declared first, so it is
// built before the dialog and destroyed after it.
struct Opened {
    explicit Opened(std::vector<PORT_CONFIG> records, unsigned port) : table{std::move(records)}
    {
        // The dialog gets the record from the stored table, not from the argument, which has been
        // moved from by now. The port must be one of the records, as the index is used directly.
        dialog = std::make_unique<PortConfigurationDialog>(table, table.records[static_cast<size_t>(table.IndexOfPort(port))]);
        dialog->Start();
    }
    // Reads the dialog's state at the moment of the call, so a test can compare the chooser before
    // and after a click.
    const qelzan::ui::Chooser &chooser() const { return dialog->controls().aggregation_id; }
    PortTable table;
    std::unique_ptr<PortConfigurationDialog> dialog;
};

using Entries = std::vector<std::string>;

class PortConfigurationRules : public ::testing::Test {
protected:
    // As a fixture member the recorder exists before a test body opens its dialog, so boxes raised
    // during Start() are counted too.
    win32host::MessageBoxRecorder boxes_;
};

TEST_F(PortConfigurationRules, OpensWithTheRecordsValues)
{
    PORT_CONFIG lacp = Member(4, 3);
    lacp.lacpEnabled = 1;
    lacp.Key = 300;
    // Activity and timeout get different values, so that a dialog which swapped the two would fail
    // here.
    lacp.LACPActivity = 1;
    lacp.LACPTimeout = 0;
    Opened open({Master(3), lacp}, 4);
    const auto &shown = open.dialog->controls();
    EXPECT_EQ(shown.group_title, "Port Number : 4");
    EXPECT_TRUE(shown.aggregation);
    EXPECT_TRUE(shown.lacp);
    EXPECT_FALSE(shown.master_port);
    EXPECT_EQ(shown.key, "300");
    EXPECT_EQ(shown.activity, 1);
    EXPECT_EQ(shown.timeout, 0);
    // The list offers the master's ID 3, not port 4's own number.
    EXPECT_EQ(open.chooser().entries, Entries{"3"});
    EXPECT_EQ(open.chooser().text, "3");
    EXPECT_TRUE(open.chooser().enabled);
}

// Which chooser the dialog opens with, by the record's kind.
struct StartCase {
    const char *name;
    std::vector<PORT_CONFIG> table;
    unsigned port;
    Entries entries;
    // Index into entries; -1 means that nothing is selected.
    int selected;
    bool enabled;
};

// Lets googletest print a failing case by its name instead of the bytes of the struct.
void PrintTo(const StartCase &c, std::ostream *out) { *out << c.name; }

// The rules fixture already derives from ::testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class ChooserAtStart : public PortConfigurationRules, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ChooserAtStart, HoldsTheMasterIdsAsText)
{
    const StartCase &c = GetParam();
    Opened open(c.table, c.port);
    EXPECT_EQ(open.chooser().entries, c.entries);
    EXPECT_EQ(open.chooser().selected, c.selected);
    EXPECT_EQ(open.chooser().enabled, c.enabled);
    EXPECT_TRUE(boxes_.calls().empty());
}

// Entries are ordered as text, so "10" comes before "2" and a member of 2 has index 1. The case
// names become part of the test names and must stay unique, with letters, digits or underscores
// only.
INSTANTIATE_TEST_SUITE_P(
    Records, ChooserAtStart,
    ::testing::Values(
        // Aggregation clear: empty, whatever masters there are.
        StartCase{"FreePort", {Master(2), Free(7)}, 7, {}, -1, true},
        // 10 sorts before 2; a member of 2 opens with 2 selected, not 10.
        StartCase{"MemberOfTwo", {Master(2), Master(10), Member(5, 2)}, 5, {"10", "2"}, 1, true},
        StartCase{"MemberOfTen", {Master(2), Master(10), Member(5, 10)}, 5, {"10", "2"}, 0, true},
        // A master: every master ID, its own selected, disabled.
        StartCase{"Master", {Master(2), Master(10)}, 10, {"10", "2"}, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Port 7 has aggregation clear, so the click is answered with a box, the master check box stays
// clear and the chooser stays empty although port 2 is a master.
TEST_F(PortConfigurationRules, MasterPortWithoutAggregationIsRefused)
{
    Opened open({Master(2), Free(7)}, 7);
    open.dialog->ClickMasterPort();
    // Stops the test when the count is wrong, because the next lines index the first box.
    ASSERT_EQ(boxes_.calls().size(), 1u);
    EXPECT_EQ(boxes_.calls()[0].text, "Aggregation/LACP not Enabled");
    EXPECT_EQ(boxes_.calls()[0].caption, "QelZan");
    EXPECT_EQ(boxes_.calls()[0].type, UINT(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_FALSE(open.dialog->controls().master_port);
    EXPECT_TRUE(open.chooser().entries.empty());
}

TEST_F(PortConfigurationRules, FirstMasterOfTheSystem)
{
    Opened open({Free(3), Free(4), Free(5)}, 3);
    open.dialog->ClickAggregation();
    EXPECT_TRUE(open.dialog->controls().aggregation);
    // With no master in the table, checking aggregation has no ID to offer; the entry "3" appears
    // only once the port itself becomes master.
    EXPECT_TRUE(open.chooser().entries.empty());
    open.dialog->ClickMasterPort();
    EXPECT_TRUE(open.dialog->controls().master_port);
    EXPECT_EQ(open.chooser().entries, Entries{"3"});
    EXPECT_EQ(open.chooser().selected, 0);
    EXPECT_FALSE(open.chooser().enabled);
    // The disabled chooser still supplies the ID: its selected entry "3" is what OK turns into the
    // number 3.
    ASSERT_TRUE(open.dialog->Ok());
    EXPECT_TRUE(open.dialog->values().aggregation);
    EXPECT_TRUE(open.dialog->values().master_port);
    EXPECT_EQ(open.dialog->values().aggregation_id, 3u);
    EXPECT_TRUE(boxes_.calls().empty());
}

// Port 7 has aggregation set, so the refusal for missing aggregation does not apply. It belongs to
// 5, not to itself, which brings the second refusal, with the information icon, and leaves the
// chooser as it was.
TEST_F(PortConfigurationRules, MemberOfAnotherAggregationCannotBeMaster)
{
    Opened open({Master(5), Member(7, 5)}, 7);
    open.dialog->ClickMasterPort();
    ASSERT_EQ(boxes_.calls().size(), 1u);
    EXPECT_EQ(boxes_.calls()[0].text, "This Port cannot be made master. Already in Aggregation");
    EXPECT_EQ(boxes_.calls()[0].caption, "QelZan");
    EXPECT_EQ(boxes_.calls()[0].type, UINT(MB_OK | MB_ICONINFORMATION));
    EXPECT_FALSE(open.dialog->controls().master_port);
    EXPECT_EQ(open.chooser().entries, Entries{"5"});
    EXPECT_EQ(open.chooser().text, "5");
    EXPECT_TRUE(open.chooser().enabled);
}

TEST_F(PortConfigurationRules, MasterUncheckedKeepsItsOwnIdAndRechecked)
{
    Opened open({Master(3), Master(7)}, 3);
    open.dialog->ClickMasterPort();
    EXPECT_FALSE(open.dialog->controls().master_port);
    // Port 3 is still a master in the table, so its ID stays listed beside 7. The extra
    // parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(open.chooser().entries, (Entries{"3", "7"}));
    EXPECT_EQ(open.chooser().text, "3");
    EXPECT_TRUE(open.chooser().enabled);
    open.dialog->ClickMasterPort();
    EXPECT_TRUE(open.dialog->controls().master_port);
    // A click to master narrows the list to the port's own ID, whereas a dialog opened on a master
    // lists every master ID.
    EXPECT_EQ(open.chooser().entries, Entries{"3"});
    EXPECT_FALSE(open.chooser().enabled);
    EXPECT_TRUE(boxes_.calls().empty());
}

TEST_F(PortConfigurationRules, ClearingAggregationLeavesZeroSelectedEvenWhenDisabled)
{
    Opened open({Master(3), Member(4, 3)}, 3);
    // The starting point matters: the chooser is disabled because port 3 is a master, and clearing
    // aggregation does not enable it again.
    ASSERT_FALSE(open.chooser().enabled);
    open.dialog->ClickAggregation();
    EXPECT_FALSE(open.dialog->controls().aggregation);
    EXPECT_FALSE(open.dialog->controls().master_port);
    EXPECT_EQ(open.chooser().entries, Entries{"0"});
    EXPECT_EQ(open.chooser().selected, 0);
    EXPECT_FALSE(open.chooser().enabled);
    // Without aggregation, OK accepts the selected "0" and raises no objection to the missing
    // master.
    ASSERT_TRUE(open.dialog->Ok());
    EXPECT_EQ(open.dialog->values().aggregation_id, 0u);
    EXPECT_FALSE(open.dialog->values().aggregation);
}

// The first click clears both check boxes; the second brings both back, and the ID 3 with them,
// without a click on the master box.
TEST_F(PortConfigurationRules, AggregationRecheckedOnAMasterMakesItMasterAgain)
{
    Opened open({Master(3)}, 3);
    open.dialog->ClickAggregation();
    open.dialog->ClickAggregation();
    EXPECT_TRUE(open.dialog->controls().aggregation);
    EXPECT_TRUE(open.dialog->controls().master_port);
    EXPECT_EQ(open.chooser().text, "3");
}

TEST_F(PortConfigurationRules, OkWithoutAnIdStaysOpen)
{
    Opened open({Master(2), Free(7)}, 7);
    open.dialog->ClickAggregation();
    // Checking aggregation selects nothing by itself, which is the condition OK has to refuse.
    ASSERT_EQ(open.chooser().selected, -1);
    EXPECT_FALSE(open.dialog->Ok());
    ASSERT_EQ(boxes_.calls().size(), 1u);
    EXPECT_EQ(boxes_.calls()[0].text, "Select a Aggregation Port Id to aggregate");
    EXPECT_EQ(boxes_.calls()[0].caption, "Aggregation Error");
    EXPECT_EQ(boxes_.calls()[0].type, UINT(MB_OK));
    // After the refusal the dialog asks for the focus to go to the chooser, where the ID has to be
    // picked.
    EXPECT_TRUE(open.dialog->focus_chooser());
}

// OK looks typed text up among the entries: whole text, letter case ignored.
struct TypedCase {
    const char *typed;
    bool accepted;
    // Compared only when the text is accepted; the refused cases carry 0 as a filler.
    unsigned id;
};

// The quotes make the empty text and the leading blank of " 2" visible in a failure message.
void PrintTo(const TypedCase &c, std::ostream *out) { *out << '"' << c.typed << '"'; }

class TypedId : public PortConfigurationRules, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedId, MustMatchAnEntry)
{
    Opened open({Master(2), Master(10), Free(7)}, 7);
    open.dialog->ClickAggregation();
    open.dialog->TypeAggregationId(GetParam().typed);
    EXPECT_EQ(open.dialog->Ok(), GetParam().accepted);
    if (GetParam().accepted) {
        EXPECT_EQ(open.dialog->values().aggregation_id, GetParam().id);
        EXPECT_TRUE(boxes_.calls().empty());
    } else {
        ASSERT_EQ(boxes_.calls().size(), 1u);
        EXPECT_EQ(boxes_.calls()[0].text, "Select a Aggregation Port Id to aggregate");
    }
}

// With masters 2 and 10, "1" is refused though it begins "10", " 2" is refused because the blank
// is not trimmed, and "5" is refused because no master has that ID.
INSTANTIATE_TEST_SUITE_P(Texts, TypedId,
                         ::testing::Values(TypedCase{"10", true, 10}, TypedCase{"2", true, 2},
                                           TypedCase{"1", false, 0}, TypedCase{"", false, 0},
                                           TypedCase{" 2", false, 0}, TypedCase{"5", false, 0}));

// The dialog opens with "2" selected; typing "10" must win over that selection, so OK yields 10
// and not 2.
TEST_F(PortConfigurationRules, TypingAfterASelectionReplacesIt)
{
    Opened open({Master(2), Master(10), Member(5, 2)}, 5);
    ASSERT_EQ(open.chooser().text, "2");
    open.dialog->TypeAggregationId("10");
    ASSERT_TRUE(open.dialog->Ok());
    EXPECT_EQ(open.dialog->values().aggregation_id, 10u);
}

}  // namespace
