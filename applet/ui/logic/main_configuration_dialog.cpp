// SPDX-License-Identifier: Apache-2.0
// main_configuration_dialog.cpp - the main dialog's start, choosers, list and exit.
#include "main_configuration_dialog.h"

#include "adapter_discovery.h"
#include "cell_text.h"
#include "driver_client.h"
#include "texts.h"

namespace qelzan::ui {

// Holds the main dialog's state and turns each user event into changes of controls_, which the
// face then shows on Refresh. Start opens the driver and loads the table that the choosers are
// filled from; choosing an aggregation or a free port fills the list, and a list row leads on to
// ConfigurePort. End gives up the driver handle and the table.
MainDialog::MainDialog(DialogFace &face) : face_(face) { controls_.adapter_name = text::kNoPortSelected; }

// End may already have run through Exit; a second run finds no handle to close and an empty table.
MainDialog::~MainDialog() { End(); }

bool MainDialog::Start()
{
    TakeOsMajorVersion();
    driver_ = OpenDriver();
    // On failure driver_ keeps the invalid value, so End will not try to close it.
    if (driver_ == INVALID_HANDLE_VALUE) {
        MessageBoxA(window_, text::kCouldNotOpenDriver, text::kModuleName, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    LoadPortTable(driver_, table_);
    FillAggregationIds();
    FillFreePorts();
    controls_.key.clear();
    controls_.lacp.clear();
    controls_.gec.clear();
    face_.Refresh();
    return true;
}

// Clear comes first because this runs again after each configuration; without it the ids would
// pile up.
void MainDialog::FillAggregationIds()
{
    controls_.aggregation_ids.Clear();
    for (const PORT_CONFIG &record : table_.records)
        if (IsMasterPort(record)) controls_.aggregation_ids.Add(Decimal(record.AggregatorIdentifier));
}

void MainDialog::FillFreePorts()
{
    controls_.ports.Clear();
    for (const PORT_CONFIG &record : table_.records)
        if (IsFreePort(record)) controls_.ports.Add(Decimal(record.portnumber));
}

MainListRow MainDialog::RowFor(const PORT_CONFIG &record)
{
    // Cell 0 is more than display text: the click handlers and ConfigurePort read the port number
    // back from it.
    return {Decimal(record.portnumber), record.LACPTimeout ? text::kShortTimeout : text::kLongTimeout,
            record.LACPActivity ? text::kActive : text::kPassive,
            record.AggregatorPort ? text::kYes : text::kNo, Decimal(record.AggregatorIdentifier)};
}

void MainDialog::ShowFields(const PORT_CONFIG &record)
{
    controls_.key = Decimal(record.Key);
    controls_.gec = record.aggregationEnabled ? text::kEnabled : text::kDisabled;
    controls_.lacp = record.lacpEnabled ? text::kEnabled : text::kDisabled;
}

void MainDialog::ShowAdapterName(unsigned port)
{
    char name[kRegistryBufferSize] = {};
    // A result other than 1 leaves the previous adapter name in place and tells the user instead.
    if (GetAdapterName(static_cast<USHORT>(port), name) == 1) {
        controls_.adapter_name = name;
        face_.Refresh();
        return;
    }
    MessageBoxA(window_, text::kNoAdapterName, text::kNotificationCaption, MB_OK | MB_ICONSTOP);
}

void MainDialog::SelectAggregation(int index)
{
    controls_.aggregation_ids.Select(index);
    if (controls_.aggregation_ids.selected < 0) return;
    const unsigned n = static_cast<unsigned>(NumberOf(controls_.aggregation_ids.text));
    // An aggregation's id is the port number of its master, so it serves to look up the master's
    // adapter.
    ShowAdapterName(n);
    controls_.rows.clear();
    controls_.selected_row = -1;
    for (const PORT_CONFIG &record : table_.records) {
        if (record.AggregatorIdentifier != n) continue;
        // Runs for each member, so the fields end up with the last one in table order: with ports
        // 3 and 5 in aggregation 3, they show port 5.
        ShowFields(record);
        controls_.rows.push_back(RowFor(record));
    }
    face_.Refresh();
}

void MainDialog::SelectFreePort(int index)
{
    controls_.ports.Select(index);
    if (controls_.ports.selected < 0) return;
    controls_.rows.clear();
    // The old row number would point into a list that no longer exists.
    controls_.selected_row = -1;
    const unsigned p = static_cast<unsigned>(NumberOf(controls_.ports.text));
    ShowAdapterName(p);
    for (const PORT_CONFIG &record : table_.records) {
        if (record.portnumber != p) continue;
        ShowFields(record);
        controls_.rows.push_back(RowFor(record));
    }
    face_.Refresh();
}

int MainDialog::ClampRow(int row) const
{
    // Turns a row outside the list into -1; with three rows, 2 stays 2 and 3 becomes -1.
    return (row >= 0 && row < static_cast<int>(controls_.rows.size())) ? row : -1;
}

void MainDialog::ClickList(int row)
{
    // Even a click on the empty part enables the button; ConfigurePort then returns at once
    // because selected_row is -1.
    controls_.configure_enabled = true;
    controls_.selected_row = ClampRow(row);
    // Refreshed before the name lookup, which may stop at a message box.
    face_.Refresh();
    if (controls_.selected_row < 0) return;
    ShowAdapterName(static_cast<unsigned>(NumberOf(controls_.rows[static_cast<size_t>(row)][0])));
}

void MainDialog::DoubleClickList(int row)
{
    controls_.selected_row = ClampRow(row);
    face_.Refresh();
    if (controls_.selected_row < 0) return;
    ShowAdapterName(static_cast<unsigned>(NumberOf(controls_.rows[static_cast<size_t>(row)][0])));
    // Goes straight to the operation, so a double click does not depend on configure_enabled.
    ConfigurePort();
}

void MainDialog::SetSelectedRow(int row) { controls_.selected_row = ClampRow(row); }

void MainDialog::ClickConfigurePort()
{
    // A disabled button takes no clicks; a face that forwards one anyway is
    // held to the same rule.
    if (!controls_.configure_enabled) return;
    ConfigurePort();
}

bool MainDialog::Exit()
{
    int answer = MessageBoxA(window_, text::kExitQuestion, text::kInformationCaption, MB_YESNO | MB_ICONINFORMATION);
    // Any answer but Yes keeps the dialog and its driver handle.
    if (answer != IDYES) return false;
    End();
    return true;
}

void MainDialog::End()
{
    if (driver_ != INVALID_HANDLE_VALUE) {
        CloseHandle(driver_);
        // Marks the handle as closed, so that a later End does not close it twice and driver_open
        // reports false.
        driver_ = INVALID_HANDLE_VALUE;
    }
    table_.records.clear();
    // Clearing alone keeps the vector's capacity; this asks for the memory back.
    table_.records.shrink_to_fit();
}

void MainDialog::About() { face_.RunAbout(); }

}  // namespace qelzan::ui
