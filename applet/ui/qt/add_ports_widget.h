// SPDX-License-Identifier: Apache-2.0
// add_ports_widget.h - the Qt face of the "Add Ports" dialog.
#pragma once

#include <QDialog>

#include "add_ports_dialog.h"
#include "control_builder.h"

namespace qelzan::ui {

class ReportList;

class AddPortsWidget : public QDialog {
    Q_OBJECT
public:
    AddPortsWidget(AddPortsDialog &logic, QWidget *parent = nullptr);

    void accept() override;

private:
    AddPortsDialog &logic_;
    BuiltControls built_;
    ReportList *list_ = nullptr;
};

}  // namespace qelzan::ui
