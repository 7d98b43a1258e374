// SPDX-License-Identifier: Apache-2.0
// The main dialog on the offscreen platform against tarnd with simulated
// adapters: its controls at start, the choosers and the list, the exit
// question, the ends without question, and the device it holds.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "dialog_fixture.h"
#include "driver_client.h"
#include "layouts.h"
#include "main_dialog_widget.h"

namespace {

using namespace dialogtest;
namespace id = qelzan::ui::id;
using qelzan::ui::MainDialogWidget;

class MainDialogTest : public DialogTest {
protected:
    // A main dialog started and shown (not modal: the test drives it).
    std::unique_ptr<MainDialogWidget> Open()
    {
        auto dialog = std::make_unique<MainDialogWidget>();
        started_ = dialog->logic().Start();
        dialog->show();
        WaitUntil([&] { return dialog->isVisible(); });
        return dialog;
    }
    QComboBox *Ports(QWidget *d) { return Find<QComboBox>(d, id::kPorts); }
    QComboBox *Ids(QWidget *d) { return Find<QComboBox>(d, id::kAggregationIds); }
    QTableWidget *List(QWidget *d) { return Find<QTableWidget>(d, id::kList); }
    QString Field(QWidget *d, int control) { return Find<QLineEdit>(d, control)->text(); }
    QString Cell(QWidget *d, int row, int column) { return List(d)->item(row, column)->text(); }
    static QStringList Entries(QComboBox *combo)
    {
        QStringList entries;
        for (int i = 0; i < combo->count(); ++i) entries << combo->itemText(i);
        return entries;
    }
    bool started_ = false;
};

TEST_F(MainDialogTest, ControlsAtStart)
{
    StartDriver("3,4,5");
    auto dialog = Open();
    ASSERT_TRUE(started_);
    EXPECT_EQ(dialog->windowTitle(), "Link Aggregation Configuration");
    // Every control of the table, with its label, group and initial state.
    for (const qelzan::ui::ControlLayout &row : qelzan::ui::MainDialogLayout()) {
        if (row.id == 0) continue;
        QWidget *control = Find<QWidget>(dialog.get(), row.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->isEnabled(), row.enabled) << row.id;
        EXPECT_TRUE(control->isVisible()) << row.id;
    }
    EXPECT_EQ(Find<QGroupBox>(dialog.get(), id::kControllerGroup)->title(),
              "Network Controller Name [ Friendly Name of the Adapter ]");
    EXPECT_EQ(Find<QLabel>(dialog.get(), id::kAdapterName)->text(), "No Port Selected.");
    EXPECT_EQ(Find<QLabel>(dialog.get(), id::kAdapterName)->parentWidget(),
              Find<QGroupBox>(dialog.get(), id::kControllerGroup));
    QStringList groups;
    for (QGroupBox *group : dialog->findChildren<QGroupBox *>()) groups << group->title();
    EXPECT_TRUE(groups.contains("Master and Aggregation Ports"));
    EXPECT_TRUE(groups.contains("Aggregator Information"));
    EXPECT_EQ(dialog->findChild<QLabel *>("label_1005")->text(), "Ports:");
    EXPECT_EQ(dialog->findChild<QLabel *>("label_1022")->text(), "Aggregation ID:");
    EXPECT_EQ(dialog->findChild<QLabel *>("label_1026")->text(), "KEY:");
    EXPECT_EQ(dialog->findChild<QLabel *>("label_1027")->text(), "LACP:");
    EXPECT_EQ(dialog->findChild<QLabel *>("label_1028")->text(), "GEC:");
    EXPECT_TRUE(Ports(dialog.get())->isEditable());
    EXPECT_FALSE(Ids(dialog.get())->isEditable());
    for (int field : {id::kKey, id::kLacp, id::kGec}) {
        EXPECT_TRUE(Find<QLineEdit>(dialog.get(), field)->isReadOnly());
        EXPECT_EQ(Field(dialog.get(), field), "");
    }
    EXPECT_EQ(Find<QPushButton>(dialog.get(), id::kConfigurePort)->text(), "&Configure Port");
    EXPECT_EQ(Find<QPushButton>(dialog.get(), id::kExit)->text(), "E&xit");
    EXPECT_TRUE(Find<QPushButton>(dialog.get(), id::kExit)->isDefault());

    // The list: five columns of 80 in order, left-aligned, grid, whole rows,
    // one at a time, no rows yet.
    QTableWidget *list = List(dialog.get());
    ASSERT_EQ(list->columnCount(), 5);
    const char *titles[] = {"Port Number", "LACP Timeout", "LACP Activity", "Master Port", "Aggregation"};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(list->horizontalHeaderItem(c)->text(), titles[c]);
        EXPECT_EQ(list->columnWidth(c), 80);
    }
    EXPECT_EQ(list->horizontalHeader()->defaultAlignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->rowCount(), 0);

    // No master yet: "Aggregation ID:" empty; every port free.
    EXPECT_EQ(Ids(dialog.get())->count(), 0);
    EXPECT_EQ(Entries(Ports(dialog.get())), (QStringList{"3", "4", "5"}));
    SavePng(dialog.get(), "main-dialog-start");
}

