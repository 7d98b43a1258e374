// SPDX-License-Identifier: Apache-2.0
// configure_port.cpp - the Configure Port operation of the main dialog:
// the Port Configuration dialog, the rules, the driver, Add Ports, the
// configuration file and the refresh.
#include <utility>

#include "add_ports_dialog.h"
#include "apply_rules.h"
#include "cell_text.h"
#include "configuration_file.h"
#include "driver_client.h"
#include "main_configuration_dialog.h"
#include "port_configuration_dialog.h"

namespace qelzan::ui {

// Carries one port from the selected list row through the dialog, the rule check, the table, the
// driver and the configuration file, then brings the main dialog up to date. selected_index_ marks
// the port being configured; it goes back to -1 on the early exits and at the end of the refresh,
// which does nothing without it.
void MainDialog::ConfigurePort()
{
    const int row = controls_.selected_row;
    if (row < 0 || row >= static_cast<int>(controls_.rows.size())) return;
    selected_row_ = row;
    selected_index_ = table_.IndexOfPort(static_cast<uint32_t>(NumberOf(controls_.rows[static_cast<size_t>(row)][0])));
    if (selected_index_ < 0) return;
    PORT_CONFIG &record = table_.records[static_cast<size_t>(selected_index_)];
    // Copied by value, because record refers to the table entry that is overwritten below; the
    // comparison needs the old contents.
    const PORT_CONFIG snapshot = record;

    PortConfigurationDialog dialog(table_, record, window_);
    if (!face_.RunPortConfiguration(dialog)) {
        selected_index_ = -1;
        return;
    }
    const PortDialogValues values = dialog.values();

    // The rules run before anything is written, so a refused configuration leaves this record as
    // it was.
    if (!ShowRuleMessages(CheckPortConfiguration(values, record, table_))) {
        selected_index_ = -1;
        return;
    }

    WriteDialogValues(values, record);
    if (DiffersFromSnapshot(record, snapshot)) SetPort(&record, driver_);

    // The free ports are counted after the record was written, so a port that has just become a
    // master is not offered to itself.
    if (values.master_port && table_.FreePortCount() > 0) {
        AddPortsDialog add(table_, values.aggregation_id & 0xFFFF, driver_);
        face_.RunAddPorts(add);
    }

    // Reached whether Add Ports ended with OK or not. If the write does not return 1, the refresh
    // is skipped and the list row keeps its former text.
    if (WriteConfigurationFile(table_) != 1) {
        selected_index_ = -1;
        return;
    }
    RefreshAfterConfigure();
}

void MainDialog::RefreshAfterConfigure()
{
    if (selected_index_ < 0) return;
    RereadPortTable(driver_, table_);
    // Refilling clears each chooser first, so neither has a selection afterwards.
    FillAggregationIds();
    FillFreePorts();
    const PORT_CONFIG &record = table_.records[static_cast<size_t>(selected_index_)];
    ShowFields(record);
    if (selected_row_ >= 0 && selected_row_ < static_cast<int>(controls_.rows.size())) {
        MainListRow fresh = RowFor(record);
        MainListRow &shown = controls_.rows[static_cast<size_t>(selected_row_)];
        // Column 0 holds the port number that identifies the row and stays; columns 1 to 4 are
        // replaced.
        for (size_t column = 1; column < shown.size(); ++column) shown[column] = std::move(fresh[column]);
    }
    selected_index_ = -1;
    face_.Refresh();
}

}  // namespace qelzan::ui
