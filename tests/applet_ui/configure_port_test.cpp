// SPDX-License-Identifier: Apache-2.0
// Configure Port through the Qt dialogs against tarnd with simulated
// adapters: the typical road (port 3 made master, ports 4 and 5 added, the
// file, the table re-read, the main dialog refreshed), the rules' messages
// as they reach the screen, and the operation's stops.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <filesystem>

#include "dialog_fixture.h"
#include "layouts.h"
#include "main_dialog_widget.h"

namespace {

using namespace dialogtest;
namespace id = qelzan::ui::id;
using qelzan::ui::MainDialogWidget;

// Drives Configure Port by clicks and keys on the Qt widgets and checks what comes out at the far
// end. A test sets up the ports, opens the main dialog, picks a row and queues a ModalScript whose
// steps work the modal dialogs that the click brings up. Afterwards it compares the message boxes,
// the configuration file, the count of device requests and the redrawn main dialog. Where the
// driver's own table is read, Leave comes first, because the main dialog has to let go of the
// device.
const std::string kHeader = ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n";
// A whole file is the header, one Line per port in table order, and this trailer. Line takes its
// values in the header's order: Line(3, 1, 0, 0, 0, 1, 3) is port 3 with nFlags 1, key, activity
// and timeout 0, AggregatorPort 1 and AggregatorIdentifier 3.
const std::string kTrailer = ";end of port details\r\n";

// Shown when OK is pressed with the master box checked, the member text when it is clear. Both are
// compared letter for letter, including the spaces around the line break.
const char *kMasterReminder =
    "This port is configured as a Master [Aggregator] Port. \n Please do Network [IP] binding to this port.";
const char *kMemberReminder =
    "This port is configured as a non-aggregator port. \n Please remove any Network [IP] binding to this port.";
// Caption of the boxes that stop the operation. The reminders come under "Information", so the
// caption tells the two kinds apart.
const char *kErrorCaption = "Error in configuring the specified port";

class ConfigurePortTest : public DialogTest {
protected:
    std::unique_ptr<MainDialogWidget> Open()
    {
        auto dialog = std::make_unique<MainDialogWidget>();
        // Start runs before the dialog is shown and is only EXPECTed, so the caller gets a dialog
        // even if it failed. Tests call StartDriver before this, and WriteConfigFile before
        // StartDriver when the ports are to begin in a given state.
        EXPECT_TRUE(dialog->logic().Start());
        dialog->show();
        WaitUntil([&] { return dialog->isVisible(); });
        return dialog;
    }
    // Shows port `port` (free or master) in the list and picks its row.
    void Pick(QWidget *dialog, const std::string &chooser_entry, bool free_port, int row = 0)
    {
        // A free port is chosen by its own number, a port in an aggregation by the aggregation's
        // ID. With ID "3" the list holds all members, so `row` then decides which port is meant:
        // row 0 is port 3 itself, row 1 the next member.
        ChooseEntry(Find<QComboBox>(dialog, free_port ? id::kPorts : id::kAggregationIds), chooser_entry);
        ClickRow(Find<QTableWidget>(dialog, id::kList), row);
        // The adapter names are the main dialog's tests' concern; here only
        // the boxes of the operation count.
        boxes_->clear();
    }
    void Configure(QWidget *dialog) { ClickWidget(Find<QPushButton>(dialog, id::kConfigurePort)); }
    // Configure Port with one Port Configuration dialog, handled by `step`;
    // true when that dialog came up and the step ran.
    bool ConfigureThrough(QWidget *dialog, ModalScript::Step step)
    {
        // The steps are queued before the click, because the click returns only after the modal
        // dialogs have closed. A step must therefore end by closing its dialog with OK or Cancel.
        ModalScript script;
        script.Then("Port Configuration", std::move(step));
        Configure(dialog);
        return script.done();
    }
    static QString Cell(QWidget *dialog, int row, int column)
    {
        // The cell must exist: item() returns null for a cell that was never filled.
        return Find<QTableWidget>(dialog, id::kList)->item(row, column)->text();
    }
    static QStringList Entries(QComboBox *combo)
    {
        QStringList entries;
        for (int i = 0; i < combo->count(); ++i) entries << combo->itemText(i);
        return entries;
    }
    // Ends the dialog with Exit, answered Yes, so that the device is free.
    void Leave(std::unique_ptr<MainDialogWidget> &dialog)
    {
        // The answer is set before the click that raises the question. This also starts a new
        // record of boxes, so a test checks its own boxes before it calls Leave.
        AnswerBoxes({IDYES});
        ClickWidget(Find<QPushButton>(dialog.get(), id::kExit));
        EXPECT_FALSE(dialog->logic().driver_open());
    }
    std::vector<std::string> Captions() const
    {
        std::vector<std::string> captions;
        for (const auto &call : Boxes()) captions.push_back(call.caption);
        return captions;
    }
};

// Port Configuration steps.
void ClickCheck(QWidget *dialog, int control) { ClickWidget(Find<QCheckBox>(dialog, control)); }
void PressOk(QWidget *dialog) { ClickWidget(Find<QPushButton>(dialog, id::kOk)); }
void PressCancel(QWidget *dialog) { ClickWidget(Find<QPushButton>(dialog, id::kCancel)); }
// The port made the master of its own aggregation.
void MakeMaster(QWidget *config)
{
    ClickCheck(config, id::kAggregationCheck);
    ClickCheck(config, id::kMasterPortCheck);
    PressOk(config);
}

TEST_F(ConfigurePortTest, TypicalRoadPortThreeMasterOfFourAndFive)
{
    StartDriver("3,4,5,6");
    auto dialog = Open();
    Pick(dialog.get(), "3", true);
    // Kept from before the operation, to show later that the refresh leaves the adapter name as it
    // was.
    const QString adapter_of_3 = Find<QLabel>(dialog.get(), id::kAdapterName)->text();

    ModalScript script;
    script
        .Then("Port Configuration",
              [](QWidget *config) {
                  EXPECT_EQ(Find<QGroupBox>(config, id::kPortGroup)->title(), "Port Number : 3");
                  SavePng(config, "port-configuration-start");
                  ClickCheck(config, id::kAggregationCheck);
                  ClickCheck(config, id::kMasterPortCheck);
                  // Checking the master box leaves the chooser with one entry, the port's own
                  // number, and disables it. That is where the AggregatorIdentifier 3 in the file
                  // comes from.
                  auto *chooser = Find<QComboBox>(config, id::kAggregationIdChooser);
                  EXPECT_EQ(chooser->count(), 1);
                  EXPECT_EQ(chooser->currentText(), "3");
                  EXPECT_FALSE(chooser->isEnabled());
                  EXPECT_TRUE(Find<QCheckBox>(config, id::kAggregationCheck)->isChecked());
                  EXPECT_TRUE(Find<QCheckBox>(config, id::kMasterPortCheck)->isChecked());
                  SavePng(config, "port-configuration-master");
                  PressOk(config);
              })
        .Then("Add Ports", [](QWidget *add) {
            auto *list = Find<QTableWidget>(add, id::kAddPortsList);
            // The list sits directly in its group box, so the box is found as its parent. If the
            // ASSERT fails, only this step is left, not the whole test.
            auto *group = qobject_cast<QGroupBox *>(list->parentWidget());
            ASSERT_NE(group, nullptr);
            EXPECT_EQ(group->title(), "Port Characteristics");
            // All labels of the group are collected and compared as a list, so an additional label
            // would fail the test too.
            QStringList texts;
            for (QLabel *label : group->findChildren<QLabel *>()) texts << label->text();
            EXPECT_EQ(texts, QStringList{"Select the ports to be aggregated to the Master port and click OK. \nClick "
                                         "Cancel if no ports are to be added. \nNote: For multiple selections use "
                                         "Ctrl + Left Mouse Button."});
            EXPECT_EQ(list->columnCount(), 2);
            EXPECT_EQ(list->horizontalHeaderItem(0)->text(), "Port Number");
            EXPECT_EQ(list->horizontalHeaderItem(1)->text(), "Friendly Name");
            EXPECT_EQ(list->columnWidth(0), 80);
            EXPECT_EQ(list->columnWidth(1), 430);
            EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
            EXPECT_TRUE(list->showGrid());
            // Ports 4, 5 and 6 are offered: the free ones without port 3, which is just being made
            // the master.
            ASSERT_EQ(list->rowCount(), 3);
            EXPECT_EQ(list->item(0, 0)->text(), "4");
            EXPECT_EQ(list->item(1, 0)->text(), "5");
            EXPECT_EQ(list->item(2, 0)->text(), "6");
            EXPECT_NE(list->item(0, 1)->text(), "Unknown Name");
            // Ports 4 and 5, the second with Ctrl as the help text says.
            ClickRow(list, 0);
            // A plain second click would replace the selection, so this one carries Ctrl. It goes
            // to the viewport, the widget in which an item view receives its mouse events.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              list->visualItemRect(list->item(1, 0)).center());
            SavePng(add, "add-ports");
            PressOk(add);
        });
    Configure(dialog.get());
    EXPECT_TRUE(script.done()) << script.seen().size();

    // The reminder of rule 3, nothing else.
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{kMasterReminder});
    // There is a single box although three ports change: the two added ports bring up no member
    // reminder of their own.
    EXPECT_EQ(Boxes()[0].caption, "Information");
    EXPECT_EQ(Boxes()[0].type, UINT(MB_OK | MB_ICONINFORMATION));

