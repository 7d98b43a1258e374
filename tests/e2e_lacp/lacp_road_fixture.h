// SPDX-License-Identifier: Apache-2.0
// lacp_road_fixture.h - what the end-to-end LACP scenarios share: the
// stand-in kernel on the virtual clock with a system root of its own, the
// driver loaded through its DriverEntry, adapters of the in-memory stand-in
// registered with it, a simulated 802.3ad partner switch at the far end of
// every wire, tarnconfig.dat as the applet writes it and the control device
// as the applet uses it.
//
// A scenario that does not unload the driver itself is ended in TearDown the
// way a machine stops: every adapter unregistered, the handle closed and the
// driver unloaded, whose leak check stops the process on any pool block,
// timer or lock left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_tables.h"
#include "lacp.h"
#include "portconfig.h"
#include "port_records.h"
#include "sim_adapter.h"
#include "sim_partner.h"
#include "system_root.h"
#include "testkit.h"

namespace e2elacp {

inline constexpr uint64_t kSecond = 10000000;  // 100 ns units
inline constexpr uint64_t kMs = 10000;
inline constexpr USHORT kKey = 0x0033;

// Records as the applet and the file carry them.
using testkit::StaticMaster;
using testkit::StaticMember;
using testkit::Unconfigured;
struct LacpOptions {
    USHORT key = kKey;
    bool active = true;
    bool short_timeout = true;
    USHORT compare_key = 0;
};
// Mode 2 (aggregation false) or mode 3 on the port as its own master.
PORT_CONFIG LacpRecord(USHORT port, bool aggregation, LacpOptions options = {});

using testkit::CountInDebugText;

class LacpRoadTest : public testkit::VirtualKernelTest {
protected:
    static constexpr uint16_t kMaster = 3;
    static const std::vector<uint16_t> kPorts;  // 3, 4, 5

    LacpRoadTest();
    void SetUp() override;
    void TearDown() override;

    // The partner the scenario starts with; change it in the constructor.
    adaptersim::PartnerConfig partner_config_;

    // ---- set-up -------------------------------------------------------------
    void WriteConfig(const std::vector<PORT_CONFIG> &records) const { root_.WriteConfig(records); }
    // A port of the stand-in, wired to the partner (partner port = index + 1),
    // completing every transmitted frame at once.
    adaptersim::SimAdapter &AddPort(uint16_t port);
    adaptersim::SimAdapter &Port(uint16_t port);
    void RegisterPorts(const std::vector<uint16_t> &ports);
    // The static aggregation 3 (master), 4, 5 from the file, registered.
    void StartStaticAggregation();
    // ... converted to mode 3 over the control device and run past the wait.
    void StartLacpAggregation(LacpOptions options = {});
    // Ports 3, 4, 5 each in mode 2 (0 -> 2 over the control device).
    void StartIndividualPorts(LacpOptions options = {});

    // ---- the control device ---------------------------------------------------
    void SetPort(const PORT_CONFIG &record);
    std::vector<PORT_CONFIG> ReadAllPorts();

    // ---- time and links -------------------------------------------------------
    void Run(uint64_t hundred_ns) { ntsim::Advance(hundred_ns); }
    void RunSeconds(uint64_t s) { ntsim::AdvanceSeconds(s); }
    // Advances in steps until `condition` holds; returns the time it first
    // held, or 0 when `limit` passed first.
    uint64_t RunUntil(const std::function<bool()> &condition, uint64_t limit, uint64_t step = 10 * kMs);
    // Both ends of the port's cable.
    void SetLink(uint16_t port, bool up);
    // Entering DISTRIBUTING sends no LACPDU of its own: the partner learns
    // it from the next periodic one, at most a slow period (30 s) later.
    // Runs until the partner sees every port distributing; false if it
    // does not within `limit`.
    bool PartnerSeesDistributing(const std::vector<uint16_t> &ports, uint64_t limit = 31 * kSecond);

    // ---- what the driver shows ------------------------------------------------
    static PlacpPort PortRecord(uint16_t port) { return LACPPortp[port]; }
    static UCHAR MuxState(uint16_t port);  // 0xFF without a port record
    static UCHAR RxState(uint16_t port);
    static bool AllDistributing(const std::vector<uint16_t> &ports);
    static std::vector<PlacpAggr> AggregatorTable() { return testkit::AggregatorTable(); }
    // Hands one packet per class to AggrSendPackets on the port's adapter;
    // returns the accepted count.
    USHORT SendClasses(uint16_t port, const std::vector<uint8_t> &classes);
    // Data frames each wire carried (SendPackets), by port.
    std::vector<size_t> DataFramesPerWire(const std::vector<uint16_t> &ports) const;

    // ---- the end --------------------------------------------------------------
    // Unregisters every port, closes the handle and unloads the driver; the
    // unload's leak check stops the process if anything is left.
    void UnregisterAllAndUnload();

    testkit::TempSystemRoot root_{"e2e-lacp"};
    adaptersim::SimNetwork net_;
    std::unique_ptr<adaptersim::SimPartner> partner_;  // goes before net_'s adapters
    std::vector<adaptersim::SimAdapter *> added_;
    long long device_ = -1;
    bool unloaded_ = false;
};

}  // namespace e2elacp
