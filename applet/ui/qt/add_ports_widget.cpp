// SPDX-License-Identifier: Apache-2.0
// add_ports_widget.cpp - the Add Ports dialog in Qt Widgets.
#include "add_ports_widget.h"

#include <QPushButton>

#include "dialog_icon.h"
#include "report_list.h"
#include "texts.h"

namespace qelzan::ui {

// Shows an Add Ports logic object as a modal Qt dialog and hands the user's row selection back to
// it. The constructor builds the controls, starts the logic and only then copies its rows into the
// list. On OK, accept() passes the selected rows before calling Ok(), since Ok() takes no
// arguments and can work only with what the logic already holds. Cancel goes to reject(), which
// leaves the logic untouched.
AddPortsWidget::AddPortsWidget(AddPortsDialog &logic, QWidget *parent) : QDialog(parent), logic_(logic)
{
    setWindowTitle(QString::fromLatin1(text::kAddPortsTitle));
    setWindowIcon(DialogIcon());
    built_ = BuildControls(*this, AddPortsLayout());
    list_ = static_cast<ReportList *>(built_.ById(id::kAddPortsList));
    list_->setMinimumWidth(80 + 430 + 4);
    connect(static_cast<QPushButton *>(built_.ById(id::kOk)), &QPushButton::clicked, this, &AddPortsWidget::accept);
    connect(static_cast<QPushButton *>(built_.ById(id::kCancel)), &QPushButton::clicked, this,
            &AddPortsWidget::reject);

    logic_.Start();
    std::vector<std::vector<std::string>> rows;
    for (const AddPortsRow &row : logic_.rows()) rows.emplace_back(row.begin(), row.end());
    list_->SetRows(rows);
}

void AddPortsWidget::accept()
{
    logic_.SelectRows(list_->SelectedRows());
    logic_.Ok();
    QDialog::accept();
}

}  // namespace qelzan::ui
