// SPDX-License-Identifier: Apache-2.0
// port_configuration_widget.h - the Qt face of the "Port Configuration"
// dialog.
#pragma once

#include <QDialog>

#include "control_builder.h"
#include "port_configuration_dialog.h"

// Declares a modal dialog that displays a logic object and reports input to it. The logic is held
// by reference and must outlive the widget. The control pointers are borrowed from built_, whose
// widgets belong to the dialog, so nothing here deletes them.
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;

namespace qelzan::ui {

class PortConfigurationWidget : public QDialog {
    Q_OBJECT
public:
    PortConfigurationWidget(PortConfigurationDialog &logic, QWidget *parent = nullptr);

    void accept() override;

private:
    void Show();

    PortConfigurationDialog &logic_;
    BuiltControls built_;
    QGroupBox *group_ = nullptr;
    QCheckBox *aggregation_ = nullptr;
    QCheckBox *lacp_ = nullptr;
    QCheckBox *master_port_ = nullptr;
    QLineEdit *key_ = nullptr;
    QComboBox *chooser_ = nullptr;
    QComboBox *activity_ = nullptr;
    QComboBox *timeout_ = nullptr;
};

}  // namespace qelzan::ui