    // The file: the table as the applet holds it, in table order.
    EXPECT_EQ(ConfigFile(), kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(4, 1, 0, 0, 0, 0, 3) +
                                Line(5, 1, 0, 0, 0, 0, 3) + Line(6, 0, 0, 0, 0, 0, 0) + kTrailer);

    // The main dialog, refreshed from the re-read table: choosers rebuilt,
    // the row's four columns rewritten, its port number kept.
    EXPECT_EQ(Entries(Find<QComboBox>(dialog.get(), id::kAggregationIds)), QStringList{"3"});
    // Ports 4 and 5 left this chooser when they joined; port 6 was not selected and is still free.
    EXPECT_EQ(Entries(Find<QComboBox>(dialog.get(), id::kPorts)), QStringList{"6"});
    EXPECT_EQ(Cell(dialog.get(), 0, 0), "3");
    EXPECT_EQ(Cell(dialog.get(), 0, 1), "LongTimeout");
    EXPECT_EQ(Cell(dialog.get(), 0, 2), "Passive");
    EXPECT_EQ(Cell(dialog.get(), 0, 3), "yes");
    EXPECT_EQ(Cell(dialog.get(), 0, 4), "3");
    EXPECT_EQ(Find<QLineEdit>(dialog.get(), id::kGec)->text(), "Enabled");
    EXPECT_EQ(Find<QLineEdit>(dialog.get(), id::kLacp)->text(), "Disabled");
    EXPECT_EQ(Find<QLineEdit>(dialog.get(), id::kKey)->text(), "0");
    EXPECT_EQ(Find<QLabel>(dialog.get(), id::kAdapterName)->text(), adapter_of_3);
    // Copied before the device is released, to be compared with the driver's own table at the end.
    const qelzan::PortTable shown = dialog->logic().table();
    SavePng(dialog.get(), "main-dialog-after-configure");

