// SPDX-License-Identifier: Apache-2.0
// Every control of each dialog's table is on its Qt face: the widget of its
// kind, its label or caption, its enabled state at start, inside the group
// box that frames it.  No driver is needed to build the two port dialogs.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <memory>
#include <set>

#include "about_widget.h"
#include "add_ports_dialog.h"
#include "add_ports_widget.h"
#include "control_builder.h"
#include "dialog_fixture.h"
#include "layouts.h"
#include "port_configuration_dialog.h"
#include "port_configuration_widget.h"

namespace {

using namespace qelzan::ui;

bool IsKind(QWidget *widget, ControlKind kind)
{
    switch (kind) {
    case ControlKind::GroupBox: return qobject_cast<QGroupBox *>(widget) != nullptr;
    case ControlKind::StaticText:
    case ControlKind::Icon: return qobject_cast<QLabel *>(widget) != nullptr;
    case ControlKind::ComboEdit: {
        auto *combo = qobject_cast<QComboBox *>(widget);
        return combo && combo->isEditable();
    }
    case ControlKind::DropDownList: {
        auto *combo = qobject_cast<QComboBox *>(widget);
        return combo && !combo->isEditable();
    }
    case ControlKind::Edit: {
        auto *edit = qobject_cast<QLineEdit *>(widget);
        return edit && !edit->isReadOnly();
    }
    case ControlKind::ReadOnlyEdit: {
        auto *edit = qobject_cast<QLineEdit *>(widget);
        return edit && edit->isReadOnly();
    }
    case ControlKind::ListView: return qobject_cast<QTableWidget *>(widget) != nullptr;
    case ControlKind::CheckBox: return qobject_cast<QCheckBox *>(widget) != nullptr;
    case ControlKind::PushButton: return qobject_cast<QPushButton *>(widget) != nullptr;
    }
    return false;
}

QString Caption(QWidget *widget)
{
    if (auto *group = qobject_cast<QGroupBox *>(widget)) return group->title();
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) return button->text();
    return {};
}

// Checks the controls with an id of their own against the table.
void ExpectTable(QWidget *dialog, std::span<const ControlLayout> layout, const std::set<int> &changing_titles = {})
{
    for (const ControlLayout &control : layout) {
        if (control.id == 0) continue;
        SCOPED_TRACE(control.id);
        QWidget *widget = dialog->findChild<QWidget *>(ControlName(control.id));
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(IsKind(widget, control.kind));
        EXPECT_EQ(widget->isEnabled(), control.enabled);
        const bool captioned = control.kind == ControlKind::GroupBox || control.kind == ControlKind::CheckBox ||
                               control.kind == ControlKind::PushButton;
        if (captioned && !changing_titles.count(control.id)) {
            EXPECT_EQ(Caption(widget), QString::fromLatin1(control.label));
        }
        if (!captioned && control.label[0] != '\0') {
            auto *side = dialog->findChild<QLabel *>(QStringLiteral("label_%1").arg(control.id));
            ASSERT_NE(side, nullptr);
            EXPECT_EQ(side->text(), QString::fromLatin1(control.label));
        }
        if (control.group >= 0) {
            const ControlLayout &group = layout[static_cast<size_t>(control.group)];
            QWidget *frame = group.id != 0 ? dialog->findChild<QWidget *>(ControlName(group.id)) : nullptr;
            if (frame) {
                EXPECT_TRUE(frame->isAncestorOf(widget));
            }
        }
        if (control.kind == ControlKind::ListView) {
            auto *list = qobject_cast<QTableWidget *>(widget);
            ASSERT_EQ(list->columnCount(), static_cast<int>(control.columns.size()));
            for (int c = 0; c < list->columnCount(); ++c) {
                EXPECT_EQ(list->horizontalHeaderItem(c)->text(), control.columns[static_cast<size_t>(c)].title);
                EXPECT_EQ(list->columnWidth(c), control.columns[static_cast<size_t>(c)].width);
            }
            EXPECT_EQ(list->selectionMode(), control.multi_select ? QAbstractItemView::ExtendedSelection
                                                               : QAbstractItemView::SingleSelection);
        }
        if (control.kind == ControlKind::DropDownList && !control.items.empty()) {
            auto *combo = qobject_cast<QComboBox *>(widget);
            ASSERT_EQ(combo->count(), static_cast<int>(control.items.size()));
            for (int i = 0; i < combo->count(); ++i) EXPECT_EQ(combo->itemText(i), control.items[static_cast<size_t>(i)]);
        }
    }
}

class DialogLayout : public ::testing::Test {
protected:
    win32host::MessageBoxRecorder boxes_;
};

TEST_F(DialogLayout, PortConfigurationShowsItsWholeTable)
{
    PORT_CONFIG free_port{};
    free_port.portnumber = 9;
    qelzan::PortTable table{{free_port}};
    PortConfigurationDialog logic(table, table.records[0]);
    PortConfigurationWidget widget(logic);
    widget.show();
    EXPECT_EQ(widget.windowTitle(), "Port Configuration");
    ExpectTable(&widget, PortConfigurationLayout(), {id::kPortGroup});
    EXPECT_EQ(dialogtest::Find<QGroupBox>(&widget, id::kPortGroup)->title(), "Port Number : 9");
}

TEST_F(DialogLayout, AddPortsShowsItsWholeTable)
{
    qelzan::PortTable table;
    AddPortsDialog logic(table, 3, INVALID_HANDLE_VALUE);
    AddPortsWidget widget(logic);
    widget.show();
    EXPECT_EQ(widget.windowTitle(), "Add Ports");
    ExpectTable(&widget, AddPortsLayout());
    QStringList groups;
    for (QGroupBox *group : widget.findChildren<QGroupBox *>()) groups << group->title();
    EXPECT_EQ(groups, QStringList{"Port Characteristics"});
}

TEST_F(DialogLayout, AboutShowsItsWholeTable)
{
    AboutWidget widget;
    widget.show();
    EXPECT_EQ(widget.windowTitle(), "About Zan");
    ExpectTable(&widget, AboutLayout());
    QStringList texts;
    for (QLabel *label : widget.findChildren<QLabel *>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Link Aggregation Version 1.0"));
    EXPECT_FALSE(widget.windowIcon().isNull());
}

}  // namespace
