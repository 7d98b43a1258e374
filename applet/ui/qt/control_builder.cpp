// SPDX-License-Identifier: Apache-2.0
// control_builder.cpp - widgets from a control table.
#include "control_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialog_icon.h"
#include "report_list.h"

namespace qelzan::ui {

// Turns a control table into the live widgets of a dialog. BuildControls walks the table once, has
// MakeWidget create each entry, names it and places it in a group box's grid, in a shared grid for
// loose controls or in the bottom button row. Widgets are stored at the same index as their table
// entry, and both group lookup and ById depend on that. Qt's parent ownership frees the widgets
// with the dialog, so BuiltControls only borrows them.
QString ControlName(int control_id) { return QStringLiteral("control_%1").arg(control_id); }

// A linear search that returns the first match, or nullptr when the table has no such id. The
// layout member is a span and copies nothing, so the table must outlive this object.
QWidget *BuiltControls::ById(int control_id) const
{
    for (size_t i = 0; i < layout.size(); ++i)
        if (layout[i].id == control_id) return widgets[i];
    return nullptr;
}

namespace {

QWidget *MakeWidget(const ControlLayout &control, QWidget *parent)
{
    const QString label = QString::fromLatin1(control.label);
    const QString text = QString::fromLatin1(control.text);
    switch (control.kind) {
    case ControlKind::GroupBox:
        return new QGroupBox(label, parent);
    case ControlKind::StaticText: {
        auto *shown = new QLabel(text, parent);
        // Without this QLabel guesses the format, and a text that looks like markup would be
        // rendered as rich text.
        shown->setTextFormat(Qt::PlainText);
        return shown;
    }
    case ControlKind::Icon: {
        auto *shown = new QLabel(parent);
        shown->setPixmap(DialogIcon().pixmap(32, 32));
        return shown;
    }
    case ControlKind::ComboEdit: {
        auto *combo = new QComboBox(parent);
        combo->setEditable(true);
        // Pressing Enter in the edit field must not add the typed text to the list, whose entries
        // come from the dialog logic.
        combo->setInsertPolicy(QComboBox::NoInsert);
        // An editable combo box completes by default, so typing "1" could turn into "12" when that
        // entry exists. Without a completer the field holds just what was typed.
        combo->setCompleter(nullptr);
        combo->setMinimumContentsLength(8);
        return combo;
    }
    case ControlKind::DropDownList: {
        auto *combo = new QComboBox(parent);
        for (const char *item : control.items) combo->addItem(QString::fromLatin1(item));
        combo->setMinimumContentsLength(8);
        return combo;
    }
    case ControlKind::Edit:
    case ControlKind::ReadOnlyEdit: {
        auto *edit = new QLineEdit(text, parent);
        edit->setReadOnly(control.kind == ControlKind::ReadOnlyEdit);
        return edit;
    }
    case ControlKind::ListView:
        return new ReportList(control.columns, control.multi_select, parent);
    case ControlKind::CheckBox: {
        auto *check = new QCheckBox(label, parent);
        // The label stands left of the box.
        check->setLayoutDirection(Qt::RightToLeft);
        return check;
    }
    case ControlKind::PushButton: {
        auto *button = new QPushButton(label, parent);
        // Buttons in a QDialog are auto-default unless told otherwise, and one with the focus
        // would then take Enter. Switching that off leaves Enter to the button the table marks as
        // default.
        button->setAutoDefault(false);
        button->setDefault(control.default_button);
        return button;
    }
    }
    return nullptr;
}

// Group boxes, check boxes and push buttons already got the label as their own caption in
// MakeWidget, so a separate one would show it twice. The label must not be null, as its first
// character is read.
bool HasSideLabel(const ControlLayout &control)
{
    if (control.label[0] == '\0') return false;
    switch (control.kind) {
    case ControlKind::GroupBox:
    case ControlKind::CheckBox:
    case ControlKind::PushButton:
        return false;
    default:
        return true;
    }
}

}  // namespace

BuiltControls BuildControls(QDialog &dialog, std::span<const ControlLayout> layout)
{
    BuiltControls built;
    built.layout = layout;
    auto *top = new QVBoxLayout(&dialog);
    QGridLayout *loose = nullptr;  // controls outside any group box
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    std::map<size_t, QGridLayout *> grids;

    for (size_t i = 0; i < layout.size(); ++i) {
        const ControlLayout &control = layout[i];
        QGridLayout *grid = nullptr;
        QWidget *parent = &dialog;
        if (control.group >= 0) {
            // A group box has to come before its members in the table. With a box at entry 0, a
            // control whose group is 0 finds grids[0] and widgets[0]; a group that is not an
            // earlier group box makes at() throw std::out_of_range.
            grid = grids.at(static_cast<size_t>(control.group));
            parent = built.widgets[static_cast<size_t>(control.group)];
        }
        QWidget *widget = MakeWidget(control, parent);
        widget->setObjectName(control.id != 0 ? ControlName(control.id) : QStringLiteral("static_%1").arg(i));
        widget->setEnabled(control.enabled);
        // Done before either continue below, so that buttons and group boxes keep their index too.
        built.widgets.push_back(widget);

        if (control.kind == ControlKind::PushButton) {
            buttons->addWidget(widget);
            continue;
        }
        if (control.kind == ControlKind::GroupBox) {
            grids[i] = new QGridLayout(widget);
            top->addWidget(widget);
            continue;
        }
        if (!grid) {
            // The loose grid is created on first use, so it sits in the column where the first
            // loose control appears in the table.
            if (!loose) {
                loose = new QGridLayout;
                top->addLayout(loose);
            }
            grid = loose;
        }
        // An empty QGridLayout reports one row, so the first control lands in row 1, the next in
        // row 2, and row 0 stays empty.
        const int row = grid->rowCount();
        if (HasSideLabel(control)) {
            auto *side = new QLabel(QString::fromLatin1(control.label), parent);
            side->setObjectName(QStringLiteral("label_%1").arg(control.id));
            side->setBuddy(widget);
            grid->addWidget(side, row, 0);
            grid->addWidget(widget, row, 1);
        } else if (control.kind == ControlKind::CheckBox) {
            // Left alignment keeps the check box at its natural width. Stretched over the cell,
            // its right-to-left layout would push box and label to the far right.
            grid->addWidget(widget, row, 0, 1, 1, Qt::AlignLeft);
        } else {
            grid->addWidget(widget, row, 0, 1, 2);
        }
    }
    // Added last, so the buttons end up at the bottom wherever the table lists them. The stretch
    // in front pushes them to the right.
    top->addLayout(buttons);
    return built;
}

}  // namespace qelzan::ui
