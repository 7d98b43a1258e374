// SPDX-License-Identifier: Apache-2.0
// layouts.h - the controls of each dialog as its template lists them: id,
// kind, label, initial text, enabled state and the group box that frames
// it.  A face builds its widgets from these tables, in table order.
#pragma once

#include <cstdint>
#include <span>

namespace qelzan::ui {

enum class ControlKind {
    GroupBox,      // label = its caption
    StaticText,    // text = what it shows
    Icon,          // the dialog's icon
    ComboEdit,     // combo box with an edit field
    DropDownList,  // combo box without one
    Edit,          // edit field
    ReadOnlyEdit,
    ListView,      // report mode
    CheckBox,      // label left of the box
    PushButton,    // label = its caption
};

struct ColumnSpec {
    const char *title;
    int width;  // pixels, as a list view column takes them
};

struct ControlLayout {
    int id;                 // 0: a control without an id of its own
    ControlKind kind;
    const char *label;      // caption, or the text beside the control ("" none)
    const char *text;       // initial text ("" none)
    bool enabled;
    int group;              // index in the table of the framing group box, -1 none
    bool default_button = false;
    bool sorted = false;                   // combo box entries kept in text order
    bool multi_select = false;             // list view
    std::span<const char *const> items{};  // fixed entries of a drop-down list
    std::span<const ColumnSpec> columns{}; // list view columns, in order
};

// The colour of the main list's text.
struct Rgb {
    uint8_t red, green, blue;
};
inline constexpr Rgb kMainListTextColour{170, 30, 30};

// Control ids of the templates.
namespace id {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
// Main dialog (template 102).
inline constexpr int kControllerGroup = 1038;
inline constexpr int kAdapterName = 1040;
inline constexpr int kPorts = 1005;
inline constexpr int kAggregationIds = 1022;
inline constexpr int kKey = 1026;
inline constexpr int kLacp = 1027;
inline constexpr int kGec = 1028;
inline constexpr int kList = 1025;
inline constexpr int kConfigurePort = 1029;
inline constexpr int kExit = 1;
inline constexpr int kAboutCommand = 16;  // system menu command
// Port Configuration (template 130).
inline constexpr int kPortGroup = 1009;
inline constexpr int kAggregationCheck = 1035;
inline constexpr int kLacpCheck = 1036;
inline constexpr int kMasterPortCheck = 1034;
inline constexpr int kPortKey = 1026;
inline constexpr int kAggregationIdChooser = 1041;
inline constexpr int kActivity = 1025;
inline constexpr int kTimeout = 1024;
// Add Ports (template 143).
inline constexpr int kAddPortsList = 1045;
}  // namespace id

std::span<const ControlLayout> MainDialogLayout();
std::span<const ControlLayout> PortConfigurationLayout();
std::span<const ControlLayout> AddPortsLayout();
std::span<const ControlLayout> AboutLayout();

// The entry of `layout` with `control_id` (the first, for ids a template
// uses twice); nullptr when there is none.
const ControlLayout *FindControl(std::span<const ControlLayout> layout, int control_id);

}  // namespace qelzan::ui
