// SPDX-License-Identifier: Apache-2.0
// port_show.cpp - one port's diagnostics as text and as JSON.
#include "port_show.h"

#include <cmath>
#include <cstdio>

#include "diagnostics.h"
#include "distribution_reason.h"

namespace tarn::view {

namespace {

// Renders one diagnostics record twice: FormatShow builds indented text lines, ShowToJson an
// ordered JSON object. Both take the distribution verdict from DistributionReason, where an empty
// reason means the port distributes, and both turn ticks into whole seconds of age through
// SecondsSince. They differ in what they leave out: the text drops sections that do not apply to
// the port, while the JSON keeps its keys and leaves it to the reader to look at "configured" and
// "lacp". A field added to one has to be added to the other by hand.
std::string Hex(unsigned value, int digits)
{
    // Room for "0x", the eight digits of a 32-bit value and the terminator, 11 characters in all.
    char text[16];
    // The width comes from the argument and pads with zeros: value 1 with 4 digits gives "0x0001".
    // It is a minimum, so a wider value is printed whole and not cut.
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string Age(const PORT_DIAGNOSTICS &d, uint32_t tick)
{
    char text[32];
    // The floor comes first because "%.0f" alone rounds to nearest: 4.7 s would read "5 s ago"
    // instead of "4 s ago".
    std::snprintf(text, sizeof text, "%.0f s ago", std::floor(SecondsSince(d, tick)));
    return text;
}

// The label carries its own padding: both callers pass nine characters ("actor" and four blanks,
// "partner" and two), which keeps the two lines aligned.
std::string PartyLine(const char *who, const PORT_PARTY &p)
{
    return std::string("  ") + who + "system " + Hex(p.SystemPriority, 4) + "," + SystemText(p.System) + "  key " +
           std::to_string(p.Key) + "  port " + Hex(p.PortPriority, 4) + "," + std::to_string(p.PortNumber) +
           "  state " + Hex(p.State, 2) + " " + StateWords(p.State) + "\n";
}

std::string Members(const PORT_DIAGNOSTICS &d)
{
    std::string text;
    for (uint16_t member : d.MemberPorts) {
        // Zero marks an unused slot. It is skipped and does not end the loop, so members behind a
        // gap are still listed: 3, 0, 5 gives "3,5".
        if (member == 0) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(member);
    }
    return text.empty() ? "-" : text;
}

// The state octet goes out twice, as a number for programs and as words for people. ShowToJson
// adds "defaulted" to the partner's object afterwards, so this function stays the same for both
// parties.
nlohmann::ordered_json PartyJson(const PORT_PARTY &p)
{
    nlohmann::ordered_json j;
    j["system"] = SystemText(p.System);
    j["system_priority"] = p.SystemPriority;
    j["key"] = p.Key;
    j["port"] = p.PortNumber;
    j["port_priority"] = p.PortPriority;
    j["state"] = p.State;
    j["state_words"] = StateWords(p.State);
    return j;
}

// Applies the same zero filter as Members but keeps numbers. With no members it gives an empty
// JSON array where the text shows "-".
std::vector<uint16_t> MemberList(const PORT_DIAGNOSTICS &d)
{
    std::vector<uint16_t> members;
    for (uint16_t member : d.MemberPorts) {
        if (member != 0) members.push_back(member);
    }
    return members;
}

}  // namespace

std::string FormatShow(const PORT_DIAGNOSTICS &d)
{
    std::string text = "port " + std::to_string(d.PortNumber) + ": " + ModeName(d.Mode);
    // The role is left out for an unconfigured port and for mode 0.
    if (d.Configured && d.Mode != 0) text += d.AggregatorPort ? ", master" : ", member";
    text += ", link ";
    text += d.LinkUp ? "up" : "down";
    // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on " " + string.
    text += ' ';
    text += std::to_string(d.LinkSpeed);
    text += " Mb/s ";
    text += d.FullDuplex ? "full duplex\n" : "half duplex\n";
    std::string reason = DistributionReason(d);
    text += reason.empty() ? "  distributing\n" : "  not distributing: " + reason + "\n";
    // An unconfigured port skips the parties and the machines, but still gets the aggregator line
    // if it has one, and its counters.
    if (d.Configured) {
        text += PartyLine("actor    ", d.Actor);
        text += PartyLine("partner  ", d.Partner);
        if (d.PartnerDefaulted) text += "           (defaulted: the administrator's partner values)\n";
        // Receive, mux and periodic lines appear only with LACP enabled. The selected line below
        // stands outside this condition, so a configured port without LACP shows it too.
        if (d.LacpEnabled) {
            // LastHeardTick is the last LACPDU, or when the port began to
            // listen again; before the first LACPDU it is only the latter.
            std::string heard = d.Counters.LacpdusReceived == 0 ? "nothing heard since " + Age(d, d.LastHeardTick)
                                                                : "last heard " + Age(d, d.LastHeardTick);
            text += std::string("  receive  ") + RxStateName(d.RxState) + ", " + Age(d, d.RxChangeTick) + "; " + heard +
                    (d.CurrentWhileRunning ? "; current_while running" : "") + "\n";
            text += std::string("  mux      ") + MuxStateName(d.MuxState) + ", " + Age(d, d.MuxChangeTick) +
                    (d.WaitWhileRunning ? "; wait_while running" : "") + "\n";
            text += std::string("  periodic ") + PeriodicStateName(d.PeriodicState) + ", " + Age(d, d.PeriodicChangeTick) +
                    "\n";
        }
        text += std::string("  selected ") + SelectedName(d.Selected) + ", " + Age(d, d.SelectedChangeTick) +
                "; attached " + (d.Attached ? "yes" : "no") + ", ready " + (d.Ready ? "yes" : "no") + ", ntt " +
                (d.NTT ? "yes" : "no") + "\n";
        if (d.LacpEnabled) {
            text += std::string("  churn    actor ") + ActorChurnStateName(d.ActorChurnState) +
                    (d.ActorChurn ? " (churn)" : "") + ", " + Age(d, d.ActorChurnChangeTick) + "; partner " +
                    PartnerChurnStateName(d.PartnerChurnState) + (d.PartnerChurn ? " (churn)" : "") + ", " +
                    Age(d, d.PartnerChurnChangeTick) + "\n";
        }
    }
    if (d.HasAggregator) {
        // A port that is still waiting for its aggregator gets other words here, so that the line
        // does not read as if it had already joined.
        text += std::string(d.AggregatorWaitedFor ? "  waits for aggregator " : "  aggregator ") +
                std::to_string(d.AggregatorIdentifier) + "  key " + std::to_string(d.AggregatorKey) +
                "  partner " + Hex(d.AggregatorPartnerSystemPriority, 4) + "," + SystemText(d.AggregatorPartnerSystem) +
                " key " + std::to_string(d.AggregatorPartnerKey) + "  members " + Members(d) + "\n";
    }
    const PORT_COUNTERS &c = d.Counters;
    text += "  lacpdus  sent " + std::to_string(c.LacpdusSent) + ", received " + std::to_string(c.LacpdusReceived) +
            ", deferred " + std::to_string(c.LacpdusDeferred) + "\n";
    text += "  markers  sent " + std::to_string(c.MarkersSent) + ", received " + std::to_string(c.MarkersReceived) +
            "; responses sent " + std::to_string(c.MarkerResponsesSent) + ", received " +
            std::to_string(c.MarkerResponsesReceived) + "\n";
    text += "  dropped  malformed " + std::to_string(c.SlowDroppedMalformed) + ", queue full " +
            std::to_string(c.SlowDroppedQueueFull) + "; link changes " + std::to_string(c.LinkChanges) + "\n";
    return text;
}

// Writes actor, partner and machine states whatever Configured and LacpEnabled say, unlike
// FormatShow. A reader has to check "configured" and "lacp" before giving those values a meaning.
// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json ShowToJson(const PORT_DIAGNOSTICS &d)
{
    nlohmann::ordered_json j;
    j["port"] = d.PortNumber;
    j["mode"] = ModeName(d.Mode);
    j["configured"] = d.Configured != 0;
    j["lacp"] = d.LacpEnabled != 0;
    j["master"] = d.AggregatorPort != 0;
    // The library turns a braced list of pairs that each start with a string into an object; a
    // list without such pairs would become an array.
    j["link"] = {{"up", d.LinkUp != 0}, {"speed", d.LinkSpeed}, {"full_duplex", d.FullDuplex != 0}};
    std::string reason = DistributionReason(d);
    j["distributing"] = reason.empty();
    j["reason"] = reason;
    j["actor"] = PartyJson(d.Actor);
    j["partner"] = PartyJson(d.Partner);
    // Has to follow the assignment of "partner", which replaces the whole value and would drop
    // this key.
    j["partner"]["defaulted"] = d.PartnerDefaulted != 0;
    // The result stays a double, so an age of twelve seconds is written as 12.0, not 12.
    auto since = [&d](uint32_t tick) { return std::floor(SecondsSince(d, tick)); };
    j["receive"] = {{"state", RxStateName(d.RxState)},
                    {"since_s", since(d.RxChangeTick)},
                    {"last_heard_s", since(d.LastHeardTick)},
                    {"current_while_running", d.CurrentWhileRunning != 0}};
    j["mux"] = {{"state", MuxStateName(d.MuxState)},
                {"since_s", since(d.MuxChangeTick)},
                {"wait_while_running", d.WaitWhileRunning != 0}};
    j["periodic"] = {{"state", PeriodicStateName(d.PeriodicState)}, {"since_s", since(d.PeriodicChangeTick)}};
    j["selected"] = {{"state", SelectedName(d.Selected)},
                     {"since_s", since(d.SelectedChangeTick)},
                     {"selection_wait", d.SelectionWait}};
    j["attached"] = d.Attached != 0;
    j["ready"] = d.Ready != 0;
    j["ready_n"] = d.ReadyN != 0;
    j["ntt"] = d.NTT != 0;
    j["churn"] = {{"actor", {{"state", ActorChurnStateName(d.ActorChurnState)},
                             {"churn", d.ActorChurn != 0},
                             {"since_s", since(d.ActorChurnChangeTick)}}},
                  {"partner", {{"state", PartnerChurnStateName(d.PartnerChurnState)},
                               {"churn", d.PartnerChurn != 0},
                               {"since_s", since(d.PartnerChurnChangeTick)}}}};
    if (d.HasAggregator) {
        j["aggregator"] = {{"id", d.AggregatorIdentifier},
                           {"waited_for", d.AggregatorWaitedFor != 0},
                           {"key", d.AggregatorKey},
                           {"partner_system", SystemText(d.AggregatorPartnerSystem)},
                           {"partner_system_priority", d.AggregatorPartnerSystemPriority},
                           {"partner_key", d.AggregatorPartnerKey},
                           {"link_speed", d.AggregatorLinkSpeed},
                           {"members", MemberList(d)}};
    } else {
        // Null instead of a missing key, so a reader can look up "aggregator" on any port.
        j["aggregator"] = nullptr;
    }
    const PORT_COUNTERS &c = d.Counters;
    j["counters"] = {{"lacpdus_sent", c.LacpdusSent},
                     {"lacpdus_received", c.LacpdusReceived},
                     {"lacpdus_deferred", c.LacpdusDeferred},
                     {"markers_sent", c.MarkersSent},
                     {"markers_received", c.MarkersReceived},
                     {"marker_responses_sent", c.MarkerResponsesSent},
                     {"marker_responses_received", c.MarkerResponsesReceived},
                     {"dropped_malformed", c.SlowDroppedMalformed},
                     {"dropped_queue_full", c.SlowDroppedQueueFull},
                     {"link_changes", c.LinkChanges},
                     {"since_s", since(d.SinceTick)}};
    return j;
}

}  // namespace tarn::view
