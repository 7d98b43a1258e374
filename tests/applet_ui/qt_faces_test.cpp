// SPDX-License-Identifier: Apache-2.0
// What reaches the screen through the Qt faces: MessageBoxA as a modal Qt
// box with its caption, text, icon and buttons, and the main dialog the
// Control Panel entry opens modally, with every box of the start shown.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "dialog_fixture.h"
#include "layouts.h"
#include "entry/main_dialog.h"
#include "qt_message_box.h"

// The Control Panel entry of the module (applet/entry).
extern "C" LONG APIENTRY CPlApplet(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2);

namespace {

using namespace dialogtest;

// Shows real Qt windows and answers them by script, to check what MessageBoxA and the Control
// Panel entry put on the screen. A modal call returns only once its window is closed, so each test
// first registers the steps for the expected window titles and then makes the call. The steps
// inspect the window, save a picture and click a button; afterwards the script tells whether they
// ran. Resetting the fixture's recorder decides whether the entry shows Qt boxes or leaves them to
// the host.
class QtFacesTest : public DialogTest {};

struct BoxCase {
    const char *name;
    UINT type;
    QMessageBox::Icon icon;
    std::vector<QMessageBox::StandardButton> buttons;
    // The button the script clicks; answer is the Windows result the call must return for it.
    QMessageBox::StandardButton press;
    int answer;
};

void PrintTo(const BoxCase &c, std::ostream *out) { *out << c.name; }

class QtMessageBoxFace : public QtFacesTest, public ::testing::WithParamInterface<BoxCase> {};

// The same text goes through for each style, with its brackets and line breaks, so the cases
// differ only in type, icon, buttons and answer.
TEST_P(QtMessageBoxFace, ShowsCaptionTextIconAndButtonsAndAnswers)
{
    const BoxCase &c = GetParam();
    qelzan::ui::QtMessageBoxes shown;
    const char *text = "Make sure Network [IP] bindings are enabled for all Master [Aggregator] ports and Disabled "
                       "for other ports. \n\n Do you want to exit ?";
    ModalScript script;
    script.Then("Information", [&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Ends only this step, not the whole test function, before the null pointer would be used.
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QString::fromLatin1(text));
        // Plain text keeps Qt from guessing a format, so the text is shown literally.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->icon(), c.icon);
        std::vector<QMessageBox::StandardButton> buttons;
        for (QAbstractButton *button : box->buttons()) buttons.push_back(box->standardButton(button));
        // Qt may order the buttons by platform layout, so both lists are sorted and only the set
        // is compared.
        std::sort(buttons.begin(), buttons.end());
        auto expected = c.buttons;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(buttons, expected);
        EXPECT_TRUE(box->isModal());
        SavePng(box, std::string("message-box-") + c.name);
        // Comes last because the click closes the box and lets MessageBoxA return.
        ClickWidget(box->button(c.press));
    });
    EXPECT_EQ(MessageBoxA(nullptr, text, "Information", c.type), c.answer);
    // Fails when the box never appeared, which the return value alone would not prove.
    EXPECT_TRUE(script.done());
}

// The two question cases differ only in the button pressed: Yes must give IDYES and No must give
// IDNO. MB_OK is zero, so "no-icon" passes a type with no bits set.
INSTANTIATE_TEST_SUITE_P(
    Styles, QtMessageBoxFace,
    ::testing::Values(
        BoxCase{"question-yes", MB_YESNO | MB_ICONINFORMATION, QMessageBox::Information,
                {QMessageBox::Yes, QMessageBox::No}, QMessageBox::Yes, IDYES},
        BoxCase{"question-no", MB_YESNO | MB_ICONINFORMATION, QMessageBox::Information,
                {QMessageBox::Yes, QMessageBox::No}, QMessageBox::No, IDNO},
        BoxCase{"exclamation", MB_OK | MB_ICONEXCLAMATION, QMessageBox::Warning, {QMessageBox::Ok}, QMessageBox::Ok, IDOK},
        BoxCase{"stop", MB_OK | MB_ICONHAND, QMessageBox::Critical, {QMessageBox::Ok}, QMessageBox::Ok, IDOK},
        BoxCase{"no-icon", MB_OK, QMessageBox::NoIcon, {QMessageBox::Ok}, QMessageBox::Ok, IDOK}),
    [](const auto &info) {
        std::string name = info.param.name;
        // Dashes are not allowed in googletest names. The pictures keep them, since they use the
        // case's own name.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(QtFacesTest, DoubleClickInTheControlPanelOpensTheMainDialogModallyWithoutOwner)
{
    StartDriver("3,4,5");
    boxes_.reset();  // a host that answers no box itself: the entry shows Qt boxes
    ModalScript script;
    // The steps follow the order of the windows: Exit in the main dialog raises the question, and
    // Yes there lets the entry return.
    script
        .Then("Link Aggregation Configuration",
              [](QWidget *main) {
                  // The call below passes a null window handle, so the dialog has no parent, yet
                  // it must still be modal.
                  EXPECT_EQ(main->parentWidget(), nullptr);
                  EXPECT_TRUE(main->isModal());
                  SavePng(main, "main-dialog-from-entry");
                  ClickWidget(Find<QPushButton>(main, qelzan::ui::id::kExit));
              })
        .Then("Information", [](QWidget *box) {
            SavePng(box, "exit-question");
            ClickWidget(qobject_cast<QMessageBox *>(box)->button(QMessageBox::Yes));
        });
    EXPECT_EQ(CPlApplet(nullptr, CPL_DBLCLK, 0, 0), 1);
    EXPECT_TRUE(script.done());
    // The device is free again.
    EXPECT_EQ(DriverTable().count(), 3u);
}

// No driver is started here, so opening the device fails and the run ends after the box.
TEST_F(QtFacesTest, EntryWithoutDriverShowsItsBoxAndEnds)
{
    boxes_.reset();
    ModalScript script;
    script.Then("QelZan", [](QWidget *box) {
        auto *message = qobject_cast<QMessageBox *>(box);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text(), "Could not open tarn driver");
        EXPECT_EQ(message->icon(), QMessageBox::Warning);
        SavePng(box, "could-not-open-tarn-driver");
        ClickWidget(message->button(QMessageBox::Ok));
    });
    qelzan::RunMainDialog();
    EXPECT_TRUE(script.done());
    // One window in all: the main dialog must not follow the box.
    EXPECT_EQ(script.seen().size(), 1u);
}

// The recorder is left in place, so the box must land there with a null owner, and the empty
// script must see no Qt window.
TEST_F(QtFacesTest, EntryLeavesTheHostsOwnBoxesToTheHost)
{
    // The fixture's recorder plays a host that answers boxes itself.
    ModalScript none;
    qelzan::RunMainDialog();
    EXPECT_TRUE(none.seen().empty());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, "Could not open tarn driver");
    EXPECT_EQ(Boxes()[0].owner, nullptr);
}

}  // namespace
