// SPDX-License-Identifier: Apache-2.0
// main_dialog_widget.cpp - the main dialog in Qt Widgets.
#include "main_dialog_widget.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "about_widget.h"
#include "add_ports_widget.h"
#include "dialog_icon.h"
#include "port_configuration_widget.h"
#include "report_list.h"
#include "texts.h"

namespace qelzan::ui {

namespace {

// Puts the main dialog's logic on screen and runs the dialogs it opens. User events go through the
// connections made in the constructor to logic_, which answers through the DialogFace overrides:
// Refresh copies its controls into the widgets, and the Run methods open a child dialog modally.
// Run starts the logic before entering the event loop. Signals are blocked while choosers and list
// are refilled, so that showing a state is not taken for user input.
template <typename T> T *Control(const BuiltControls &built, int control_id)
{
    return static_cast<T *>(built.ById(control_id));
}

void ShowChooser(QComboBox &combo, const Chooser &chooser)
{
    // Blocks the combo box's signals until the function returns, so clearing and refilling it
    // notifies nobody.
    QSignalBlocker quiet(combo);
    combo.clear();
    for (const std::string &entry : chooser.entries) combo.addItem(QString::fromStdString(entry));
    // Needed even for -1: adding the first entry to an empty combo box makes that entry current.
    combo.setCurrentIndex(chooser.selected);
    // Text that matches no entry is put back after the index is set, because an index of -1 clears
    // the edit field.
    if (combo.isEditable() && chooser.selected < 0) combo.setEditText(QString::fromStdString(chooser.text));
    combo.setEnabled(chooser.enabled);
}

}  // namespace

// logic_ receives *this before the widget pointers below are set. Refresh dereferences them, so it
// may be called only once this body has finished, which is why starting the logic is left to Run.
MainDialogWidget::MainDialogWidget(QWidget *parent) : QDialog(parent), logic_(*this)
{
    setWindowTitle(QString::fromLatin1(text::kMainTitle));
    setWindowIcon(DialogIcon());
    // An application window with a minimize box; no help button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    built_ = BuildControls(*this, MainDialogLayout());
    adapter_name_ = Control<QLabel>(built_, id::kAdapterName);
    ports_ = Control<QComboBox>(built_, id::kPorts);
    aggregation_ids_ = Control<QComboBox>(built_, id::kAggregationIds);
    key_ = Control<QLineEdit>(built_, id::kKey);
    lacp_ = Control<QLineEdit>(built_, id::kLacp);
    gec_ = Control<QLineEdit>(built_, id::kGec);
    list_ = Control<ReportList>(built_, id::kList);
    configure_ = Control<QPushButton>(built_, id::kConfigurePort);
    list_->setMinimumSize(5 * 80 + 4, 160);

    // Qt has no system menu to extend: the "&About Zan..." item is on the
    // dialog's context menu, after a separator as it would be there.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
    auto *about = new QAction(QString::fromLatin1(text::kAboutMenuItem), this);
    about->setObjectName(QStringLiteral("about_command"));
    addAction(about);
    connect(about, &QAction::triggered, this, [this] { logic_.About(); });

    // activated is emitted for a user's choice only, not for setCurrentIndex, so ShowChooser
    // cannot trigger these handlers.
    connect(aggregation_ids_, &QComboBox::activated, this, [this](int index) { logic_.SelectAggregation(index); });
    connect(ports_, &QComboBox::activated, this, [this](int index) { logic_.SelectFreePort(index); });
    connect(list_, &ReportList::RowClicked, this, [this](int row) { logic_.ClickList(row); });
    connect(list_, &ReportList::RowDoubleClicked, this, [this](int row) { logic_.DoubleClickList(row); });
    // Covers selection changes made by keyboard as well as by mouse. An empty selection is
    // reported as -1; otherwise the first selected row counts.
    connect(list_, &QTableWidget::itemSelectionChanged, this, [this] {
        std::vector<int> rows = list_->SelectedRows();
        logic_.SetSelectedRow(rows.empty() ? -1 : rows.front());
    });
    connect(configure_, &QPushButton::clicked, this, [this] { logic_.ClickConfigurePort(); });
    connect(Control<QPushButton>(built_, id::kExit), &QPushButton::clicked, this, &MainDialogWidget::accept);
}

MainDialogWidget::~MainDialogWidget() = default;

int MainDialogWidget::Run()
{
    // When Start returns false the dialog is never shown, yet the result is Accepted, so a caller
    // cannot tell this from a normal exit.
    if (!logic_.Start()) {
        return QDialog::Accepted;
    }
    return exec();
}

void MainDialogWidget::accept()
{
    // False keeps the dialog open. The qualified call below goes straight to the base class, so
    // the done() override does not run on this path.
    if (logic_.Exit()) {
        QDialog::done(QDialog::Accepted);
    }
}

void MainDialogWidget::done(int result)
{
    // Close box and Escape end the dialog without the question; the driver
    // handle goes however it ends.
    logic_.End();
    // QDialog's reject(), which Escape and the close box lead to, calls the virtual done() and so
    // arrives here.
    QDialog::done(result);
}

void MainDialogWidget::Refresh()
{
    const MainDialogControls &shown = logic_.controls();
    adapter_name_->setText(QString::fromStdString(shown.adapter_name));
    ShowChooser(*ports_, shown.ports);
    ShowChooser(*aggregation_ids_, shown.aggregation_ids);
    key_->setText(QString::fromStdString(shown.key));
    lacp_->setText(QString::fromStdString(shown.lacp));
    gec_->setText(QString::fromStdString(shown.gec));
    {
        // Rebuilding or reselecting rows would emit itemSelectionChanged, whose handler calls
        // SetSelectedRow and would change the logic in the middle of a refresh.
        QSignalBlocker quiet(list_);
        // Rows are rebuilt only when they changed, so that a click keeps the
        // list where the user scrolled it.
        if (shown.rows != shown_rows_) {
            std::vector<std::vector<std::string>> rows;
            for (const MainListRow &row : shown.rows) rows.emplace_back(row.begin(), row.end());
            const QColor colour(kMainListTextColour.red, kMainListTextColour.green, kMainListTextColour.blue);
            list_->SetRows(rows, &colour);
            // Remembered for the comparison in the next refresh. It has to be updated together
            // with SetRows, or the list would keep stale rows or be rebuilt each time.
            shown_rows_ = shown.rows;
        }
        // Outside the comparison, since the selected row can change while the rows stay the same.
        list_->SelectOnly(shown.selected_row);
    }
    configure_->setEnabled(shown.configure_enabled);
}

bool MainDialogWidget::RunPortConfiguration(PortConfigurationDialog &dialog)
{
    // The widget lives on the stack for the length of exec() and holds only a reference to the
    // logic object, which the caller keeps. True means OK was accepted; Cancel, Escape and the
    // close box give false.
    PortConfigurationWidget widget(dialog, this);
    return widget.exec() == QDialog::Accepted;
}

bool MainDialogWidget::RunAddPorts(AddPortsDialog &dialog)
{
    AddPortsWidget widget(dialog, this);
    return widget.exec() == QDialog::Accepted;
}

void MainDialogWidget::RunAbout()
{
    AboutWidget widget(this);
    widget.exec();
}

}  // namespace qelzan::ui
