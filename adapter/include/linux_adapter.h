// SPDX-License-Identifier: Apache-2.0
// linux_adapter.h - the adapter stand-in on real Linux interfaces.
//
// Each adapter port is one real Ethernet interface, reached with an
// AF_PACKET socket, and shows the operating system one TAP interface named
// tap_prefix + port number ("tarn1") that carries the adapter's
// CurrentAddress.  IP is bound to the master port's TAP, as protocols are
// bound to the master port.
//
//   OS -> a port's TAP        -> AggrSendPackets (port configured) or straight
//                                out of the port's own interface (not configured)
//   wire -> slow protocols    -> AggrRxPackets (0x8809, untagged)
//   wire -> any other frame   -> the TAP of the port's aggregation
//
// The TAP of a port's aggregation is the TAP of its pAggregatorAdapter when
// that is another of these ports (a static member), else the TAP of the
// port whose permanent address this port carries as CurrentAddress (an LACP
// group converted from a static one), else the port's own.  Only such an
// aggregation TAP shows a carrier, and it is up while GetNumberOfLinks is
// above zero; a member's TAP keeps its carrier off.
//
// Link state follows the interface (administratively up and running, from
// netlink notifications, re-read every 200 ms as a safety net): LinkFlags,
// LinkSpeed and FullDuplex are updated and LacpAdapterStatusCheck called.
// Speed and duplex come from ethtool (veth reports 10000 Mb/s full duplex).
//
// The record's callbacks:
// - SendFrame sends block.Length bytes without waiting; 1 when the kernel
//   refuses.  Every buffer, refused or not, goes back through
//   LacpTxCompleted from the backend's own thread shortly after.
// - SendPackets sends each packet (length at byte 8 of its 264 bytes, see
//   sim_packet_array.h) and adds the number accepted to TxLoadCounter; it
//   stops at the first frame the kernel has no room for and returns the
//   number accepted.
// - MulticastAdd / MulticastDelete keep MulticastTable (flag 1 empties it
//   first; the same semantics as the sim backend) and the interface's
//   multicast memberships follow it.  01-80-C2-00-00-02 stays joined
//   whatever the table says.
// - SetMacAddress records the station address; the interface keeps its own
//   address and listens promiscuously while the port carries another one.
// - SetRxFilter stores RxFilter; promiscuous (0x20) and all-multicast (0x04)
//   act on the interface, the other bits are recorded.
// - SetPhyCapabilities applies the advertised modes (bits as ethtool's
//   legacy ADVERTISED_*) where the interface auto-negotiates them, and is
//   recorded otherwise.
// - ReportLinkState records LinkFlags at the call and refreshes the TAP
//   carriers.
// No callback waits for a lock the kernel may hold long (membership and
// carrier changes take the kernel's rtnl lock): those are applied by the
// backend's monitor thread right after the callback returns.
//
// What the OS does to an aggregation TAP is handed on as the adapter driver
// would: a new MAC address becomes the adapter's CurrentAddress and goes to
// LacpSetMacAddress, the TAP's promiscuous / all-multicast flags to
// LacpSetRxFilter, its multicast list (read from /proc/net/dev_mcast) to
// LacpMulticastAdd / LacpMulticastDelete.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"

namespace adapterlinux {

using MacAddress = std::array<uint8_t, 6>;

struct Options {
    // The backend's own messages (link changes, failures), one line each
    // without a line break.  Called from any of the backend's threads; null
    // means none are written.
    std::function<void(const std::string &)> log;
    // TAP names are tap_prefix followed by the port number.
    std::string tap_prefix = "tarn";
    // Every slow-protocol frame a port sent (called from the monitor thread
    // just before the buffer goes back to tarn) or received (from the
    // port's I/O thread), with the port number.  Null means none.
    std::function<void(uint16_t port, bool sent, const std::vector<uint8_t> &frame)> slow_frame;
};

struct PortCounters {
    uint64_t received = 0;          // frames from the wire handed to a TAP
    uint64_t received_slow = 0;     // slow-protocol frames handed to AggrRxPackets
    uint64_t receive_dropped = 0;   // frames from the wire not delivered
    uint64_t sent = 0;              // frames that left through SendPackets
    uint64_t send_dropped = 0;      // frames from the TAP that did not leave
    uint64_t slow_sent = 0;         // SendFrame frames that left
    uint64_t slow_refused = 0;      // SendFrame frames the kernel refused
    // Where frames were lost, stage by stage.  From the OS out:
    uint64_t tap_queue_dropped = 0;     // the OS had no room on the TAP's queue (its tx_dropped)
    uint64_t tap_read_dropped = 0;      // read from the TAP but not a frame to send
    uint64_t driver_dropped = 0;        // the driver refused them for good, or held them too long
    uint64_t socket_send_dropped = 0;   // the packet socket refused them
    // From the wire in:
    uint64_t receive_queue_dropped = 0; // no room on the packet socket's receive queue
    uint64_t tap_write_dropped = 0;     // the TAP refused them towards the OS
    // System calls that carried frames: frames per call is sent / send_calls.
    uint64_t send_calls = 0;
    uint64_t receive_calls = 0;
};

struct PortInfo {
    std::string interface;          // "eth1"
    std::string tap;                // "tarn1"
    int ifindex = 0;
    uint16_t port_number = 0;       // last byte of the interface's address + 1
    MacAddress permanent_address{};
    MacAddress station_address{};   // last SetMacAddress
    bool link_up = false;
    uint16_t link_speed = 0;        // Mb/s
    bool full_duplex = false;
    bool promiscuous = false;       // listening promiscuously on the interface now
    bool tap_carrier = false;
    PortCounters counters;
    PADAPTER record = nullptr;      // valid while the LinuxPorts object lives
};

class LinuxPorts {
public:
    struct OpenResult {
        std::unique_ptr<LinuxPorts> ports;  // null on failure
        std::string error;                  // why, naming the interface
    };

    // Opens every named interface (Ethernet, administratively up, port
    // numbers distinct and at most 255) and creates its TAP.  Registers
    // nothing: on failure everything opened so far is closed again.
    static OpenResult Open(const std::vector<std::string> &interfaces, const Options &options = {});

    LinuxPorts(const LinuxPorts &) = delete;
    LinuxPorts &operator=(const LinuxPorts &) = delete;
    ~LinuxPorts();  // Stop(), then closes the interfaces (the TAPs go away)

    // Registers every port with LacpRegister in the order given to Open (at
    // passive level, in the caller's thread: registration reads the
    // configuration file), then starts moving frames.  Returns each
    // registration's status in that order; a status other than success
    // (no configuration file, say) leaves the port registered and
    // unconfigured.  Call once, with the driver loaded.
    std::vector<NTSTATUS> Start();

    // Stops moving frames, unregisters every port with LacpUnInitialize in
    // the reverse order, and hands every outstanding SendFrame buffer back
    // through LacpTxCompleted.  When it returns nothing of the backend calls
    // the driver any more, so the driver may be unloaded.  Idempotent.
    void Stop();

    std::vector<PortInfo> Ports() const;

    struct State;

private:
    explicit LinuxPorts(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// "eth1,eth2" -> {"eth1", "eth2"}; empty items are dropped.
std::vector<std::string> SplitInterfaceList(const std::string &list);

}  // namespace adapterlinux
