// SPDX-License-Identifier: Apache-2.0
// texts.h - every caption, label and message the dialogs show.
#pragma once

namespace qelzan::ui::text {

// Message boxes without a caption of their own show the module's name.
inline constexpr const char *kModuleName = "QelZan";

// The Control Panel entry, when there is nothing to show the dialog on.
inline constexpr const char *kNoDisplay = "No display to show the dialog on (set DISPLAY or QT_QPA_PLATFORM)";
// inline lets many sources include this header and still share one object per constant, and
// constexpr makes the pointer itself const, so a text cannot be redirected at run time.
inline constexpr const char *kNoWidgetApplication = "The host's application object cannot show dialogs";

// Main dialog.
inline constexpr const char *kMainTitle = "Link Aggregation Configuration";
// The square brackets are literal characters. Captions and labels reach Qt through
// QString::fromLatin1, so they must stay within Latin-1: a UTF-8 accented letter is two bytes and
// would show as two characters.
inline constexpr const char *kControllerGroup = "Network Controller Name [ Friendly Name of the Adapter ]";
inline constexpr const char *kNoPortSelected = "No Port Selected.";
inline constexpr const char *kChoosersGroup = "Master and Aggregation Ports";
inline constexpr const char *kPortsLabel = "Ports:";
inline constexpr const char *kAggregationIdLabel = "Aggregation ID:";
inline constexpr const char *kInformationGroup = "Aggregator Information";
inline constexpr const char *kKeyLabel = "KEY:";
inline constexpr const char *kLacpLabel = "LACP:";
inline constexpr const char *kGecLabel = "GEC:";
// The ampersand is not shown on a button. It makes the next letter the mnemonic, so Alt+C presses
// this one and Alt+x presses kExit; two buttons of one dialog should not share a letter, and a
// visible ampersand has to be written twice.
inline constexpr const char *kConfigurePort = "&Configure Port";
inline constexpr const char *kExit = "E&xit";
inline constexpr const char *kColumnPortNumber = "Port Number";
inline constexpr const char *kColumnTimeout = "LACP Timeout";
inline constexpr const char *kColumnActivity = "LACP Activity";
inline constexpr const char *kColumnMaster = "Master Port";
inline constexpr const char *kColumnAggregation = "Aggregation";
inline constexpr const char *kEnabled = "Enabled";
inline constexpr const char *kDisabled = "Disabled";
// Written as one word here, while kChoiceShortTimeout and kChoiceLongTimeout have a space. The two
// pairs are therefore not interchangeable in a text comparison.
inline constexpr const char *kShortTimeout = "ShortTimeout";
inline constexpr const char *kLongTimeout = "LongTimeout";
inline constexpr const char *kActive = "Active";
inline constexpr const char *kPassive = "Passive";
inline constexpr const char *kYes = "yes";
inline constexpr const char *kNo = "no";
inline constexpr const char *kAboutMenuItem = "&About Zan...";  // string 101

inline constexpr const char *kCouldNotOpenDriver = "Could not open tarn driver";
inline constexpr const char *kNoAdapterName =
    "Not able to get the Network Controller Name of the Selected Adapter.";
inline constexpr const char *kNotificationCaption = "Notification Message";
// The compiler joins the two literals without adding anything, so the space that ends the first
// one keeps "for" and "other" apart. The double newline leaves a blank line before the question.
inline constexpr const char *kExitQuestion =
    "Make sure Network [IP] bindings are enabled for all Master [Aggregator] ports and Disabled for "
    "other ports. \n\n Do you want to exit ?";
inline constexpr const char *kInformationCaption = "Information";

// About box.
inline constexpr const char *kAboutTitle = "About Zan";
inline constexpr const char *kAboutVersion = "Link Aggregation Version 1.0";
inline constexpr const char *kAboutSecondLine = "IEEE 802.3ad static and LACP aggregations";
inline constexpr const char *kOk = "OK";
inline constexpr const char *kCancel = "Cancel";

// Port Configuration dialog.
inline constexpr const char *kPortConfigurationTitle = "Port Configuration";
// The only text here with a printf conversion. It takes exactly one int, so 3 gives "Port Number :
// 3"; adding or removing a conversion means changing the call that formats it as well.
inline constexpr const char *kPortNumberFormat = "Port Number : %d";
inline constexpr const char *kAggregationCheck = "Aggregation:";
// Same characters as kLacpLabel but a constant of its own, so the wording of one dialog can change
// without touching the other.
inline constexpr const char *kLacpCheck = "LACP:";
inline constexpr const char *kMasterPortCheck = "Master Port:";
inline constexpr const char *kActivityLabel = "LACP  Activity:";
inline constexpr const char *kTimeoutLabel = "LACP Timeout:";
inline constexpr const char *kChoicePassive = "Passive";
inline constexpr const char *kChoiceActive = "Active";
inline constexpr const char *kChoiceLongTimeout = "Long Timeout";
inline constexpr const char *kChoiceShortTimeout = "Short Timeout";
inline constexpr const char *kNotEnabled = "Aggregation/LACP not Enabled";
inline constexpr const char *kCannotBeMaster = "This Port cannot be made master. Already in Aggregation";
inline constexpr const char *kSelectAggregationId = "Select a Aggregation Port Id to aggregate";
inline constexpr const char *kAggregationErrorCaption = "Aggregation Error";

// Add Ports dialog.
inline constexpr const char *kAddPortsTitle = "Add Ports";
inline constexpr const char *kAddPortsGroup = "Port Characteristics";
// Each \n starts a new line of the help text. The literals are joined as they stand, so the space
// after "no ports" has to remain.
inline constexpr const char *kAddPortsHelp =
    "Select the ports to be aggregated to the Master port and click OK. \nClick Cancel if no ports "
    "are to be added. \nNote: For multiple selections use Ctrl + Left Mouse Button.";
inline constexpr const char *kColumnFriendlyName = "Friendly Name";
inline constexpr const char *kUnknownName = "Unknown Name";

}  // namespace qelzan::ui::text
