// SPDX-License-Identifier: Apache-2.0
// port_configuration_widget.cpp - the Port Configuration dialog in Qt Widgets.
#include "port_configuration_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "dialog_icon.h"
#include "texts.h"

namespace qelzan::ui {

// Binds a Port Configuration logic object to Qt widgets, with the logic holding the real state. A
// click on a check box goes to the logic first, and Show then copies all its controls back, so the
// widgets display what the rules allowed and not what was clicked. Chooser input is only passed
// on. OK asks the logic and may leave the dialog open, while Cancel closes it without asking.
PortConfigurationWidget::PortConfigurationWidget(PortConfigurationDialog &logic, QWidget *parent)
    : QDialog(parent), logic_(logic)
{
    setWindowTitle(QString::fromLatin1(text::kPortConfigurationTitle));
    setWindowIcon(DialogIcon());
    built_ = BuildControls(*this, PortConfigurationLayout());
    group_ = static_cast<QGroupBox *>(built_.ById(id::kPortGroup));
    aggregation_ = static_cast<QCheckBox *>(built_.ById(id::kAggregationCheck));
    lacp_ = static_cast<QCheckBox *>(built_.ById(id::kLacpCheck));
    master_port_ = static_cast<QCheckBox *>(built_.ById(id::kMasterPortCheck));
    key_ = static_cast<QLineEdit *>(built_.ById(id::kPortKey));
    chooser_ = static_cast<QComboBox *>(built_.ById(id::kAggregationIdChooser));
    activity_ = static_cast<QComboBox *>(built_.ById(id::kActivity));
    timeout_ = static_cast<QComboBox *>(built_.ById(id::kTimeout));

    // Qt has already toggled the box when clicked arrives, so Show is needed to undo a change the
    // logic refused. setChecked does not emit clicked, so Show cannot start this handler again.
    connect(aggregation_, &QCheckBox::clicked, this, [this] {
        logic_.ClickAggregation();
        Show();
    });
    connect(master_port_, &QCheckBox::clicked, this, [this] {
        logic_.ClickMasterPort();
        Show();
    });
    connect(lacp_, &QCheckBox::clicked, this, [this] {
        logic_.ClickLacp();
        Show();
    });
    connect(chooser_, &QComboBox::activated, this, [this](int index) { logic_.SelectAggregationId(index); });
    // textEdited reports typing only, not the setEditText in Show. Show is not called here, as
    // refilling the chooser on each key would disturb the cursor.
    connect(chooser_->lineEdit(), &QLineEdit::textEdited, this,
            [this](const QString &typed) { logic_.TypeAggregationId(typed.toStdString()); });
    connect(static_cast<QPushButton *>(built_.ById(id::kOk)), &QPushButton::clicked, this,
            &PortConfigurationWidget::accept);
    connect(static_cast<QPushButton *>(built_.ById(id::kCancel)), &QPushButton::clicked, this,
            &PortConfigurationWidget::reject);

    // Start comes before the first Show, which displays whatever the logic's controls hold at that
    // moment.
    logic_.Start();
    Show();
}

void PortConfigurationWidget::Show()
{
    const PortConfigurationControls &shown = logic_.controls();
    group_->setTitle(QString::fromStdString(shown.group_title));
    aggregation_->setChecked(shown.aggregation);
    lacp_->setChecked(shown.lacp);
    master_port_->setChecked(shown.master_port);
    key_->setText(QString::fromStdString(shown.key));
    activity_->setCurrentIndex(shown.activity);
    timeout_->setCurrentIndex(shown.timeout);
    // Guards the chooser alone, from here to the end of the function, while its list is replaced.
    QSignalBlocker quiet(chooser_);
    chooser_->clear();
    for (const std::string &entry : shown.aggregation_id.entries) chooser_->addItem(QString::fromStdString(entry));
    chooser_->setCurrentIndex(shown.aggregation_id.selected);
    // With no entry selected the logic's text is shown instead. This has to follow
    // setCurrentIndex, which empties the edit field for -1.
    if (shown.aggregation_id.selected < 0) chooser_->setEditText(QString::fromStdString(shown.aggregation_id.text));
    chooser_->setEnabled(shown.aggregation_id.enabled);
}

void PortConfigurationWidget::accept()
{
    // Only a true result reaches the base class and ends exec(). After false the dialog stays open
    // with its input, and the focus moves to the chooser if the logic asks for it.
    if (logic_.Ok()) {
        QDialog::accept();
        return;
    }
    if (logic_.focus_chooser()) chooser_->setFocus(Qt::OtherFocusReason);
}

}  // namespace qelzan::ui