    // The aggregation's members, from the choosers.
    ChooseEntry(Find<QComboBox>(dialog.get(), id::kAggregationIds), "3");
    // Checked with ASSERT because the next check reads row 2, which exists only if the master and
    // both members are listed.
    ASSERT_EQ(Find<QTableWidget>(dialog.get(), id::kList)->rowCount(), 3);
    EXPECT_EQ(Cell(dialog.get(), 2, 0), "5");
    SavePng(dialog.get(), "main-dialog-aggregation-3");

    Leave(dialog);
    // The driver holds what the dialog shows.
    qelzan::PortTable driver = DriverTable();
    ASSERT_EQ(driver.count(), 4u);
    // A member differs from its master only in AggregatorPort, which is 0. Its identifier is the
    // master's port number.
    for (unsigned port : {4u, 5u}) {
        PORT_CONFIG member = RecordOf(driver, port);
        EXPECT_EQ(member.aggregationEnabled, 1) << port;
        EXPECT_EQ(member.AggregatorPort, 0) << port;
        EXPECT_EQ(member.AggregatorIdentifier, 3) << port;
    }
    PORT_CONFIG master = RecordOf(driver, 3);
    EXPECT_EQ(master.AggregatorPort, 1);
    EXPECT_EQ(master.AggregatorIdentifier, 3);
    EXPECT_EQ(RecordOf(driver, 6).AggregatorIdentifier, 0);
    // Compares the applet's copy with the driver port by port, so a table that was saved but not
    // re-read would show up here.
    for (unsigned port : {3u, 4u, 5u, 6u})
        EXPECT_EQ(RecordOf(shown, port).AggregatorIdentifier, RecordOf(driver, port).AggregatorIdentifier) << port;
}

