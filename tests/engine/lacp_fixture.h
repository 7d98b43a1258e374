// SPDX-License-Identifier: Apache-2.0
// lacp_fixture.h - what the LACP engine tests share: a kernel on the virtual
// clock with the engine's hooks installed (events delivered to
// LacpStateMachine, received frames to LacpProcessPackets), adapters of the
// in-memory stand-in, LACPDUs crafted as a partner switch sends them, and
// the end-of-scenario check that unregistering every port and unloading
// leaves nothing behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"
#include "portconfig.h"
#include "portlock.h"
#include "sim_adapter.h"
#include "system_root.h"
#include "testkit.h"

namespace lacptest {

using Bytes = std::vector<uint8_t>;
using Mac6 = std::array<uint8_t, 6>;

// One side's information TLV of an LACPDU.
struct PduInfo {
    uint16_t system_priority = 0;
    Mac6 system{};
    uint16_t key = 0;
    uint16_t port_priority = 0;
    uint16_t port = 0;
    uint8_t state = 0;
    bool operator==(const PduInfo &) const = default;
};

struct Lacpdu {
    Mac6 source{};
    PduInfo actor;
    PduInfo partner;
    uint16_t collector_max_delay = 0;
};

// 124 bytes: header, the three TLVs, the terminator and the reserved tail.
Bytes BuildLacpdu(const Lacpdu &pdu);
Lacpdu ParseLacpdu(const Bytes &frame);

// The partner switch every test talks to.
inline constexpr Mac6 kSwitchSystem = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr uint16_t kSwitchPriority = 0x1234;
inline constexpr uint16_t kSwitchKey = 0x002A;
PduInfo SwitchPort(uint16_t port, uint8_t state);

// What port record `port` advertises as its actor.
PduInfo ActorOf(const lacpPort *port);

// The switch's answer on its port `switch_port`: its own information with
// `state`, and the port's actor information echoed as its partner.
Bytes Reply(const lacpPort *port, uint8_t state, uint16_t switch_port = 0x0101);

// A marker from the switch (port 7, transaction 42), padded to 124 bytes.
Bytes SwitchMarker();

inline constexpr uint8_t kActive = STATE_ACTIVITY;
inline constexpr uint8_t kAggregatable = STATE_AGGREGATION;
inline constexpr uint8_t kInSync = STATE_SYNCHRONIZATION | STATE_AGGREGATION | STATE_ACTIVITY;
inline constexpr uint8_t kCollecting = kInSync | STATE_COLLECTING;
inline constexpr uint8_t kDistributing = kCollecting | STATE_DISTRIBUTING;

// A receive descriptor over `frame`, as the adapter driver hands one in.
RX_DESCRIPTOR DescriptorOf(Bytes &frame);

// Port configuration records as a client sends them.
PORT_CONFIG LacpRecord(uint16_t port, uint8_t mode, uint16_t key = 7, bool active = true,
                       bool short_timeout = false);
PORT_CONFIG ModeRecord(uint16_t port, uint8_t mode, uint16_t master = 0);

class LacpTest : public testkit::VirtualKernelTest {
protected:
    LacpTest();
    void SetUp() override;
    void TearDown() override;

    adaptersim::SimAdapter &Registered(uint16_t port, bool link_up = true);
    adaptersim::SimAdapter &Adapter(uint16_t port);

    // LacpConfig, then whatever it posted is delivered.
    USHORT Apply(PORT_CONFIG record);
    // A port in mode 2 or 3 with LACP running.
    PlacpPort LacpPort(uint16_t port, uint8_t mode = LACP_MODE_LACP_AGGREGATE, uint16_t key = 7,
                       bool active = true, bool short_timeout = false);
    // A static aggregation.
    void MakeStatic(uint16_t master, const std::vector<uint16_t> &members);

    static PlacpPort Port(uint16_t port) { return LACPPortp[port]; }
    static PlacpAggr AggrOf(uint16_t port) { return Port(port)->pAggr; }
    static std::vector<uint16_t> Members(const lacpAggr *aggr);  // nonzero slots, sorted

    // Runs `body` with the port's PortLock held, as the machines run.
    static void Locked(PlacpPort port, const std::function<void()> &body);
    // Stops one of the port's timers as its owner does: the slot is emptied
    // under PortLock and the timer cancelled with no lock held.
    static void StopTimer(PlacpPort port, ZAN_TIMER lacpPort::*slot);
    // One dispatch from the test thread, then queued work is run.
    static void Dispatch(PlacpPort port, int event);

    // A frame arriving on the port's adapter, processed before returning.
    adaptersim::ReceivedFrame &Receive(uint16_t port, const Bytes &frame);

    // LACPDUs (subtype 1) / marker PDUs (subtype 2) the port sent since the
    // last call.
    std::vector<Bytes> TakeSent(uint16_t port, uint8_t subtype = SLOW_SUBTYPE_LACP);

    // Unregisters every adapter, hands back every frame buffer, frees what
    // the unload routine frees and expects nothing left: no pool block,
    // contiguous buffer, armed timer or table entry.
    void ExpectCleanAfterUnregisteringAll();

    static std::vector<std::string> Lines(const std::string &text) { return testkit::DebugLinesWith(text); }

    testkit::TempSystemRoot root_{"lacp"};
    adaptersim::SimNetwork net_;
    std::vector<adaptersim::SimAdapter *> added_;
    bool hooks_running_ = false;
};

}  // namespace lacptest
