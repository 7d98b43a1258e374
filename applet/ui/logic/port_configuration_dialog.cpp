// SPDX-License-Identifier: Apache-2.0
// port_configuration_dialog.cpp - the Port Configuration dialog's rules.
#include "port_configuration_dialog.h"

#include <cstdio>

#include "cell_text.h"
#include "texts.h"

namespace qelzan::ui {

// Edits one port's settings without touching its record. values_ holds the settings and controls_
// what the dialog shows: Start and the two click handlers change values_ and copy it into the
// controls, and Ok reads the controls back into values_ for the caller. The aggregation chooser is
// outside both copies and is handled separately in each step.
PortConfigurationDialog::PortConfigurationDialog(const PortTable &table, const PORT_CONFIG &record, HWND owner)
    : table_(table), record_(record), owner_(owner), values_(DialogValuesOf(record))
{
    char title[64];
    std::snprintf(title, sizeof title, text::kPortNumberFormat, static_cast<int>(record.portnumber));
    controls_.group_title = title;
    // Has to be set before the first Add, which looks at it to place the entry.
    controls_.aggregation_id.sorted = true;
}

void PortConfigurationDialog::CopyIntoControls()
{
    controls_.aggregation = values_.aggregation;
    controls_.lacp = values_.lacp;
    controls_.master_port = values_.master_port;
    // The key shows as a signed number, as the dialog's integer holds it.
    controls_.key = std::to_string(static_cast<int>(values_.key));
    controls_.activity = values_.activity;
    controls_.timeout = values_.timeout;
}

void PortConfigurationDialog::CopyFromControls()
{
    values_.aggregation = controls_.aggregation;
    values_.lacp = controls_.lacp;
    values_.master_port = controls_.master_port;
    // Text without a leading number gives key 0.
    values_.key = static_cast<uint32_t>(std::strtol(controls_.key.c_str(), nullptr, 10));
    values_.activity = controls_.activity;
    values_.timeout = controls_.timeout;
}

void PortConfigurationDialog::FillMasterIds()
{
    Chooser &chooser = controls_.aggregation_id;
    chooser.Clear();
    for (const PORT_CONFIG &record : table_.records)
        if (IsMasterPort(record)) chooser.Add(Decimal(record.AggregatorIdentifier));
}

void PortConfigurationDialog::Start()
{
    CopyIntoControls();
    Chooser &chooser = controls_.aggregation_id;
    // A master's id is its own, so its chooser is locked; a plain member may pick another master.
    // For a port outside any aggregation the chooser is left as it is.
    if (values_.master_port) {
        chooser.enabled = false;
        FillMasterIds();
        chooser.SelectNumber(record_.AggregatorIdentifier);
    } else if (values_.aggregation) {
        FillMasterIds();
        chooser.SelectNumber(record_.AggregatorIdentifier);
    }
}

void PortConfigurationDialog::ClickMasterPort()
{
    Chooser &chooser = controls_.aggregation_id;
    if (!values_.aggregation) {
        MessageBoxA(owner_, text::kNotEnabled, text::kModuleName, MB_OK | MB_ICONEXCLAMATION);
        values_.master_port = false;
        chooser.Clear();
        // Puts the check box back in line with values_, where the port is no master.
        CopyIntoControls();
        return;
    }
    // The click toggles the setting. Turning it on is open to a port without an aggregation or one
    // whose record is already a master: port 4 with identifier 0 gets id 4, while port 4 as a
    // member of aggregation 2 gets the message and stays a member.
    if (values_.master_port) {
        values_.master_port = false;
        values_.aggregation_id = record_.AggregatorIdentifier;
    } else if (record_.AggregatorIdentifier == 0 || record_.AggregatorPort != 0) {
        values_.master_port = true;
        values_.aggregation_id = record_.portnumber;
    } else {
        MessageBoxA(owner_, text::kCannotBeMaster, text::kModuleName, MB_OK | MB_ICONINFORMATION);
    }
    if (values_.master_port) {
        // A master can only carry its own id, so that becomes the sole entry, selected and locked.
        chooser.Clear();
        chooser.Add(Decimal(values_.aggregation_id));
        chooser.Select(0);
        chooser.enabled = false;
    } else {
        chooser.enabled = true;
        FillMasterIds();
        // With identifier 0 there is no aggregation to preselect, and the user has to choose one.
        if (values_.aggregation && record_.AggregatorIdentifier != 0)
            chooser.SelectNumber(record_.AggregatorIdentifier);
    }
    CopyIntoControls();
}

void PortConfigurationDialog::ClickAggregation()
{
    if (values_.aggregation) {
        values_.aggregation = false;
        values_.master_port = false;
        values_.aggregation_id = 0;
    } else {
        values_.aggregation = true;
        // Switching aggregation off dropped the master setting; switching it on again restores it
        // for a port whose record is a master.
        if (record_.AggregatorPort != 0) values_.master_port = true;
        values_.aggregation_id = record_.AggregatorIdentifier;
    }
    CopyIntoControls();
    Chooser &chooser = controls_.aggregation_id;
    if (values_.aggregation) {
        FillMasterIds();
    } else {
        chooser.Clear();
        // The lone "0" gives Ok an entry to accept when the port is to be in no aggregation.
        chooser.Add("0");
    }
    chooser.SelectNumber(static_cast<int>(values_.aggregation_id));
}

bool PortConfigurationDialog::Ok()
{
    focus_chooser_ = false;
    // Runs before the chooser is checked, so a refused OK has already taken over the other
    // settings, but not the aggregation id.
    CopyFromControls();
    const Chooser &chooser = controls_.aggregation_id;
    int taken = chooser.selected;
    if (taken < 0) {
        // Typing drops the selected index, so the text is matched against the entries: with "3"
        // listed, a typed "3" is accepted and "03" is not.
        taken = chooser.FindExact(chooser.text);
        if (taken < 0) {
            MessageBoxA(owner_, text::kSelectAggregationId, text::kAggregationErrorCaption, MB_OK);
            focus_chooser_ = true;
            return false;
        }
    }
    // The id comes from the matched entry, not from the typed text, so it is one the chooser
    // offered.
    values_.aggregation_id = static_cast<uint32_t>(NumberOf(chooser.entries[static_cast<size_t>(taken)]));
    return true;
}

}  // namespace qelzan::ui