TEST_F(MainDialogTest, FreePortShowsItsRowFieldsAndAdapter)
{
    StartDriver("3,4,5");
    auto dialog = Open();
    ChooseEntry(Ports(dialog.get()), "4");
    QTableWidget *list = List(dialog.get());
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(Cell(dialog.get(), 0, 0), "4");
    EXPECT_EQ(Cell(dialog.get(), 0, 1), "LongTimeout");
    EXPECT_EQ(Cell(dialog.get(), 0, 2), "Passive");
    EXPECT_EQ(Cell(dialog.get(), 0, 3), "no");
    EXPECT_EQ(Cell(dialog.get(), 0, 4), "0");
    EXPECT_EQ(list->item(0, 0)->foreground().color(), QColor(170, 30, 30));
    EXPECT_EQ(Field(dialog.get(), id::kKey), "0");
    EXPECT_EQ(Field(dialog.get(), id::kLacp), "Disabled");
    EXPECT_EQ(Field(dialog.get(), id::kGec), "Disabled");
    EXPECT_NE(Find<QLabel>(dialog.get(), id::kAdapterName)->text(), "No Port Selected.");
    EXPECT_TRUE(Boxes().empty()) << BoxTexts()[0];
    // Nothing picked yet: Configure Port stays disabled.
    EXPECT_FALSE(Find<QPushButton>(dialog.get(), id::kConfigurePort)->isEnabled());
    SavePng(dialog.get(), "main-dialog-free-port");
}

TEST_F(MainDialogTest, AggregationListsItsMembersAndAFreePortReplacesThem)
{
    WriteConfigFile(";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
                    "003:001:000:0:0:1:003\r\n004:001:000:0:0:0:003\r\n005:001:000:0:0:0:003\r\n"
                    ";end of port details\r\n");
    StartDriver("3,4,5,6");
    auto dialog = Open();
    EXPECT_EQ(Entries(Ids(dialog.get())), QStringList{"3"});
    EXPECT_EQ(Entries(Ports(dialog.get())), QStringList{"6"});
    ChooseEntry(Ids(dialog.get()), "3");
    ASSERT_EQ(List(dialog.get())->rowCount(), 3);
    EXPECT_EQ(Cell(dialog.get(), 0, 0), "3");
    EXPECT_EQ(Cell(dialog.get(), 0, 3), "yes");
    EXPECT_EQ(Cell(dialog.get(), 1, 0), "4");
    EXPECT_EQ(Cell(dialog.get(), 1, 3), "no");
    EXPECT_EQ(Cell(dialog.get(), 2, 4), "3");
    EXPECT_EQ(Field(dialog.get(), id::kGec), "Enabled");
    EXPECT_EQ(Field(dialog.get(), id::kLacp), "Disabled");
    SavePng(dialog.get(), "main-dialog-aggregation");
    ChooseEntry(Ports(dialog.get()), "6");
    ASSERT_EQ(List(dialog.get())->rowCount(), 1);
    EXPECT_EQ(Cell(dialog.get(), 0, 0), "6");
    EXPECT_EQ(Field(dialog.get(), id::kGec), "Disabled");
}

