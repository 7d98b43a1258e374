// SPDX-License-Identifier: Apache-2.0
// apply_rules.cpp - the aggregation rules of Configure Port, in their order
// of evaluation, and the write-back of the accepted values.
#include "apply_rules.h"

namespace qelzan {

namespace {

constexpr UINT kExclamation = MB_ICONEXCLAMATION | MB_OK;
constexpr UINT kInformation = MB_ICONINFORMATION | MB_OK;

const char *const kNotEnabled = "Aggregation/LACP not Enabled";
const char *const kMasterIdIsPortNumber = "For Master Port Aggregator Identifier should be same as Port Number";
const char *const kBindToMaster =
    "This port is configured as a Master [Aggregator] Port. \n Please do Network [IP] binding to this port.";
const char *const kUnbindMember =
    "This port is configured as a non-aggregator port. \n Please remove any Network [IP] binding to this port.";
const char *const kInvalidId =
    "Invalid Aggregator Identifier! Specified Aggregator Identifier not in a list or Configure Master Port if not "
    "present";
const char *const kMasterCannotMove = "This port is Master port and you can not move this to another Aggregation";
const char *const kChooseId = "Choose Appropriate Aggregator Identifier from the Aggregation List";
const char *const kAlreadyMaster = "Already a Master! Dont change";
const char *const kAggregationFull =
    "This Port can not be added to the Aggregation! Maximum Four Ports are supported in an Aggregation";

UCHAR FlagOf(bool set) { return set ? 1 : 0; }

class Evaluation {
public:
    // Each returns true when the operation stops here.
    bool Stop(const char *text, const char *caption, UINT type)
    {
        verdict.messages.push_back({text, caption, type});
        verdict.stop = true;
        return true;
    }
    void GoOn(const char *text, const char *caption, UINT type) { verdict.messages.push_back({text, caption, type}); }
    RuleVerdict verdict;
};

}  // namespace

RuleVerdict CheckPortConfiguration(const PortDialogValues &values, const PORT_CONFIG &record, const PortTable &table)
{
    Evaluation e;
    const uint32_t id = values.aggregation_id;
    const bool was_master = record.AggregatorPort != 0;

    if (!values.aggregation) {
        // Rule 1.
        if (id != 0 && e.Stop(kNotEnabled, kConfigureErrorCaption, kExclamation)) return e.verdict;
    } else if (values.master_port) {
        // Rules 2, 3, 7.
        if (id != record.portnumber && e.Stop(kMasterIdIsPortNumber, kConfigureErrorCaption, kInformation))
            return e.verdict;
        e.GoOn(kBindToMaster, kInformationCaption, kInformation);
        if (id == 0 && e.Stop(kChooseId, kConfigureErrorCaption, kInformation)) return e.verdict;
    } else {
        // Rules 4, 5, 6, 7, 8.
        if (table.HasAggregatorIdentifier(id)) {
            e.GoOn(kUnbindMember, kInformationCaption, kInformation);
        } else if (e.Stop(kInvalidId, kConfigureErrorCaption, kExclamation)) {
            return e.verdict;
        }
        if (was_master && record.AggregatorIdentifier != id &&
            e.Stop(kMasterCannotMove, kConfigureErrorCaption, kExclamation))
            return e.verdict;
        if (id == 0 && e.Stop(kChooseId, kConfigureErrorCaption, kInformation)) return e.verdict;
        if (was_master) e.GoOn(kAlreadyMaster, kModuleCaption, kInformation);
    }
    // Rule 9, on the table as it is: the configured port counts when it
    // already carries the ID.
    if (table.IsMasterPortNumber(id) && table.MemberCount(id) >= kMaxPortsPerAggregation)
        e.Stop(kAggregationFull, kConfigureErrorCaption, kInformation);
    return e.verdict;
}

bool ShowRuleMessages(const RuleVerdict &verdict)
{
    for (const RuleMessage &message : verdict.messages) {
        MessageBoxA(nullptr, message.text.c_str(), message.caption.c_str(), message.type);
    }
    return !verdict.stop;
}

void WriteDialogValues(const PortDialogValues &values, PORT_CONFIG &record)
{
    record.LACPActivity = FlagOf(values.activity != 0);
    record.LACPTimeout = FlagOf(values.timeout != 0);
    record.Key = static_cast<USHORT>(values.key & 0xFFFF);
    record.AggregatorPort = FlagOf(values.master_port);
    record.aggregationEnabled = FlagOf(values.aggregation);
    record.lacpEnabled = FlagOf(values.lacp);
    record.AggregatorIdentifier = static_cast<USHORT>(values.aggregation_id & 0xFFFF);
}

bool DiffersFromSnapshot(const PORT_CONFIG &record, const PORT_CONFIG &snapshot)
{
    auto flag = [](UCHAR value) { return value != 0; };
    return flag(record.lacpEnabled) != flag(snapshot.lacpEnabled) ||
           flag(record.aggregationEnabled) != flag(snapshot.aggregationEnabled) ||
           flag(record.LACPActivity) != flag(snapshot.LACPActivity) ||
           flag(record.AggregatorPort) != flag(snapshot.AggregatorPort) || record.Key != snapshot.Key ||
           record.AggregatorIdentifier != snapshot.AggregatorIdentifier ||
           flag(record.LACPTimeout) != flag(snapshot.LACPTimeout);
}

PortDialogValues DialogValuesOf(const PORT_CONFIG &record)
{
    PortDialogValues values;
    values.activity = record.LACPActivity != 0 ? 1 : 0;
    values.timeout = record.LACPTimeout != 0 ? 1 : 0;
    values.key = record.Key;
    values.master_port = record.AggregatorPort != 0;
    values.aggregation = record.aggregationEnabled != 0;
    values.lacp = record.lacpEnabled != 0;
    values.aggregation_id = record.AggregatorIdentifier;
    return values;
}

}  // namespace qelzan
