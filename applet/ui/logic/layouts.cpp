// SPDX-License-Identifier: Apache-2.0
// layouts.cpp - the control tables of the four dialogs.
#include "layouts.h"

#include "texts.h"

namespace qelzan::ui {

namespace {

using K = ControlKind;

// Describes the four dialogs as constant tables and hands them out as spans. A face walks a table
// in order to build its widgets, and FindControl looks up one entry by id. Group membership is a
// position in the same table, so adding or moving a row means adjusting the group numbers that
// point past it. The column order here has to match the cells that MainDialog::RowFor produces.
constexpr ColumnSpec kMainColumns[] = {
    {text::kColumnPortNumber, 80}, {text::kColumnTimeout, 80}, {text::kColumnActivity, 80},
    {text::kColumnMaster, 80},     {text::kColumnAggregation, 80},
};

// Same order as the two strings of an AddPortsRow: number, then adapter name.
constexpr ColumnSpec kAddPortsColumns[] = {
    {text::kColumnPortNumber, 80},
    {text::kColumnFriendlyName, 430},
};

// The order carries meaning: Passive is item 0 and Active item 1, in line with RowFor, which shows
// a nonzero LACPActivity as Active.
constexpr const char *kActivityChoices[] = {text::kChoicePassive, text::kChoiceActive};
// Long is item 0 and Short item 1, as RowFor reads LACPTimeout.
constexpr const char *kTimeoutChoices[] = {text::kChoiceLongTimeout, text::kChoiceShortTimeout};

// Groups sit at positions 0, 2 and 5: the adapter name belongs to 0, both choosers to 2, the three
// read-only fields and the list to 5. The Configure button starts disabled, as configure_enabled
// does in MainDialogControls.
const ControlLayout kMain[] = {
    {id::kControllerGroup, K::GroupBox, text::kControllerGroup, "", true, -1},
    {id::kAdapterName, K::StaticText, "", text::kNoPortSelected, true, 0},
    {0, K::GroupBox, text::kChoosersGroup, "", true, -1},
    {id::kPorts, K::ComboEdit, text::kPortsLabel, "", true, 2},
    {id::kAggregationIds, K::DropDownList, text::kAggregationIdLabel, "", true, 2},
    {0, K::GroupBox, text::kInformationGroup, "", true, -1},
    {id::kKey, K::ReadOnlyEdit, text::kKeyLabel, "", true, 5},
    {id::kLacp, K::ReadOnlyEdit, text::kLacpLabel, "", true, 5},
    {id::kGec, K::ReadOnlyEdit, text::kGecLabel, "", true, 5},
    {id::kList, K::ListView, "", "", true, 5, false, false, false, {}, kMainColumns},
    {id::kConfigurePort, K::PushButton, text::kConfigurePort, "", false, -1},
    {id::kExit, K::PushButton, text::kExit, "", true, -1, true},
};

// The caption of the group box is a printf format; PortConfigurationDialog fills in the port
// number for its group_title. The last true of the aggregation chooser is its sorted flag, which
// that dialog also sets on its own Chooser.
const ControlLayout kPortConfiguration[] = {
    {id::kPortGroup, K::GroupBox, text::kPortNumberFormat, "", true, -1},
    {id::kAggregationCheck, K::CheckBox, text::kAggregationCheck, "", true, 0},
    {id::kLacpCheck, K::CheckBox, text::kLacpCheck, "", false, 0},
    {id::kMasterPortCheck, K::CheckBox, text::kMasterPortCheck, "", true, 0},
    {id::kPortKey, K::Edit, text::kKeyLabel, "", false, 0},
    {id::kAggregationIdChooser, K::ComboEdit, text::kAggregationIdLabel, "", true, 0, false, true},
    {id::kActivity, K::DropDownList, text::kActivityLabel, "", false, 0, false, false, false,
     kActivityChoices},
    {id::kTimeout, K::DropDownList, text::kTimeoutLabel, "", false, 0, false, false, false,
     kTimeoutChoices},
    {id::kOk, K::PushButton, text::kOk, "", true, -1, true},
    {id::kCancel, K::PushButton, text::kCancel, "", true, -1},
};

// The third flag of the list is multi_select, which lets several ports join in one go.
const ControlLayout kAddPorts[] = {
    {0, K::GroupBox, text::kAddPortsGroup, "", true, -1},
    {0, K::StaticText, "", text::kAddPortsHelp, true, 0},
    {id::kAddPortsList, K::ListView, "", "", true, 0, false, false, true, {}, kAddPortsColumns},
    {id::kOk, K::PushButton, text::kOk, "", true, -1, true},
    {id::kCancel, K::PushButton, text::kCancel, "", true, -1},
};

const ControlLayout kAbout[] = {
    {0, K::Icon, "", "", true, -1},
    {0, K::StaticText, "", text::kAboutVersion, true, -1},
    {0, K::StaticText, "", text::kAboutSecondLine, true, -1},
    {id::kOk, K::PushButton, text::kOk, "", true, -1, true},
};

}  // namespace

// The spans refer to arrays with static storage, so they and pointers into them stay valid for the
// whole run.
std::span<const ControlLayout> MainDialogLayout() { return kMain; }
std::span<const ControlLayout> PortConfigurationLayout() { return kPortConfiguration; }
std::span<const ControlLayout> AddPortsLayout() { return kAddPorts; }
std::span<const ControlLayout> AboutLayout() { return kAbout; }

// Ids are unique neither across dialogs nor within one: 1026 is the key field in two of the
// layouts, and several controls share 0. Pass the layout of the dialog in question, and do not
// look up 0 to reach a particular control.
const ControlLayout *FindControl(std::span<const ControlLayout> layout, int control_id)
{
    for (const ControlLayout &control : layout)
        if (control.id == control_id) return &control;
    return nullptr;
}

}  // namespace qelzan::ui