TEST_F(ConfigurePortTest, AddPortsListsAnAdapterNotFoundAsUnknownNameAndAddsIt)
{
    StartDriver("3,4,5");
    RemoveMacAddress("025441524E03");  // port 4's instance; port 5's comes after it
    auto dialog = Open();
    Pick(dialog.get(), "3", true);
    ModalScript script;
    script
        .Then("Port Configuration", MakeMaster)
        .Then("Add Ports", [](QWidget *add) {
            auto *list = Find<QTableWidget>(add, id::kAddPortsList);
            ASSERT_EQ(list->rowCount(), 2);
            // Port 5's adapter is still present, but its instance comes after the removed one, so
            // its name is not found either.
            EXPECT_EQ(list->item(0, 1)->text(), "Unknown Name");
            EXPECT_EQ(list->item(1, 1)->text(), "Unknown Name");
            // Row 1 is port 5. It is added by its port number, so the missing name does not
            // matter, and port 4 stays free.
            ClickRow(list, 1);
            SavePng(add, "add-ports-unknown-name");
            PressOk(add);
        });
    Configure(dialog.get());
    ASSERT_TRUE(script.done());
    EXPECT_EQ(ConfigFile(), kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(4, 0, 0, 0, 0, 0, 0) +
                                Line(5, 1, 0, 0, 0, 0, 3) + kTrailer);
    EXPECT_EQ(Entries(Find<QComboBox>(dialog.get(), id::kPorts)), QStringList{"4"});
}

TEST_F(ConfigurePortTest, AddPortsJoinsEverySelectedPortBeyondTheRulesLimit)
{
    // One master and six more ports make seven, while Port Configuration refuses a fifth port. Add
    // Ports does not apply that limit, and this test holds it to that.
    StartDriver("3,4,5,6,7,8,9");
    auto dialog = Open();
    Pick(dialog.get(), "3", true);
    ModalScript script;
    script
        .Then("Port Configuration", MakeMaster)
        .Then("Add Ports", [](QWidget *add) {
            auto *list = Find<QTableWidget>(add, id::kAddPortsList);
            ASSERT_EQ(list->rowCount(), 6);
            ClickRow(list, 0);
            // Shift extends the selection from the row clicked before, so rows 0 to 5 are selected
            // with two clicks.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                              list->visualItemRect(list->item(5, 0)).center());
            EXPECT_EQ(list->selectionModel()->selectedRows().size(), 6);
            PressOk(add);
        });
    Configure(dialog.get());
    ASSERT_TRUE(script.done());
    std::string lines = Line(3, 1, 0, 0, 0, 1, 3);
    // Ports 4 to 9 all become plain members of aggregation 3, in table order after the master.
    for (unsigned port = 4; port <= 9; ++port) lines += Line(port, 1, 0, 0, 0, 0, 3);
    EXPECT_EQ(ConfigFile(), kHeader + lines + kTrailer);
    Leave(dialog);
    qelzan::PortTable driver = DriverTable();
    for (unsigned port = 4; port <= 9; ++port) EXPECT_EQ(RecordOf(driver, port).AggregatorIdentifier, 3) << port;
}

TEST_F(ConfigurePortTest, ConfiguresTheRowTheKeyboardSelected)
{
    // Both ports start in aggregation 3, so the list has two rows and the Down key has somewhere
    // to go.
    WriteConfigFile(kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(4, 1, 0, 0, 0, 0, 3) + kTrailer);
    StartDriver("3,4");
    auto dialog = Open();
    Pick(dialog.get(), "3", false, 0);
    auto *list = Find<QTableWidget>(dialog.get(), id::kList);
    // Moves the selection without a click. The title "Port Number : 4" then shows that the
    // operation goes by the selected row and not by the last row clicked.
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentRow(), 1);
    EXPECT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
        EXPECT_EQ(Find<QGroupBox>(config, id::kPortGroup)->title(), "Port Number : 4");
        PressCancel(config);
    }));
}

