// SPDX-License-Identifier: Apache-2.0
// sim_ports.h - the adapter stand-in of `tarnd --sim`: simulated adapters,
// each wired to one port of the simulated 802.3ad switch, driven as the
// adapter's own driver would drive them on the real clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ntstandin.h"
#include "service_options.h"

namespace adaptersim {
class SimNetwork;
class SimPartner;
struct SimAdapter;
}  // namespace adaptersim

namespace tarnd {

class FrameRecorder;

class SimPorts {
public:
    // Port numbers as on the command line; `recorder` (may be null) gets
    // every slow-protocol frame sent and received.
    SimPorts(const std::vector<uint16_t> &ports, PartnerMode partner, bool partner_fast, FrameRecorder *recorder);
    ~SimPorts();  // Stop()
    SimPorts(const SimPorts &) = delete;
    SimPorts &operator=(const SimPorts &) = delete;

    // Creates the adapters (link up), starts handing back transmitted
    // frames, registers every port with LacpRegister in the order given, in
    // the caller's thread, then wires each to its port of the switch
    // (partner ports 1, 2, ... in that order).  Returns each registration's
    // status in that order.
    std::vector<NTSTATUS> Start();

    // Takes the switch off the wires, unregisters every port with
    // LacpUnInitialize (reverse order) and hands back every frame still in
    // flight.  When it returns nothing of the stand-in calls the driver any
    // more.  Idempotent.
    void Stop();

private:
    void Pump();

    std::vector<uint16_t> ports_;
    PartnerMode partner_mode_;
    bool partner_fast_;
    FrameRecorder *recorder_;

    std::unique_ptr<adaptersim::SimNetwork> network_;
    std::unique_ptr<adaptersim::SimPartner> partner_;
    std::vector<adaptersim::SimAdapter *> adapters_;
    std::vector<adaptersim::SimAdapter *> registered_;
    std::atomic<bool> pumping_{false};
    std::thread pump_;
};

}  // namespace tarnd
