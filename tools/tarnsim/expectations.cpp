// SPDX-License-Identifier: Apache-2.0
#include "expectations.h"

#include "record_words.h"
#include "values.h"

namespace tarnsim {

namespace {

// Selection states as the record carries them.
constexpr ULONG kUnselected = 0;
constexpr ULONG kSelected = 1;
constexpr ULONG kStandby = 2;

// What a port property reads on the record, as "is it so" and, for the
// valued ones, the value found.
struct Reading {
    // The default reads as not holding, with an empty description. Both Read overloads fall back
    // to it for a property outside their switch.
    bool holds = false;
    std::string found;                  // described for a failure message
};

// Judges one condition against a record that exists. Negation is left to PortFailures, which
// compares holds with negated, so found describes the actual state whichever way the condition was
// written.
Reading Read(const PORT_CONFIG &r, const PortCondition &c)
{
    auto flag = [](bool set, const char *yes, const char *no) { return Reading{set, set ? yes : no}; };
    switch (c.property) {
    case PortProperty::Registered: return {true, "registered"};
    case PortProperty::Mode: return {ModeOf(r) == c.value, std::string("mode ") + ModeName(ModeOf(r))};
    // A port in mode 0 is neither master nor member, whatever its AggregatorPort says: "master"
    // and "member" both fail for it, while "!master" and "!member" both hold.
    case PortProperty::Master: return flag(ModeOf(r) != 0 && r.AggregatorPort, "master", "not a master");
    case PortProperty::Member: return flag(ModeOf(r) != 0 && !r.AggregatorPort, "member", "not a member");
    case PortProperty::Aggregator:
        return {r.AggregatorIdentifier == c.value, "agg " + std::to_string(r.AggregatorIdentifier)};
    case PortProperty::Key: return {r.Key == c.value, "key " + std::to_string(r.Key)};
    case PortProperty::Active: return flag(r.LACPActivity != 0, "active", "passive");
    case PortProperty::Passive: return flag(r.LACPActivity == 0, "passive", "active");
    case PortProperty::ShortTimeout: return flag(r.LACPTimeout != 0, "short timeout", "long timeout");
    case PortProperty::LongTimeout: return flag(r.LACPTimeout == 0, "long timeout", "short timeout");
    case PortProperty::Selected: return {r.Selected == kSelected, SelectedName(r.Selected)};
    case PortProperty::Unselected: return {r.Selected == kUnselected, SelectedName(r.Selected)};
    case PortProperty::Standby: return {r.Selected == kStandby, SelectedName(r.Selected)};
    case PortProperty::Collecting: return flag(r.Collecting != 0, "collecting", "not collecting");
    case PortProperty::Distributing: return flag(r.Distributing != 0, "distributing", "not distributing");
    case PortProperty::Synchronized: return flag(r.Synchronization != 0, "in sync", "out of sync");
    }
    return {};
}

// One port's conditions; "" when all hold.
std::string PortFailures(uint16_t port, const std::vector<PortCondition> &conditions,
                         const std::vector<PORT_CONFIG> &records)
{
    const PORT_CONFIG *record = nullptr;
    for (const PORT_CONFIG &r : records) {
        // The scan goes on after a match, so with duplicate port numbers the last record counts.
        // The pointer refers into records, which the caller keeps alive during the call.
        if (r.portnumber == port) record = &r;
    }
    std::string failures;
    for (const PortCondition &c : conditions) {
        // Without a record the reading stays false, so a negated condition such as "!selected" or
        // "!registered" passes for an unregistered port.
        Reading reading{false, "not registered"};
        if (record != nullptr) {
            reading = Read(*record, c);
        } else if (c.property != PortProperty::Registered && !c.negated) {
            // A plain property cannot be judged without a record, so this one message replaces the
            // list, including failures gathered so far. A plain "registered" does not come here;
            // it fails below with "found not registered".
            return "port " + std::to_string(port) + " is not registered";
        }
        // A condition fails when both flags are equal. For a master port, "master" gives true
        // against false and passes, while "!master" gives true against true and is reported.
        if (reading.holds == c.negated) {
            if (!failures.empty()) failures += "; ";
            failures += "expected " + c.text + ", found " + reading.found;
        }
    }
    return failures.empty() ? "" : "port " + std::to_string(port) + ": " + failures;
}

// Failures of several ports joined into one verdict.
Verdict Joined(const std::vector<std::string> &failures)
{
    std::string text;
    for (const std::string &failure : failures) {
        // PortFailures and PartnerFailures return an empty string for a port that passed; such an
        // entry must not leave a stray separator.
        if (failure.empty()) continue;
        if (!text.empty()) text += "; ";
        text += failure;
    }
    if (text.empty()) return {};
    return {false, text};
}

Verdict Port(const PortExpectation &e, const ExpectationContext &context)
{
    // The records are read once, so the listed ports are judged against the same snapshot. A
    // failing port does not end the loop; the verdict names the failures together.
    std::vector<PORT_CONFIG> records = context.read_ports();
    std::vector<std::string> failures;
    for (uint16_t port : e.ports) failures.push_back(PortFailures(port, e.conditions, records));
    return Joined(failures);
}

uint64_t Counter(const WireCounts &counts, WireCounter counter)
{
    switch (counter) {
    case WireCounter::Data: return counts.data;
    case WireCounter::Lacpdu: return counts.lacpdu;
    case WireCounter::Marker: return counts.marker;
    case WireCounter::MarkerResponse: return counts.marker_response;
    case WireCounter::Classes: return counts.classes.size();
    }
    return 0;
}

const char *CounterName(WireCounter counter)
{
    switch (counter) {
    case WireCounter::Data: return "data frames";
    case WireCounter::Lacpdu: return "LACPDUs";
    case WireCounter::Marker: return "markers";
    case WireCounter::MarkerResponse: return "marker responses";
    case WireCounter::Classes: return "classes";
    }
    return "?";
}

// The measured count stands on the left, as in the scenario text: "data>=100" with 120 found
// evaluates 120 >= 100.
bool Compare(uint64_t found, Comparison comparison, uint64_t value)
{
    switch (comparison) {
    case Comparison::Equal: return found == value;
    case Comparison::AtLeast: return found >= value;
    case Comparison::AtMost: return found <= value;
    case Comparison::Above: return found > value;
    case Comparison::Below: return found < value;
    }
    return false;
}

Verdict Wires(const WiresExpectation &e, const ExpectationContext &context)
{
    std::string failures;
    for (uint16_t port : e.ports) {
        WireCounts counts = context.wires->Of(port);
        for (const WireCondition &c : e.conditions) {
            uint64_t found = Counter(counts, c.counter);
            // Negation turns the result around: with 7 data frames, "!data>5" compares true
            // against true and is a failure.
            if (Compare(found, c.comparison, c.value) == c.negated) {
                if (!failures.empty()) failures += "; ";
                failures += "wire " + std::to_string(port) + ": expected " + c.text + ", found " +
                            std::to_string(found) + " " + CounterName(c.counter);
            }
        }
    }
    if (failures.empty()) return {};
    return {false, failures};
}

uint64_t Counter(const adaptersim::PartnerLinkView &view, PartnerCounter counter)
{
    switch (counter) {
    case PartnerCounter::Data: return view.data_frames_received;
    case PartnerCounter::Dropped: return view.data_frames_not_collecting;
    case PartnerCounter::LacpduIn: return view.lacpdus_received;
    case PartnerCounter::LacpduOut: return view.lacpdus_sent;
    case PartnerCounter::MarkersIn: return view.markers_received;
    case PartnerCounter::ResponsesOut: return view.marker_responses_sent;
    }
    return 0;
}

Reading Read(const adaptersim::PartnerLinkView &v, const PartnerCondition &c)
{
    auto flag = [](bool set, const char *yes, const char *no) { return Reading{set, set ? yes : no}; };
    switch (c.property) {
    case PartnerProperty::Connected: return {true, "connected"};
    case PartnerProperty::Rx:
        // ParsePartnerCondition stored the wanted state as its enumerator cast to uint32_t, so the
        // view's state is cast the same way before comparing.
        return {static_cast<uint32_t>(v.rx) == c.value, std::string("rx ") + adaptersim::Name(v.rx)};
    case PartnerProperty::Mux:
        return {static_cast<uint32_t>(v.mux) == c.value, std::string("mux ") + adaptersim::Name(v.mux)};
    case PartnerProperty::Selected: return flag(v.selected == adaptersim::PartnerSelected::Selected, "selected", "not selected");
    case PartnerProperty::Unselected:
        return flag(v.selected == adaptersim::PartnerSelected::Unselected, "unselected", "not unselected");
    case PartnerProperty::Standby: return flag(v.selected == adaptersim::PartnerSelected::Standby, "standby", "not standby");
    case PartnerProperty::Collecting: return flag(v.collecting, "collecting", "not collecting");
    case PartnerProperty::InSync: return flag(v.UsInSync(), "our port in sync", "our port out of sync");
    case PartnerProperty::Aggregator: return {v.aggregator == c.value, "agg " + std::to_string(v.aggregator)};
    case PartnerProperty::Counter: {
        uint64_t found = Counter(v, c.counter);
        // Counts use the 64-bit count field, not value, which carries states and the aggregator.
        // The description is a bare number because the condition's text already names the counter:
        // "expected data>=100, found 40".
        return {Compare(found, c.comparison, c.count), std::to_string(found)};
    }
    }
    return {};
}

std::string PartnerFailures(uint16_t port, const std::vector<PartnerCondition> &conditions,
                            const PartnerLink &partner)
{
    bool connected = partner.Connected(port);
    adaptersim::PartnerLinkView view;
    // The link is asked for only after Connected has confirmed it; otherwise the view keeps its
    // defaults and is not read.
    if (connected) view = partner.Link(port);
    std::string failures;
    for (const PartnerCondition &c : conditions) {
        Reading reading{false, "not connected"};
        if (connected) {
            reading = Read(view, c);
        } else if (c.property != PartnerProperty::Connected && !c.negated) {
            return "partner: no link to port " + std::to_string(port) + " (the port is not registered)";
        }
        // Same rule as in PortFailures: equal flags mean that the condition was not met. An
        // unconnected port therefore satisfies "!collecting".
        if (reading.holds == c.negated) {
            if (!failures.empty()) failures += "; ";
            failures += "expected " + c.text + ", found " + reading.found;
        }
    }
    return failures.empty() ? "" : "partner link " + std::to_string(port) + ": " + failures;
}

Verdict Partner(const PartnerExpectation &e, const ExpectationContext &context)
{
    std::vector<std::string> failures;
    // The pointer is dereferenced here, so the caller must have a partner set before this kind is
    // evaluated.
    for (uint16_t port : e.ports) failures.push_back(PartnerFailures(port, e.conditions, *context.partner));
    return Joined(failures);
}

Verdict Sent(const SentExpectation &e, const ExpectationContext &context)
{
    // The pointer leads to the optional, and the optional to the outcome. Both must be filled, so
    // a send has to come before this kind of expectation.
    const SendOutcome &last = **context.last_send;
    // "sent all" leaves accepted empty and is measured against the frames offered. With 97 of 100
    // accepted, "sent all" fails while "sent 97" passes.
    uint32_t wanted = e.accepted ? *e.accepted : last.offered;
    if (last.accepted == wanted) return {};
    return {false, "the last send had " + std::to_string(last.accepted) + " of " + std::to_string(last.offered) +
                       " frames accepted, not " + std::to_string(wanted)};
}

Verdict Log(const LogExpectation &e, const ExpectationContext &context)
{
    bool found = context.log->Contains(e.text);
    // Passes when the text is present and wanted, or absent and negated. After a failure, found
    // alone tells which of the two messages applies.
    if (found != e.negated) return {};
    return {false, found ? "the debug output has \"" + e.text + "\"" : "no debug line has \"" + e.text + "\""};
}

}  // namespace

// Picks the checker by the alternative held in the variant; get_if yields null for the others. A
// failure comes back as a verdict rather than an exception, so the caller can go on with the
// scenario.
Verdict Evaluate(const ExpectCommand &expectation, const ExpectationContext &context)
{
    if (const auto *e = std::get_if<PortExpectation>(&expectation.what)) return Port(*e, context);
    if (const auto *e = std::get_if<PortCountExpectation>(&expectation.what)) {
        uint32_t count = context.port_count();
        if (count == e->count) return {};
        return {false, "the driver counts " + std::to_string(count) + " ports"};
    }
    if (const auto *e = std::get_if<WiresExpectation>(&expectation.what)) return Wires(*e, context);
    if (const auto *e = std::get_if<PartnerExpectation>(&expectation.what)) return Partner(*e, context);
    if (const auto *e = std::get_if<SentExpectation>(&expectation.what)) return Sent(*e, context);
    // The remaining alternative. A new kind needs its own branch above, as std::get throws
    // std::bad_variant_access when the variant holds something else.
    return Log(std::get<LogExpectation>(expectation.what), context);
}

}  // namespace tarnsim
