// SPDX-License-Identifier: Apache-2.0
// port_configuration_dialog.h - what the "Port Configuration" dialog does:
// its values, the controls they are copied into, the click rules of
// "Master Port:" and "Aggregation:", and OK's check of the chosen
// aggregation ID.  It changes nothing in the table.
#pragma once

#include <string>

#include "apply_rules.h"
#include "chooser.h"
#include "port_table.h"
#include "win32platform.h"

namespace qelzan::ui {

struct PortConfigurationControls {
    std::string group_title;  // 1009 "Port Number : %d"
    bool aggregation = false; // 1035
    bool lacp = false;        // 1036, never enabled
    bool master_port = false; // 1034
    std::string key;          // 1026, never enabled
    Chooser aggregation_id;   // 1041, sorted as text
    int activity = 0;         // 1025, never enabled
    int timeout = 0;          // 1024, never enabled
};

class PortConfigurationDialog {
public:
    // `record` is the configured port's record in `table`: the values start
    // from it, and the click rules read it as the port's current values.
    PortConfigurationDialog(const PortTable &table, const PORT_CONFIG &record, HWND owner = nullptr);

    void Start();
    void ClickMasterPort();
    void ClickAggregation();
    void ClickLacp() {}  // the box is never enabled
    // What the user did in the chooser's edit field and list.
    void TypeAggregationId(const std::string &typed) { controls_.aggregation_id.Type(typed); }
    void SelectAggregationId(int index) { controls_.aggregation_id.Select(index); }
    // True: the dialog ends with OK.  False: it stays open and the keyboard
    // focus goes to the chooser (focus_chooser()).
    bool Ok();

    // The values; after OK what Configure Port applies.
    const PortDialogValues &values() const { return values_; }
    const PortConfigurationControls &controls() const { return controls_; }
    bool focus_chooser() const { return focus_chooser_; }

private:
    void CopyIntoControls();
    void CopyFromControls();
    void FillMasterIds();

    const PortTable &table_;
    const PORT_CONFIG &record_;
    HWND owner_;
    PortDialogValues values_;
    PortConfigurationControls controls_;
    bool focus_chooser_ = false;
};

}  // namespace qelzan::ui
