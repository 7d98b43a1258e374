// SPDX-License-Identifier: Apache-2.0
// add_ports_dialog.h - what the "Add Ports" dialog does: one row per free
// port with its adapter's name, and OK, which joins every selected port to
// the new master's aggregation in the table and in the driver.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "port_table.h"
#include "win32platform.h"

namespace qelzan::ui {

// "Port Number", "Friendly Name".
using AddPortsRow = std::array<std::string, 2>;

class AddPortsDialog {
public:
    // `driver` is the main dialog's handle of the control device.
    AddPortsDialog(PortTable &table, unsigned aggregation_id, HANDLE driver);

    void Start();
    // The rows the user selected.
    void SelectRows(const std::vector<int> &rows);
    void Ok();

    const std::vector<AddPortsRow> &rows() const { return rows_; }
    const std::vector<bool> &selected() const { return selected_; }
    unsigned aggregation_id() const { return aggregation_id_; }

private:
    PortTable &table_;
    unsigned aggregation_id_;
    HANDLE driver_;
    std::vector<AddPortsRow> rows_;
    std::vector<bool> selected_;
};

}  // namespace qelzan::ui