TEST_F(ConfigurePortTest, DoubleClickOpensPortConfigurationAndCancelChangesNothing)
{
    StartDriver("3,4");
    auto dialog = Open();
    // Pick is not used here, because it would click the row; the double click has to do the
    // selecting itself.
    ChooseEntry(Find<QComboBox>(dialog.get(), id::kPorts), "4");
    // Counted after the main dialog is up, so the requests made while opening it do not matter.
    const size_t requests = DeviceRequests();
    ModalScript script;
    script.Then("Port Configuration", [](QWidget *config) {
        ClickCheck(config, id::kAggregationCheck);
        PressCancel(config);
    });
    DoubleClickRow(Find<QTableWidget>(dialog.get(), id::kList), 0);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(Boxes().empty());
    // No file existed at the start, so its absence shows that Cancel skipped the write altogether.
    EXPECT_FALSE(ConfigFileExists());
    EXPECT_EQ(DeviceRequests(), requests);
    Leave(dialog);
    EXPECT_EQ(RecordOf(DriverTable(), 4).aggregationEnabled, 0);
}

TEST_F(ConfigurePortTest, OkWithoutChangeSendsNothingButWritesAndRereads)
{
    StartDriver("3,4");
    auto dialog = Open();
    Pick(dialog.get(), "4", true);
    // Counted before both attempts. The first OK is refused and adds nothing; the second adds one
    // request, so the total below is one more than this.
    const size_t requests = DeviceRequests();
    {
        ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
            // With Aggregation clear the chooser is empty: OK asks for an ID and
            // the dialog stays, its chooser focused.
            PressOk(config);
            auto *chooser = Find<QComboBox>(config, id::kAggregationIdChooser);
            EXPECT_TRUE(config->isVisible());
            // An editable combo box may hand the focus to its line edit, so either of the two
            // counts as focused.
            EXPECT_TRUE(chooser->hasFocus() || chooser->lineEdit()->hasFocus());
            PressCancel(config);
        }));
    }
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Select a Aggregation Port Id to aggregate"});
    EXPECT_EQ(Boxes()[0].caption, "Aggregation Error");
    EXPECT_EQ(Boxes()[0].type, UINT(MB_OK));

    // Aggregation checked and cleared again: the chooser holds "0", and OK
    // changes none of the seven fields.
    AnswerBoxes({});
    // Two clicks bring Aggregation back to clear but leave "0" in the chooser. That is an ID, so
    // this OK passes the check that refused the empty chooser.
    ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
        ClickCheck(config, id::kAggregationCheck);
        ClickCheck(config, id::kAggregationCheck);
        EXPECT_EQ(Find<QComboBox>(config, id::kAggregationIdChooser)->currentText(), "0");
        PressOk(config);
    }));
    // The streamed BoxTexts()[0] is evaluated only when the check fails, and then there is at
    // least one text to index.
    EXPECT_TRUE(Boxes().empty()) << BoxTexts()[0];
    // Only the re-read: no set-port request.
    EXPECT_EQ(DeviceRequests(), requests + 1);
    // The file did not exist before. It is written with every port of the table, not only the one
    // that was configured.
    EXPECT_EQ(ConfigFile(), kHeader + Line(3, 0, 0, 0, 0, 0, 0) + Line(4, 0, 0, 0, 0, 0, 0) + kTrailer);
}

TEST_F(ConfigurePortTest, FreePortJoinsAnAggregation)
{
    // Port 4 has no line in the file, so it starts as a free port beside the existing aggregation
    // 3.
    WriteConfigFile(kHeader + Line(3, 1, 0, 0, 0, 1, 3) + kTrailer);
    StartDriver("3,4");
    auto dialog = Open();
    Pick(dialog.get(), "4", true);
    ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
        ClickCheck(config, id::kAggregationCheck);
        auto *chooser = Find<QComboBox>(config, id::kAggregationIdChooser);
        // The one entry is the existing aggregation 3. The chooser is enabled because the port is
        // not marked as a master; for a master it is fixed.
        EXPECT_EQ(chooser->count(), 1);
        EXPECT_TRUE(chooser->isEnabled());
        // Typed, as an administrator may, instead of picked.
        chooser->lineEdit()->clear();
        // The field is cleared first, because typed keys are inserted into the text that is
        // already there.
        QTest::keyClicks(chooser->lineEdit(), "3");
        PressOk(config);
    }));
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{kMemberReminder});
    EXPECT_EQ(Captions(), std::vector<std::string>{"Information"});
    EXPECT_EQ(ConfigFile(), kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(4, 1, 0, 0, 0, 0, 3) + kTrailer);
    EXPECT_EQ(Cell(dialog.get(), 0, 0), "4");
    EXPECT_EQ(Cell(dialog.get(), 0, 3), "no");
    // The row is rewritten in place: port 4 now shows the aggregation it joined, and "no" in the
    // master column.
    EXPECT_EQ(Cell(dialog.get(), 0, 4), "3");
    // The port stays in the list until the administrator chooses again,
    // although it is no longer free.
    EXPECT_EQ(Find<QComboBox>(dialog.get(), id::kPorts)->count(), 0);
    Leave(dialog);
    PORT_CONFIG joined = RecordOf(DriverTable(), 4);
    EXPECT_EQ(joined.aggregationEnabled, 1);
    EXPECT_EQ(joined.AggregatorIdentifier, 3);
}

