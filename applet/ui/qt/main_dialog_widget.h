// SPDX-License-Identifier: Apache-2.0
// main_dialog_widget.h - the Qt face of the main dialog: shows the logic's
// controls, forwards the user's events to it, and runs the dialogs it opens.
#pragma once

#include <QDialog>

#include <memory>

#include "control_builder.h"
#include "dialog_face.h"
#include "main_configuration_dialog.h"

class QComboBox;
class QLineEdit;
class QLabel;
class QPushButton;

namespace qelzan::ui {

class ReportList;

class MainDialogWidget : public QDialog, private DialogFace {
    Q_OBJECT
public:
    explicit MainDialogWidget(QWidget *parent = nullptr);
    ~MainDialogWidget() override;

    // Runs the start sequence, then the dialog modally, as the applet's entry
    // does.  Returns QDialog's result.
    int Run();

    MainDialog &logic() { return logic_; }

    void done(int result) override;
    void accept() override;  // the OK button is Exit: asks first

private:
    bool RunPortConfiguration(PortConfigurationDialog &dialog) override;
    bool RunAddPorts(AddPortsDialog &dialog) override;
    void RunAbout() override;
    void Refresh() override;

    MainDialog logic_;
    BuiltControls built_;
    QLabel *adapter_name_ = nullptr;
    QComboBox *ports_ = nullptr;
    QComboBox *aggregation_ids_ = nullptr;
    QLineEdit *key_ = nullptr;
    QLineEdit *lacp_ = nullptr;
    QLineEdit *gec_ = nullptr;
    ReportList *list_ = nullptr;
    QPushButton *configure_ = nullptr;
    std::vector<MainListRow> shown_rows_;  // what the list shows now
};

}  // namespace qelzan::ui