TEST_F(MainDialogTest, PickingARowNamesItsAdapterAndEnablesConfigurePortForGood)
{
    StartDriver("3,4");
    auto dialog = Open();
    auto *configure = Find<QPushButton>(dialog.get(), id::kConfigurePort);
    ChooseEntry(Ports(dialog.get()), "3");
    const QString first = Find<QLabel>(dialog.get(), id::kAdapterName)->text();
    ChooseEntry(Ports(dialog.get()), "4");
    const QString second = Find<QLabel>(dialog.get(), id::kAdapterName)->text();
    EXPECT_NE(first, second);
    ClickRow(List(dialog.get()), 0);
    EXPECT_TRUE(configure->isEnabled());
    EXPECT_EQ(Find<QLabel>(dialog.get(), id::kAdapterName)->text(), second);
    // A click on the empty part: enabled all the same, no row selected, and
    // the button then does nothing (no dialog opens).
    ChooseEntry(Ports(dialog.get()), "3");
    ClickRow(List(dialog.get()), -1);
    EXPECT_TRUE(configure->isEnabled());
    EXPECT_TRUE(List(dialog.get())->selectedItems().isEmpty());
    ModalScript none;
    ClickWidget(configure);
    EXPECT_TRUE(none.seen().empty());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(MainDialogTest, EmptyPartOfTheListEnablesConfigurePortOnAFreshDialog)
{
    StartDriver("3");
    auto dialog = Open();
    ClickRow(List(dialog.get()), -1);
    EXPECT_TRUE(Find<QPushButton>(dialog.get(), id::kConfigurePort)->isEnabled());
}

TEST_F(MainDialogTest, AdapterNotFoundIsAnnouncedAndTheNameKept)
{
    StartDriver("3,4,5");
    // The second instance (port 4) loses its address: port 3 is still found
    // before it, ports 4 and 5 are not.
    RemoveMacAddress("025441524E03");
    auto dialog = Open();
    ChooseEntry(Ports(dialog.get()), "3");
    const QString name_of_3 = Find<QLabel>(dialog.get(), id::kAdapterName)->text();
    EXPECT_EQ(name_of_3, "Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter");
    ASSERT_TRUE(Boxes().empty());
    ChooseEntry(Ports(dialog.get()), "5");
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Not able to get the Network Controller Name of the Selected Adapter.");
    EXPECT_EQ(Boxes()[0].caption, "Notification Message");
    EXPECT_EQ(Boxes()[0].type, UINT(MB_OK | MB_ICONHAND));
    // The rest of the operation goes on; the name stays the last one found.
    EXPECT_EQ(Find<QLabel>(dialog.get(), id::kAdapterName)->text(), name_of_3);
    ASSERT_EQ(List(dialog.get())->rowCount(), 1);
    EXPECT_EQ(Cell(dialog.get(), 0, 0), "5");
    EXPECT_EQ(Field(dialog.get(), id::kGec), "Disabled");
}

TEST_F(MainDialogTest, ExitAsksAndNoKeepsEverything)
{
    StartDriver("3,4");
    AnswerBoxes({IDNO, IDYES});
    auto dialog = Open();
    ChooseEntry(Ports(dialog.get()), "3");
    boxes_->clear();
    ClickWidget(Find<QPushButton>(dialog.get(), id::kExit));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text,
              "Make sure Network [IP] bindings are enabled for all Master [Aggregator] ports and Disabled for other "
              "ports. \n\n Do you want to exit ?");
    EXPECT_EQ(Boxes()[0].caption, "Information");
    EXPECT_EQ(Boxes()[0].type, UINT(MB_YESNO | MB_ICONINFORMATION));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->logic().driver_open());
    EXPECT_EQ(List(dialog.get())->rowCount(), 1);
    // The device is still held: nobody else opens it.
    EXPECT_EQ(qelzan::OpenDriver(), INVALID_HANDLE_VALUE);

    ClickWidget(Find<QPushButton>(dialog.get(), id::kExit));
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->logic().driver_open());
    EXPECT_EQ(DriverTable().count(), 2u);
}

// Escape and the close box end the dialog without the question and let go
// of the device, so the next opening works.
enum class Ending { Escape, CloseBox };

void PrintTo(Ending ending, std::ostream *out) { *out << (ending == Ending::Escape ? "Escape" : "CloseBox"); }

class EndWithoutQuestion : public MainDialogTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndWithoutQuestion, ReleasesTheDevice)
{
    StartDriver("3,4");
    auto dialog = Open();
    ASSERT_TRUE(dialog->logic().driver_open());
    if (GetParam() == Ending::Escape)
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
    else
        dialog->close();
    EXPECT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(dialog->logic().driver_open());
    auto again = Open();
    EXPECT_TRUE(started_);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, EndWithoutQuestion, ::testing::Values(Ending::Escape, Ending::CloseBox),
                         [](const auto &info) { return ::testing::PrintToString(info.param); });

TEST_F(MainDialogTest, NoDriverEndsAtOnceWithItsMessage)
{
    MainDialogWidget dialog;
    EXPECT_EQ(dialog.Run(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Could not open tarn driver");
    EXPECT_EQ(Boxes()[0].caption, "QelZan");
    EXPECT_EQ(Boxes()[0].type, UINT(MB_OK | MB_ICONEXCLAMATION));
}

TEST_F(MainDialogTest, SecondWindowFindsTheDeviceHeld)
{
    StartDriver("3");
    auto first = Open();
    ASSERT_TRUE(started_);
    MainDialogWidget second;
    EXPECT_EQ(second.Run(), QDialog::Accepted);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Could not open tarn driver");
    EXPECT_TRUE(first->logic().driver_open());
}

TEST_F(MainDialogTest, DriverWithoutPortsStillOpens)
{
    StartDriver("");
    auto dialog = Open();
    EXPECT_TRUE(started_);
    EXPECT_EQ(Ports(dialog.get())->count(), 0);
    EXPECT_EQ(Ids(dialog.get())->count(), 0);
    EXPECT_EQ(List(dialog.get())->rowCount(), 0);
}

TEST_F(MainDialogTest, AboutBoxFromTheContextMenu)
{
    StartDriver("3");
    auto dialog = Open();
    QAction *about = dialog->findChild<QAction *>("about_command");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "&About Zan...");
    EXPECT_TRUE(dialog->actions().contains(about));
    EXPECT_EQ(dialog->contextMenuPolicy(), Qt::ActionsContextMenu);
    ModalScript script;
    script.Then("About Zan", [](QWidget *box) {
        QStringList texts;
        for (QLabel *label : box->findChildren<QLabel *>()) texts << label->text();
        EXPECT_TRUE(texts.contains("Link Aggregation Version 1.0"));
        SavePng(box, "about-zan");
        ClickWidget(Find<QPushButton>(box, id::kOk));
    });
    about->trigger();
    EXPECT_TRUE(script.done());
}

}  // namespace