TEST_F(ConfigurePortTest, MasterUncheckedBecomesAMemberOfItsOwnAggregation)
{
    WriteConfigFile(kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(4, 1, 0, 0, 0, 0, 3) + kTrailer);
    StartDriver("3,4");
    auto dialog = Open();
    Pick(dialog.get(), "3", false);
    ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
        // Clearing the master box enables the chooser, which keeps "3". OK therefore saves the
        // same identifier with AggregatorPort 0.
        ClickCheck(config, id::kMasterPortCheck);
        EXPECT_TRUE(Find<QComboBox>(config, id::kAggregationIdChooser)->isEnabled());
        EXPECT_EQ(Find<QComboBox>(config, id::kAggregationIdChooser)->currentText(), "3");
        PressOk(config);
    }));
    // The second box is a notice and does not stop the operation: the file below has port 3's
    // AggregatorPort changed from 1 to 0. Its caption differs from that of the stops.
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kMemberReminder, "Already a Master! Dont change"}));
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Information", "QelZan"}));
    EXPECT_EQ(ConfigFile(), kHeader + Line(3, 1, 0, 0, 0, 0, 3) + Line(4, 1, 0, 0, 0, 0, 3) + kTrailer);
}

TEST_F(ConfigurePortTest, MasterMovedToAnotherAggregationIsStopped)
{
    // Two aggregations, each with its own master, so that port 3 has another one to be moved to.
    const std::string before = kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(7, 1, 0, 0, 0, 1, 7) + kTrailer;
    WriteConfigFile(before);
    StartDriver("3,7");
    auto dialog = Open();
    Pick(dialog.get(), "3", false);
    const size_t requests = DeviceRequests();
    ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
        ClickCheck(config, id::kMasterPortCheck);
        // The entry can be chosen only after the master box is cleared, since the chooser is
        // disabled while it is checked.
        ChooseEntry(Find<QComboBox>(config, id::kAggregationIdChooser), "7");
        PressOk(config);
    }));
    // The reminder comes up before the rule that refuses the change, so seeing it does not mean
    // that anything was saved.
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                              kMemberReminder, "This port is Master port and you can not move this to another Aggregation"}));
    EXPECT_EQ(Boxes().back().caption, kErrorCaption);
    EXPECT_EQ(Boxes().back().type, UINT(MB_OK | MB_ICONEXCLAMATION));
    // Stopped: no request, no file, no refresh.
    EXPECT_EQ(DeviceRequests(), requests);
    EXPECT_EQ(ConfigFile(), before);
    EXPECT_EQ(Cell(dialog.get(), 0, 3), "yes");
}

