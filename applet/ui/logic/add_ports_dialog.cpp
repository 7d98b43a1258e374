// SPDX-License-Identifier: Apache-2.0
// add_ports_dialog.cpp - the Add Ports dialog's list and OK.
#include "add_ports_dialog.h"

#include "adapter_discovery.h"
#include "cell_text.h"
#include "driver_client.h"
#include "texts.h"

namespace qelzan::ui {

// Lists the free ports of the shared table as text rows and joins the selected ones to one
// aggregation. Start builds the rows and drops the selection, SelectRows replaces the selection,
// and Ok changes the table records in place and passes each to the driver. Start has to run first,
// since the other two work on its rows.
AddPortsDialog::AddPortsDialog(PortTable &table, unsigned aggregation_id, HANDLE driver)
    : table_(table), aggregation_id_(aggregation_id), driver_(driver)
{
}

void AddPortsDialog::Start()
{
    rows_.clear();
    for (const PORT_CONFIG &record : table_.records) {
        if (!IsFreePort(record)) continue;
        char name[kRegistryBufferSize] = {};
        bool found = GetAdapterName(record.portnumber, name) == 1;
        rows_.push_back({Decimal(record.portnumber), found ? std::string(name) : std::string(text::kUnknownName)});
    }
    selected_.assign(rows_.size(), false);
}

void AddPortsDialog::SelectRows(const std::vector<int> &rows)
{
    // Starts from no selection, so rows 0, 2 and 7 on a three-row list leave just 0 and 2 set.
    selected_.assign(rows_.size(), false);
    for (int row : rows)
        if (row >= 0 && row < static_cast<int>(rows_.size())) selected_[static_cast<size_t>(row)] = true;
}

void AddPortsDialog::Ok()
{
    for (size_t row = 0; row < rows_.size(); ++row) {
        if (!selected_[row]) continue;
        // A row number is no table index: with port 1 a master and ports 2 and 3 free, row 1 is
        // port 3 at index 2.
        int index = table_.IndexOfPort(static_cast<uint32_t>(NumberOf(rows_[row][0])));
        if (index < 0) continue;
        PORT_CONFIG &record = table_.records[static_cast<size_t>(index)];
        record.AggregatorIdentifier = static_cast<USHORT>(aggregation_id_);
        record.AggregatorPort = 0;
        record.aggregationEnabled = 1;
        SetPort(&record, driver_);
    }
}

}  // namespace qelzan::ui
