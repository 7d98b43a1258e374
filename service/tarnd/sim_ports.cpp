// SPDX-License-Identifier: Apache-2.0
// sim_ports.cpp - simulated adapters and the simulated switch for tarnd.
#include "sim_ports.h"

#include <chrono>

#include "frame_recorder.h"
#include "ntstandin_host.h"
#include "sim_adapter.h"
#include "sim_partner.h"

namespace tarnd {

namespace {

// Transmitted slow-protocol frames go back to the driver this often, as the
// adapter's transmit-complete interrupt would hand them back.
constexpr auto kCompletionPeriod = std::chrono::milliseconds(10);
// The stand-ins log every call, frame and debug message for tests to read;
// a service that runs for days forgets them this often.
constexpr auto kForgetPeriod = std::chrono::seconds(1);

adaptersim::PartnerConfig PartnerFor(PartnerMode mode, bool fast)
{
    adaptersim::PartnerConfig config;
    config.short_timeout = fast;
    switch (mode) {
    case PartnerMode::LacpActive: config.active = true; break;
    case PartnerMode::LacpPassive: config.active = false; break;
    case PartnerMode::Static: config.static_mode = true; break;
    case PartnerMode::Silent: config.silent = true; break;
    }
    return config;
}

}  // namespace

SimPorts::SimPorts(const std::vector<uint16_t> &ports, PartnerMode partner, bool partner_fast,
                   FrameRecorder *recorder)
    : ports_(ports), partner_mode_(partner), partner_fast_(partner_fast), recorder_(recorder)
{
}

SimPorts::~SimPorts() { Stop(); }

std::vector<NTSTATUS> SimPorts::Start()
{
    network_ = std::make_unique<adaptersim::SimNetwork>();
    if (recorder_ != nullptr) {
        FrameRecorder *recorder = recorder_;
        network_->SetSlowFrameTap(
            [recorder](uint16_t, bool, const std::vector<uint8_t> &frame) { recorder->Record(frame); });
    }
    for (uint16_t port : ports_) adapters_.push_back(&network_->AddAdapter(port, true));
    pumping_ = true;
    pump_ = std::thread([this] { Pump(); });

    std::vector<NTSTATUS> statuses;
    for (adaptersim::SimAdapter *adapter : adapters_) {
        statuses.push_back(adapter->Register());
        registered_.push_back(adapter);
    }
    // The switch's ports come up once ours are registered: nothing may
    // reach the driver for a port before its LacpRegister.
    partner_ = std::make_unique<adaptersim::SimPartner>(PartnerFor(partner_mode_, partner_fast_));
    uint16_t partner_port = 1;
    for (adaptersim::SimAdapter *adapter : adapters_) partner_->Connect(*adapter, partner_port++);
    return statuses;
}

void SimPorts::Stop()
{
    if (!network_) return;
    // The switch first: nothing it sends may reach a port being unregistered.
    partner_.reset();
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it) (*it)->Unregister();
    registered_.clear();
    // Frames sent up to the last unregistration come back now; the driver
    // owns their buffers until then.
    for (adaptersim::SimAdapter *adapter : adapters_) adapter->CompletePendingFrames();
    adapters_.clear();
    network_.reset();
}

void SimPorts::Pump()
{
    auto last_forget = std::chrono::steady_clock::now();
    while (pumping_) {
        std::this_thread::sleep_for(kCompletionPeriod);
        for (adaptersim::SimAdapter *adapter : adapters_) adapter->CompletePendingFrames();
        auto now = std::chrono::steady_clock::now();
        if (now - last_forget >= kForgetPeriod) {
            last_forget = now;
            network_->ForgetHistory();
            ntsim::ClearDebug();  // the debug sink has written every line already
        }
    }
}

}  // namespace tarnd
