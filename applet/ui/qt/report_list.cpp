// SPDX-License-Identifier: Apache-2.0
// report_list.cpp - the report-mode list of the dialogs.
#include "report_list.h"

#include <QHeaderView>
#include <QMouseEvent>

namespace qelzan::ui {

ReportList::ReportList(std::span<const ColumnSpec> columns, bool multi_select, QWidget *parent)
    : QTableWidget(0, static_cast<int>(columns.size()), parent)
{
    QStringList titles;
    for (const ColumnSpec &column : columns) titles << QString::fromLatin1(column.title);
    setHorizontalHeaderLabels(titles);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
        setColumnWidth(i, columns[static_cast<size_t>(i)].width);
    verticalHeader()->setVisible(false);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(multi_select ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    // A list view keeps showing its selection when it loses the focus.
    QPalette shown = palette();
    shown.setBrush(QPalette::Inactive, QPalette::Highlight, shown.brush(QPalette::Active, QPalette::Highlight));
    shown.setBrush(QPalette::Inactive, QPalette::HighlightedText,
                   shown.brush(QPalette::Active, QPalette::HighlightedText));
    setPalette(shown);
}

void ReportList::SetRows(const std::vector<std::vector<std::string>> &rows, const QColor *text_colour)
{
    clearContents();
    setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const auto &cells = rows[static_cast<size_t>(r)];
        for (int c = 0; c < static_cast<int>(cells.size()) && c < columnCount(); ++c) {
            auto *item = new QTableWidgetItem(QString::fromStdString(cells[static_cast<size_t>(c)]));
            item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            if (text_colour) item->setForeground(*text_colour);
            setItem(r, c, item);
        }
    }
}

std::vector<int> ReportList::SelectedRows() const
{
    std::vector<int> rows;
    for (int r = 0; r < rowCount(); ++r) {
        QTableWidgetItem *first = item(r, 0);
        if (first && first->isSelected()) rows.push_back(r);
    }
    return rows;
}

void ReportList::SelectOnly(int row)
{
    clearSelection();
    if (row >= 0 && row < rowCount()) {
        setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

void ReportList::mouseReleaseEvent(QMouseEvent *event)
{
    QTableWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // The release that ends a double-click is no click of its own.
    if (after_double_click_) {
        after_double_click_ = false;
        return;
    }
    QModelIndex hit = indexAt(event->position().toPoint());
    emit RowClicked(hit.isValid() ? hit.row() : -1);
}

void ReportList::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTableWidget::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton) return;
    after_double_click_ = true;
    QModelIndex hit = indexAt(event->position().toPoint());
    emit RowDoubleClicked(hit.isValid() ? hit.row() : -1);
}

}  // namespace qelzan::ui