TEST_F(ConfigurePortTest, FullAggregationRefusesAFifthPortAndResavingAMember)
{
    // The master 3 and the members 4, 5 and 6 make four ports, the most that the rule allows. Port
    // 7 is the fifth.
    const std::string before = kHeader + Line(3, 1, 0, 0, 0, 1, 3) + Line(4, 1, 0, 0, 0, 0, 3) +
                               Line(5, 1, 0, 0, 0, 0, 3) + Line(6, 1, 0, 0, 0, 0, 3) + kTrailer;
    WriteConfigFile(before);
    StartDriver("3,4,5,6,7");
    auto dialog = Open();
    const char *full = "This Port can not be added to the Aggregation! Maximum Four Ports are supported in an Aggregation";
    Pick(dialog.get(), "7", true);
    // Counted once for both attempts below: neither the new port nor the saved master may send a
    // request.
    const size_t requests = DeviceRequests();
    {
        ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
            ClickCheck(config, id::kAggregationCheck);
            ChooseEntry(Find<QComboBox>(config, id::kAggregationIdChooser), "3");
            PressOk(config);
        }));
    }
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kMemberReminder, full}));
    EXPECT_EQ(Boxes().back().caption, kErrorCaption);
    // The same caption as the other stops, but with the information icon instead of the
    // exclamation mark.
    EXPECT_EQ(Boxes().back().type, UINT(MB_OK | MB_ICONINFORMATION));

    // The master itself, saved again unchanged: refused the same way.
    AnswerBoxes({});
    // The record of boxes was emptied just before, so the texts compared below belong to this
    // second attempt alone.
    Pick(dialog.get(), "3", false);
    {
        // The rule counts the four ports already there, including the one being saved, so even an
        // unchanged OK is refused. For a free port an unchanged OK goes through and writes the
        // file.
        ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) { PressOk(config); }));
    }
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kMasterReminder, full}));
    EXPECT_EQ(DeviceRequests(), requests);
    EXPECT_EQ(ConfigFile(), before);
}

TEST_F(ConfigurePortTest, LacpPortShowsItsSettingsAndSavedUnchangedIsStoppedByRuleOne)
{
    // LACP on an individual port: the driver reports it as the master of its
    // own aggregator with Aggregation clear.
    const std::string before = kHeader + Line(3, 2, 7, 1, 1, 1, 3) + kTrailer;
    // The values can be followed to the screen: key 7 appears as "7", activity 1 as "Active" and
    // timeout 1 as "ShortTimeout". A 0 in the last two shows as "Passive" and "LongTimeout".
    WriteConfigFile(before);
    StartDriver("3,4");
    auto dialog = Open();
    Pick(dialog.get(), "3", false);
    EXPECT_EQ(Find<QLineEdit>(dialog.get(), id::kKey)->text(), "7");
    EXPECT_EQ(Find<QLineEdit>(dialog.get(), id::kLacp)->text(), "Enabled");
    EXPECT_EQ(Find<QLineEdit>(dialog.get(), id::kGec)->text(), "Disabled");
    EXPECT_EQ(Cell(dialog.get(), 0, 1), "ShortTimeout");
    EXPECT_EQ(Cell(dialog.get(), 0, 2), "Active");
    const size_t requests = DeviceRequests();
    ASSERT_TRUE(ConfigureThrough(dialog.get(), [](QWidget *config) {
        auto *lacp = Find<QCheckBox>(config, id::kLacpCheck);
        auto *key = Find<QLineEdit>(config, id::kPortKey);
        auto *activity = Find<QComboBox>(config, id::kActivity);
        auto *timeout = Find<QComboBox>(config, id::kTimeout);
        EXPECT_TRUE(lacp->isChecked());
        EXPECT_EQ(key->text(), "7");
        EXPECT_EQ(activity->currentText(), "Active");
        EXPECT_EQ(timeout->currentText(), "Short Timeout");
        // The LACP controls show the port's values but cannot be edited. The object name is
        // streamed to tell which of the four failed.
        for (QWidget *never : {static_cast<QWidget *>(lacp), static_cast<QWidget *>(key),
                               static_cast<QWidget *>(activity), static_cast<QWidget *>(timeout)})
            EXPECT_FALSE(never->isEnabled()) << never->objectName().toStdString();
        // Aggregation is clear while the master box is checked. The chooser is disabled, as for
        // any checked master, and shows the port's own number.
        EXPECT_FALSE(Find<QCheckBox>(config, id::kAggregationCheck)->isChecked());
        EXPECT_TRUE(Find<QCheckBox>(config, id::kMasterPortCheck)->isChecked());
        EXPECT_FALSE(Find<QComboBox>(config, id::kAggregationIdChooser)->isEnabled());
        EXPECT_EQ(Find<QComboBox>(config, id::kAggregationIdChooser)->currentText(), "3");
        // Labels as the template gives them; the check boxes' left of the box.
        EXPECT_EQ(config->findChild<QLabel *>("label_1026")->text(), "KEY:");
        EXPECT_EQ(config->findChild<QLabel *>("label_1041")->text(), "Aggregation ID:");
        EXPECT_EQ(config->findChild<QLabel *>("label_1025")->text(), "LACP  Activity:");
        EXPECT_EQ(config->findChild<QLabel *>("label_1024")->text(), "LACP Timeout:");
        const std::pair<int, const char *> checks[] = {
            {id::kAggregationCheck, "Aggregation:"}, {id::kLacpCheck, "LACP:"}, {id::kMasterPortCheck, "Master Port:"}};
        for (const auto &[control, label] : checks) {
            EXPECT_EQ(Find<QCheckBox>(config, control)->text(), label);
            EXPECT_EQ(Find<QCheckBox>(config, control)->layoutDirection(), Qt::RightToLeft);
        }
        EXPECT_EQ(Find<QComboBox>(config, id::kActivity)->count(), 2);
        EXPECT_EQ(Find<QComboBox>(config, id::kActivity)->itemText(0), "Passive");
        EXPECT_EQ(Find<QComboBox>(config, id::kTimeout)->itemText(0), "Long Timeout");
        EXPECT_TRUE(Find<QComboBox>(config, id::kAggregationIdChooser)->isEditable());
        EXPECT_TRUE(Find<QPushButton>(config, id::kOk)->isDefault());
        // A click on the never-enabled box changes nothing.
        ClickCheck(config, id::kLacpCheck);
        EXPECT_TRUE(lacp->isChecked());
        SavePng(config, "port-configuration-lacp");
        PressOk(config);
    }));
    // One box only: this rule stops the operation before the reminder, while the other refusals
    // come after it.
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Aggregation/LACP not Enabled"});
    EXPECT_EQ(Boxes()[0].caption, kErrorCaption);
    EXPECT_EQ(Boxes()[0].type, UINT(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(DeviceRequests(), requests);
    EXPECT_EQ(ConfigFile(), before);
}

TEST_F(ConfigurePortTest, MasterWithoutFreePortsGetsNoAddPorts)
{
    // Port 3 already belongs to an aggregation and port 4 is the one being configured, so no free
    // port is left to offer.
    WriteConfigFile(kHeader + Line(3, 1, 0, 0, 0, 1, 3) + kTrailer);
    StartDriver("3,4");
    auto dialog = Open();
    Pick(dialog.get(), "4", true);
    ModalScript script;
    script.Then("Port Configuration", MakeMaster);
    Configure(dialog.get());
    EXPECT_TRUE(script.done());
    // The script expects one dialog, and the titles seen prove that no second one came up after
    // it.
    EXPECT_EQ(script.seen(), std::vector<std::string>{"Port Configuration"});
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kMasterReminder});
    // Port 4 now heads an aggregation of its own, beside the one that port 3 already had.
    EXPECT_EQ(Entries(Find<QComboBox>(dialog.get(), id::kAggregationIds)), (QStringList{"3", "4"}));
}

