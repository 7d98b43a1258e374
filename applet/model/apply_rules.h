// SPDX-License-Identifier: Apache-2.0
// apply_rules.h - what the Configure Port operation does with the values of
// the Port Configuration dialog apart from the dialogs: the applet's
// aggregation rules, the write-back into the record, the change test and the
// free-port count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32platform.h"
#include "port_table.h"
#include "portconfig.h"

namespace qelzan {

// The values the Port Configuration dialog returns on OK.
struct PortDialogValues {
    int activity = 0;            // LACP Activity choice: 0 Passive, 1 Active
    int timeout = 0;             // LACP Timeout choice: 0 Long, 1 Short
    uint32_t key = 0;            // stored as its low 16 bits
    bool master_port = false;    // "Master Port:"
    bool aggregation = false;    // "Aggregation:"
    bool lacp = false;           // "LACP:"
    uint32_t aggregation_id = 0; // stored as its low 16 bits
};

// At most this many ports, the master included, per aggregation.
inline constexpr size_t kMaxPortsPerAggregation = 4;

// Captions of the rules' boxes.
inline constexpr const char *kConfigureErrorCaption = "Error in configuring the specified port";
inline constexpr const char *kInformationCaption = "Information";
// The module's name without its extension: the caption a box gets from the
// module's application object.
inline constexpr const char *kModuleCaption = "QelZan";

// One box: text, caption and MB_ICON* | MB_OK.
struct RuleMessage {
    std::string text;
    std::string caption;
    UINT type = MB_OK;

    bool operator==(const RuleMessage &) const = default;
};

struct RuleVerdict {
    std::vector<RuleMessage> messages;  // in the order they are shown
    bool stop = false;                  // the last message stopped the operation
};

// The rules in their order of evaluation over the dialog's values, the
// port's record as it is before the write-back, and the table (the record
// included, also as it is).  Evaluation ends at the first rule that stops.
RuleVerdict CheckPortConfiguration(const PortDialogValues &values, const PORT_CONFIG &record,
                                   const PortTable &table);

// Shows the verdict's messages in order (MessageBoxA without owner); returns
// true when the operation goes on.
bool ShowRuleMessages(const RuleVerdict &verdict);

// Writes the accepted values into the record (flags as 0 or 1, key and
// aggregation ID as their low 16 bits); nothing else of it changes.
void WriteDialogValues(const PortDialogValues &values, PORT_CONFIG &record);

// Whether any of the seven fields the dialog writes differs from the
// snapshot: the condition for sending the record to the driver.
bool DiffersFromSnapshot(const PORT_CONFIG &record, const PORT_CONFIG &snapshot);

// The dialog's starting values for a record.
PortDialogValues DialogValuesOf(const PORT_CONFIG &record);

}  // namespace qelzan
