// SPDX-License-Identifier: Apache-2.0
// backend.h - the inside of the real-interface backend: one PortRuntime per
// port (its adapter record, socket, TAP and state), the backend State that
// owns them, and the routines the per-file pieces provide each other.
//
// Threads:
// - two I/O threads per port: one for frames from its socket (to
//   AggrRxPackets or a TAP), one for frames from its TAP (to AggrSendPackets
//   or the socket);
// - one monitor thread: link notifications, the 200 ms reconcile (link
//   state, TAP carriers and addresses, memberships, the OS's TAP settings)
//   and the SendFrame completions;
// - the driver's own threads, which call the record's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux_adapter.h"
#include "netlink.h"
#include "packet_socket.h"
#include "tap.h"

namespace adapterlinux {

struct PortRuntime;

// The adapter record comes first: a callback's PADAPTER is the record, and
// the port is found through the pointer after it.
struct LinuxAdapter {
    ADAPTER record;
    PortRuntime *port;
};

// A slow-protocol frame lent to AggrRxPackets until tarn clears InUse.
inline constexpr size_t kSlowFrameCapacity = 1536;
inline constexpr size_t kSlowDescriptors = 16;  // the driver's ring holds 9

struct SlowDescriptor {
    RX_DESCRIPTOR descriptor{};
    uint8_t bytes[kSlowFrameCapacity];
};

// RxFilter bits the backend acts on (the rest are recorded).
inline constexpr uint32_t kFilterAllMulticast = 0x04;
inline constexpr uint32_t kFilterPromiscuous = 0x20;
inline constexpr uint32_t kDefaultRxFilter = 0x0B;  // directed, multicast, broadcast

inline constexpr MacAddress kSlowProtocolsAddress{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

// Added to from the I/O threads (a member's sends come from its master's),
// the monitor and Ports(); PortCounters says what each counts.
struct AtomicCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> received_slow{0};
    std::atomic<uint64_t> receive_dropped{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> send_dropped{0};
    std::atomic<uint64_t> slow_sent{0};
    std::atomic<uint64_t> slow_refused{0};
    std::atomic<uint64_t> tap_read_dropped{0};
    std::atomic<uint64_t> driver_dropped{0};
    std::atomic<uint64_t> socket_send_dropped{0};
    std::atomic<uint64_t> receive_queue_dropped{0};
    std::atomic<uint64_t> tap_write_dropped{0};
    std::atomic<uint64_t> send_calls{0};
    std::atomic<uint64_t> receive_calls{0};
};

// The kernel's count of frames the port's socket had no room for, added to
// its counters (the kernel resets its own as it is read).
void CollectQueueDrops(PortRuntime &port);

struct PortRuntime {
    LinuxAdapter adapter{};
    LinuxPorts::State *backend = nullptr;

    std::string interface;
    int ifindex = 0;
    uint16_t number = 0;
    MacAddress own_address{};       // the interface's address: the permanent one
    PacketSocket socket;
    TapDevice tap;
    SlowDescriptor slow[kSlowDescriptors];

    std::atomic<bool> registered{false};
    AtomicCounters counters;

    // The record's CurrentAddress as the driver last announced it through
    // SetMacAddress (it calls that before each change of the field, which
    // it writes without any lock of ours): our threads read this copy, not
    // the record.
    void NoteCurrentAddress(const MacAddress &address);
    MacAddress CurrentAddress() const;
    std::atomic<uint64_t> current_address{0};  // the six bytes, packed

    // Written by the callbacks, read by the monitor; under mutex.
    std::mutex mutex;
    MacAddress station_address{};
    uint32_t phy_capabilities = 0;
    uint32_t phy_reserved = 0;
    bool phy_pending = false;
    uint8_t reported_link_flags = 0;
    std::vector<PMULTICAST_ENTRY> retired_multicast;  // freed with the port

    // The monitor's own: what it has applied so far.
    bool applied_promiscuous = false;
    bool applied_all_multicast = false;
    std::set<MacAddress> applied_multicast;
    int applied_carrier = -1;       // -1: not yet set
    MacAddress tap_address{};       // what the TAP was last given by us or the OS
    bool tap_flags_known = false;
    unsigned tap_flags = 0;
    std::set<MacAddress> os_multicast;  // the TAP's list as last handed to the driver

    // For Ports().
    std::atomic<bool> link_up{false};
    std::atomic<bool> promiscuous{false};
    std::atomic<bool> tap_carrier{false};

    std::thread wire_io;
    std::thread tap_io;

    ~PortRuntime();
    PADAPTER record() { return &adapter.record; }
    static PortRuntime &Of(PADAPTER record) { return *reinterpret_cast<LinuxAdapter *>(record)->port; }
    std::string Name() const;       // "port 1 (eth1)"
};

struct PendingFrame {
    PortRuntime *port;
    PUCHAR buffer;
    uint16_t length;
    bool sent;                      // false: the kernel refused it
};

struct LinuxPorts::State {
    Options options;
    std::vector<std::unique_ptr<PortRuntime>> ports;
    LinkNotifications notifications;
    int monitor_wake = -1;          // eventfd: callbacks ask the monitor to look
    int io_stop = -1;               // eventfd: readable once the I/O threads must end
    std::atomic<bool> monitor_stop{false};
    std::thread monitor;
    bool started = false;
    bool stopped = false;

    std::mutex pending_mutex;
    std::vector<PendingFrame> pending;  // SendFrame buffers not yet given back

    ~State();
    void Log(const std::string &line) const;
    void WakeMonitor() const;
    PortRuntime *Find(PADAPTER record) const;  // null if not one of ours
};

// callbacks.cpp, settings_callbacks.cpp, multicast_table.cpp
void InstallSendCallbacks(ADAPTER &record);
void InstallSettingCallbacks(ADAPTER &record);
void InstallMulticastCallbacks(ADAPTER &record);
// The table's addresses, bucket by bucket; the caller holds the port's mutex.
std::vector<MacAddress> MulticastTableAddresses(const ADAPTER &record);
// Empties the table into the port's retired entries (the caller holds the
// port's mutex); ClearMulticastTable frees a table nothing walks any more.
void RetireMulticastTable(PortRuntime &port);
void ClearMulticastTable(ADAPTER &record);

// aggregation.cpp: the port whose TAP carries this port's traffic to the OS.
PortRuntime &AggregationPort(LinuxPorts::State &state, PortRuntime &port);

// receive_path.cpp: everything waiting on the port's socket.
void ServeWire(LinuxPorts::State &state, PortRuntime &port);

// transmit_path.cpp: frames the OS sent on the port's TAP.
class TapSender {
public:
    explicit TapSender(PortRuntime &port);
    // Reads what the TAP holds (or retries the frames held back) and sends.
    void Serve();
    // Frames wait for a retry: poll again within RetryDelayMs.
    bool Backlogged() const { return held_ > 0; }
    static constexpr int kRetryDelayMs = 1;

private:
    void SendBatch(size_t count);
    PortRuntime &port_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<size_t> lengths_;
    std::vector<VnetHeader> headers_;  // each frame's, as the TAP gave it
    std::vector<ARRAY_PACKET> packets_;
    size_t held_ = 0;               // frames at the front of frames_ not yet sent
    uint64_t held_since_ms_ = 0;
};

// port_io.cpp: a port's wire thread and its TAP thread.
void RunWireIo(LinuxPorts::State &state, PortRuntime &port);
void RunTapIo(LinuxPorts::State &state, PortRuntime &port);

// monitor.cpp
void RunMonitor(LinuxPorts::State &state);
void ReconcileAll(LinuxPorts::State &state);
size_t CompletePendingFrames(LinuxPorts::State &state);

// os_settings.cpp: what the OS set on the aggregation TAPs, handed to the driver.
void TapNotice(LinuxPorts::State &state, PortRuntime &port, const LinkNotice &notice);
void PollOsMulticast(LinuxPorts::State &state);

uint64_t MonotonicMs();

}  // namespace adapterlinux