TEST_F(ConfigurePortTest, UnwritableFileStopsBeforeTheRefresh)
{
    StartDriver("3,4");
    // A directory where the file should be: no program can write it.
    std::filesystem::create_directories(root_ + "/system32/drivers/tarnconfig.dat");
    auto dialog = Open();
    Pick(dialog.get(), "3", true);
    ModalScript script;
    // Add Ports comes up here because port 4 is free. Cancel there adds no port but does not undo
    // the master, and the operation goes on to write the file.
    script
        .Then("Port Configuration", MakeMaster)
        .Then("Add Ports", [](QWidget *add) { PressCancel(add); });
    Configure(dialog.get());
    ASSERT_TRUE(script.done());
    // The second box reports the failed write. The driver has the change by then, since the
    // set-port request goes out before the file is opened.
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kMasterReminder, "Unable to open the configuration file"}));
    EXPECT_EQ(Boxes().back().caption, kErrorCaption);
    EXPECT_EQ(Boxes().back().type, UINT(MB_OK | MB_ICONHAND));
    // Not refreshed: the row and the choosers show the old state ...
    EXPECT_EQ(Cell(dialog.get(), 0, 3), "no");
    // The chooser would list "3" after a refresh. It is still empty, so the operation ended at the
    // failed write.
    EXPECT_EQ(Find<QComboBox>(dialog.get(), id::kAggregationIds)->count(), 0);
    Leave(dialog);
    // ... while the driver holds the new one.
    EXPECT_EQ(RecordOf(DriverTable(), 3).AggregatorPort, 1);
}

}  // namespace
