// SPDX-License-Identifier: Apache-2.0
#include "partner_link.h"

#include <cstdio>

namespace tarnsim {

namespace {

// Wraps one simulated switch and gives it the behaviour named by a partner command. Change breaks
// a PartnerBehaviour down into the switch's silent, active, timeout, key and static settings; the
// constructor goes through it too, so a first and a later command take the same path. Connect,
// Disconnect and SetCable work on single links, where both ends carry the same port number.
// Describe and Table read the switch back as text, and the stored command decides whether the LACP
// details are shown.
bool IsLacp(PartnerBehaviour behaviour)
{
    return behaviour == PartnerBehaviour::LacpActive || behaviour == PartnerBehaviour::LacpPassive;
}

const char *SelectedText(adaptersim::PartnerSelected selected)
{
    switch (selected) {
    case adaptersim::PartnerSelected::Unselected: return "unselected";
    case adaptersim::PartnerSelected::Selected: return "selected";
    case adaptersim::PartnerSelected::Standby: return "standby";
    }
    return "?";
}

// Words come out in the order of the add calls, joined by commas: synchronization and collecting
// set gives "sync,collecting". Bits without an add call are not shown, and "-" stands for none of
// the five.
std::string StateText(uint8_t state)
{
    using namespace adaptersim::lacp_state;
    std::string text;
    auto add = [&](uint8_t bit, const char *word) {
        if (!(state & bit)) return;
        if (!text.empty()) text += ',';
        text += word;
    };
    add(kSynchronization, "sync");
    add(kCollecting, "collecting");
    add(kDistributing, "distributing");
    add(kDefaulted, "defaulted");
    add(kExpired, "expired");
    return text.empty() ? "-" : text;
}

}  // namespace

PartnerLink::PartnerLink(const PartnerCommand &command)
    : command_(command), partner_(std::make_unique<adaptersim::SimPartner>())
{
    Change(command);
}

PartnerLink::~PartnerLink() = default;

void PartnerLink::Change(const PartnerCommand &command)
{
    command_ = command;
    adaptersim::SimPartner &p = *partner_;
    // Going silent first and coming back last, so that no LACPDU of a
    // half-changed switch goes out in between.
    bool silent = command.behaviour == PartnerBehaviour::Silent;
    if (silent) p.SetSilent(true);
    // Only LacpPassive gives false; Static and Silent set the switch active as well and are told
    // apart by the other settings.
    p.SetActive(command.behaviour != PartnerBehaviour::LacpPassive);
    p.SetShortTimeout(command.fast);
    // Without a key in the command the switch keeps the one it has, whereas the timeout is set on
    // every change.
    if (command.key) p.SetKey(*command.key);
    p.SetStaticMode(command.behaviour == PartnerBehaviour::Static);
    if (!silent) p.SetSilent(false);
}

void PartnerLink::Connect(adaptersim::SimAdapter &adapter)
{
    // The switch port facing our port N is its port N.
    partner_->Connect(adapter, adapter.PortNumber());
    // SetCable reports later link changes only, so a link that is already down when the port joins
    // has to be passed on here.
    if (!(adapter.record.LinkFlags & LINK_FLAG_LINK_UP)) partner_->SetLinkEnabled(adapter.PortNumber(), false);
}

void PartnerLink::Disconnect(adaptersim::SimAdapter &adapter) { partner_->Disconnect(adapter); }

bool PartnerLink::Connected(uint16_t port) const
{
    for (const adaptersim::PartnerLinkView &view : partner_->Links()) {
        if (view.our_port == port) return true;
    }
    return false;
}

void PartnerLink::SetCable(uint16_t port, bool up) { partner_->SetLinkEnabled(port, up); }

std::string PartnerLink::Describe() const
{
    // Timeout and key are taken from the switch and not from the command, so a key that the
    // command left out is still shown with its current value.
    adaptersim::PartnerConfig config = partner_->Config();
    switch (command_.behaviour) {
    case PartnerBehaviour::LacpActive:
    case PartnerBehaviour::LacpPassive:
        return std::string(command_.behaviour == PartnerBehaviour::LacpActive ? "LACP active" : "LACP passive") +
               ", " + (config.short_timeout ? "short" : "long") + " timeout, key " + std::to_string(config.key);
    case PartnerBehaviour::Static: return "static trunk: no LACP, takes data frames on every link that is up";
    case PartnerBehaviour::Silent: return "silent: sends and answers nothing";
    }
    return "?";
}

std::vector<std::string> PartnerLink::Table() const
{
    std::vector<std::string> lines;
    char text[240];
    std::snprintf(text, sizeof text, "%4s  %-5s  %-13s  %-23s  %-10s  %3s  %-28s  %7s  %8s  %8s  %7s", "port",
                  "cable", "rx", "mux", "selected", "agg", "sees us", "lacp-in", "lacp-out", "data-in",
                  "dropped");
    lines.push_back(text);
    for (const adaptersim::PartnerLinkView &v : partner_->Links()) {
        bool lacp = IsLacp(command_.behaviour);
        // The 28 columns for the state just hold "sync,collecting,distributing"; a longer list
        // widens its row instead of being cut. For a static or silent switch the LACP columns show
        // "-", while the counters are printed regardless.
        std::snprintf(text, sizeof text, "%4u  %-5s  %-13s  %-23s  %-10s  %3u  %-28s  %7llu  %8llu  %8llu  %7llu",
                      v.our_port, v.port_enabled ? "up" : "down", lacp ? adaptersim::Name(v.rx) : "-",
                      lacp ? adaptersim::Name(v.mux) : "-", lacp ? SelectedText(v.selected) : "-", v.aggregator,
                      lacp ? StateText(v.partner.state).c_str() : "-",
                      static_cast<unsigned long long>(v.lacpdus_received),
                      static_cast<unsigned long long>(v.lacpdus_sent),
                      static_cast<unsigned long long>(v.data_frames_received),
                      static_cast<unsigned long long>(v.data_frames_not_collecting));
        lines.push_back(text);
    }
    return lines;
}

}  // namespace tarnsim
