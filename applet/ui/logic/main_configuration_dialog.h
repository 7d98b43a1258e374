// SPDX-License-Identifier: Apache-2.0
// main_configuration_dialog.h - what the main dialog "Link Aggregation Configuration"
// does: its controls' contents and enabled states, and one operation per
// event of the dialog.  A face shows `controls()` and forwards the events.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "chooser.h"
#include "dialog_face.h"
#include "port_table.h"
#include "win32platform.h"

namespace qelzan::ui {

// One row of the main list: "Port Number", "LACP Timeout", "LACP Activity",
// "Master Port", "Aggregation".
using MainListRow = std::array<std::string, 5>;

struct MainDialogControls {
    std::string adapter_name;          // 1040
    Chooser ports;                     // 1005 "Ports:"
    Chooser aggregation_ids;           // 1022 "Aggregation ID:"
    std::string key, lacp, gec;        // 1026, 1027, 1028
    std::vector<MainListRow> rows;     // 1025
    int selected_row = -1;             // 0-based, -1 none
    bool configure_enabled = false;    // 1029
};

class MainDialog {
public:
    explicit MainDialog(DialogFace &face);
    ~MainDialog();  // releases the driver handle and the table
    MainDialog(const MainDialog &) = delete;
    MainDialog &operator=(const MainDialog &) = delete;

    // The start sequence.  False: the driver could not be opened (the message
    // was shown) and the dialog ends at once, as if confirmed.
    bool Start();

    // Selection changes in the choosers; index -1: none selected.
    void SelectAggregation(int index);
    void SelectFreePort(int index);
    // A click in the list: `row` is the row hit, -1 for the empty part.
    void ClickList(int row);
    void DoubleClickList(int row);
    // The list's selection moved without a click (keyboard).
    void SetSelectedRow(int row);
    void ClickConfigurePort();
    // "E&xit": true when the administrator confirmed and the dialog ends.
    bool Exit();
    // However the dialog ends: the driver handle and the table go.
    void End();
    void About();
    // The window message boxes are owned by (a face that has one sets it).
    void SetWindow(HWND window) { window_ = window; }
    HWND window() const { return window_; }

    const MainDialogControls &controls() const { return controls_; }
    const PortTable &table() const { return table_; }
    bool driver_open() const { return driver_ != INVALID_HANDLE_VALUE; }

    // The Configure Port operation (configure_port.cpp).
    void ConfigurePort();
    void RefreshAfterConfigure();

private:
    void ShowAdapterName(unsigned port);
    void ShowFields(const PORT_CONFIG &record);
    void FillAggregationIds();
    void FillFreePorts();
    static MainListRow RowFor(const PORT_CONFIG &record);
    int ClampRow(int row) const;

    DialogFace &face_;
    MainDialogControls controls_;
    PortTable table_;
    HANDLE driver_ = INVALID_HANDLE_VALUE;
    HWND window_ = nullptr;
    int selected_index_ = -1;  // table index of the port being configured
    int selected_row_ = -1;    // list row the configuration started from
};

}  // namespace qelzan::ui
