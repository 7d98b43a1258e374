// SPDX-License-Identifier: Apache-2.0
// report_list.h - a list in report mode: columns with headers, grid lines,
// whole-row selection, and clicks reported with the row they hit (-1 for
// the empty part of the list), as a list-view control reports them.
#pragma once

#include <QTableWidget>

#include <span>
#include <string>
#include <vector>

#include "layouts.h"

namespace qelzan::ui {

class ReportList : public QTableWidget {
    Q_OBJECT
public:
    ReportList(std::span<const ColumnSpec> columns, bool multi_select, QWidget *parent = nullptr);

    // Replaces every row; a colour given for the text of every cell.
    void SetRows(const std::vector<std::vector<std::string>> &rows, const QColor *text_colour = nullptr);
    // Selected rows in list order.
    std::vector<int> SelectedRows() const;
    void SelectOnly(int row);  // -1: none

signals:
    void RowClicked(int row);
    void RowDoubleClicked(int row);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    bool after_double_click_ = false;
};

}  // namespace qelzan::ui
