// SPDX-License-Identifier: Apache-2.0
// static_road_fixture.h - what the end-to-end scenarios of static
// aggregation share: the stand-in kernel on the virtual clock with a system
// root of its own, the driver loaded through its DriverEntry, adapters of
// the in-memory stand-in, the control device as a user-mode client sees it,
// tarnconfig.dat as the applet writes it, and traffic whose frames carry a
// sequence number, so that what the wires carried can be checked against
// what was handed to AggrSendPackets.
//
// Every scenario ends in TearDown the way a machine stops: every adapter is
// unregistered, the client handle closed and the driver unloaded; the unload
// must find no pool block, no armed timer and no held lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver_tables.h"
#include "lacp.h"
#include "port_records.h"
#include "portconfig.h"
#include "sim_adapter.h"
#include "system_root.h"
#include "testkit.h"

namespace e2estatic {

// Records as the applet sends them.
using testkit::StaticMaster;
using testkit::StaticMember;
using testkit::Unconfigured;

// "Load on Port 0x3 = 0x64\n" and the like, as AggrReshuffle prints them.
std::string LoadLine(unsigned port, unsigned load);
std::string ShiftLine(unsigned mac_class, unsigned from, unsigned to);

using testkit::CountInDebugText;

// One frame a wire carried through SendPackets, decoded.
struct Carried {
    uint16_t port = 0;
    uint8_t mac_class = 0;
    uint32_t sequence = 0;
};

// A point in the scenario: how much had been handed over and how much each
// wire had carried.
struct Mark {
    size_t handed = 0;
    std::map<uint16_t, size_t> wire_sizes;
};

// Result of one AggrSendPackets call.
struct SendResult {
    USHORT accepted = 0;
    ULONG status = 0;
};

class StaticRoadTest : public testkit::VirtualKernelTest {
protected:
    static constexpr ULONG kStatusUntouched = 0x5A5A5A5A;
    static constexpr uint16_t kMaster = 3;
    static const std::vector<uint16_t> kPorts;  // 3, 4, 5

    StaticRoadTest();
    void SetUp() override;
    void TearDown() override;

    // ---- adapters ---------------------------------------------------------
    adaptersim::SimAdapter &AddPort(uint16_t port, bool link_up = true);
    adaptersim::SimAdapter &Port(uint16_t port);
    // Adds (when not yet added) and registers the port; registration must
    // succeed.
    void RegisterPort(uint16_t port);
    void UnregisterPort(uint16_t port);
    bool IsRegistered(uint16_t port) const;

    // ---- the control device, as the applet uses it -----------------------
    void OpenControl();
    void CloseControl();
    ULONG PortCount();
    std::vector<PORT_CONFIG> ReadAllPorts();
    void SetPort(const PORT_CONFIG &record);
    // Port 3 master, then 4 and 5 members, each through IOCTL_SET_PORT.
    void BuildAggregationByControlDevice();

    // ---- tarnconfig.dat, as the applet writes it -------------------------
    std::filesystem::path ConfigPath() const { return root_.ConfigPath(); }
    void WriteConfig(const std::vector<PORT_CONFIG> &records);
    std::vector<std::string> ConfigLines() const;  // without the CR LF

public:
    // ---- what the driver holds ---------------------------------------------
    static PlacpAggr AggrOf(uint16_t port) { return testkit::AggrOf(port); }
    static std::vector<PORT_CONFIG> DeferredRecords() { return testkit::DeferredRecords(); }

protected:
    // Port 3 is the master of a static aggregation whose members are exactly
    // `members` (in any slot order), each taking the master's address.
    void ExpectAggregation(const std::set<uint16_t> &members);
    // The adapter works on its own again, with its own address.
    void ExpectOnItsOwn(uint16_t port);

    // ---- traffic -----------------------------------------------------------
    // Hands one packet array, one frame per entry of `classes`, to the
    // master's AggrSendPackets.  Accepted frames are remembered as handed.
    SendResult Send(const std::vector<uint8_t> &classes);
    // Send, expecting every frame accepted and the status word untouched.
    void SendAll(const std::vector<uint8_t> &classes);
    Mark MarkNow() const;
    std::vector<Carried> CarriedSince(const Mark &mark) const;
    // Every frame handed since `mark` left exactly once on one of the wires
    // of kPorts, and on every wire the frames of one class came out in the
    // order they were handed over.  Returns the wires that carried each class.
    std::map<uint8_t, std::set<uint16_t>> ExpectDeliveredInOrder(const Mark &mark);

    // 128 frames: classes 0..63, twice over.
    static std::vector<uint8_t> SixtyFourClassesTwice();
    static std::vector<uint8_t> Repeat(uint8_t mac_class, size_t count);

    testkit::TempSystemRoot root_{"e2e"};
    adaptersim::SimNetwork net_;
    std::vector<adaptersim::SimAdapter *> added_;
    long long control_ = 0;
    bool loaded_ = false;

private:
    struct Handed {
        uint8_t mac_class;
        uint32_t sequence;
    };
    std::vector<Handed> handed_;
    uint32_t next_sequence_ = 1;
};

}  // namespace e2estatic
