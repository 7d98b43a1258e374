// SPDX-License-Identifier: Apache-2.0
// sim_adapter.h - the in-memory stand-in for the adapter's own driver.
//
// A SimNetwork owns adapter records (one SimAdapter per port), implements
// every callback of the record, logs each call with its arguments copied,
// carries sent frames onto each port's Wire, and calls tarn's exports the
// way the adapter driver would: registration, link changes, received
// slow-protocol frames and transmit completions.
//
// Semantics chosen for the callbacks (the record leaves them to the adapter
// driver):
// - SendPackets accepts min(count, accept_limit) packets starting at the
//   first index, adds them to TxLoadCounter and carries their frames (length
//   from the packet's own field, see sim_packet_array.h).  Frames sent with
//   SendFrame (LACPDUs, markers) are not counted in TxLoadCounter, so port
//   loads compare with the class counters.
// - SendFrame copies block.Length bytes from block.VirtualAddress onto the
//   wire, or refuses (returns 1) while refuse_next_frames > 0.  Refused or
//   not, the buffer stays pending until CompletePendingFrames hands it back
//   through LacpTxCompleted, so a refused buffer is never lost.
// - MulticastAdd with flag 0 adds each listed address not yet in the table;
//   with flag 1 it first empties the table, so a null list with flag 1
//   leaves the table empty and a list with flag 1 replaces it.  A null list
//   with flag 0 changes nothing.  While fail_next_multicast_adds > 0 it
//   returns 1 and leaves the table as it was.  MulticastDelete removes each
//   listed address.  The table's bucket of an address is
//   ((address[4] << 8) | address[5]) & 2047; new entries go to the end of
//   their bucket's chain.
// - SetMacAddress sets station_address only (tarn writes CurrentAddress
//   itself where it must); SetRxFilter stores the record's RxFilter;
//   SetPhyCapabilities stores its two values in phy_capabilities_set and
//   phy_reserved_set; ReportLinkState logs the LinkFlags it saw.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter.h"
#include "sim_wire.h"

namespace adaptersim {

using MacAddress = std::array<uint8_t, 6>;

class SimNetwork;
struct SimAdapter;

inline constexpr uint16_t kDefaultLinkSpeed = 1000;
inline constexpr uint32_t kDefaultPhyCapabilities = 0x0000002F;  // 10/100 half+full, 1000 full
inline constexpr uint32_t kDefaultRxFilter = 0x0000000B;         // directed, multicast, broadcast

// The permanent address AddAdapter(port) gives: 02-54-41-52-4E-(port - 1).
MacAddress AddressForPort(uint16_t port);

// One callback call, in the order of all calls on the network.
struct CallRecord {
    uint64_t order = 0;
    CallKind kind = CallKind::SendPackets;
    uint16_t port = 0;                  // target adapter's port number (last byte + 1)
    const SimAdapter *adapter = nullptr;
    uint32_t result = 0;                // what the callback returned (0 for VOID ones)

    // SendFrame: the block as passed, and its reserved argument
    FRAME_BLOCK frame_block{};
    ULONG reserved = 0;
    // SendPackets: the count field, flag and first index as passed, and the
    // class (byte 5 of the destination) of each offered packet
    uint16_t count = 0;
    uint16_t first = 0;
    uint8_t flag = 0;
    std::vector<uint8_t> classes;
    // MulticastAdd (flag above) / MulticastDelete
    bool null_list = false;
    std::vector<MacAddress> addresses;
    // SetMacAddress
    MacAddress address{};
    // SetRxFilter (value), SetPhyCapabilities (value, value2)
    uint32_t value = 0;
    uint32_t value2 = 0;
    // ReportLinkState: LinkFlags at the call
    uint8_t link_flags = 0;
};

// A received frame lent to tarn: the descriptor and the bytes live here
// until the adapter is destroyed.
// The size of each receive buffer, as a receive ring's: a frame off the wire
// lies at its start, zero-padded to the end.
inline constexpr size_t kReceiveBufferSize = 1536;

struct ReceivedFrame {
    RX_DESCRIPTOR descriptor{};
    std::vector<uint8_t> bytes;
    bool InUse() const;
};

struct TxCompletion {
    PUCHAR buffer = nullptr;
    uint8_t in_use_after = 0;           // the block's in-use byte after LacpTxCompleted
};

struct SimAdapter {
    ADAPTER record{};                   // first: callbacks recover the SimAdapter from it
    SimNetwork *network = nullptr;

    MacAddress station_address{};       // last SetMacAddress (initially the permanent address)
    uint32_t phy_capabilities_set = 0;  // last SetPhyCapabilities
    uint32_t phy_reserved_set = 0;

    // Knobs
    int accept_limit = -1;              // SendPackets accepts at most this many; -1 = all
    unsigned refuse_next_frames = 0;    // SendFrame refuses the next N frames
    bool complete_frames_at_once = false; // complete each SendFrame inside the call
    unsigned fail_next_multicast_adds = 0;

    Wire wire;
    // The adapter driver hands one port's received frames to AggrRxPackets
    // one at a time (its receive path for a port is not reentered); Receive
    // may be called from several threads (the partner's, tests').
    std::mutex receive_mutex;

    // Owned state (use the accessors; the callbacks change these under the
    // network's lock)
    std::vector<PUCHAR> pending_frames;
    std::vector<TxCompletion> completions;
    std::vector<uint8_t> reported_link_flags;
    std::deque<std::unique_ptr<ReceivedFrame>> received;

    SimAdapter() = default;
    SimAdapter(const SimAdapter &) = delete;
    SimAdapter &operator=(const SimAdapter &) = delete;
    ~SimAdapter();

    static SimAdapter &Of(PADAPTER adapter);
    PADAPTER get() { return &record; }
    uint16_t PortNumber() const;        // last byte of the permanent address + 1

    // Registration with tarn
    NTSTATUS Register();                // LacpRegister
    void Unregister();                  // LacpUnInitialize

    // Link changes as the adapter driver reports them: sets LinkFlags
    // (status valid, link up or not) and calls LacpAdapterStatusCheck.
    void SetLink(bool up);
    void SetLinkFlags(uint8_t flags);   // any flags, then LacpAdapterStatusCheck
    // The link renegotiates: down, the new speed (Mb/s) and duplex, up again.
    void Renegotiate(uint16_t speed, bool full_duplex);

    // A slow-protocol frame arriving on this port: InUse = 1, then
    // AggrRxPackets.  The result stays valid while the adapter lives.
    ReceivedFrame &Receive(std::vector<uint8_t> frame);

    // Hands every pending SendFrame buffer back through LacpTxCompleted;
    // returns how many.
    size_t CompletePendingFrames();
    size_t PendingFrameCount() const;
    std::vector<TxCompletion> Completions() const;
    std::vector<uint8_t> ReportedLinkFlags() const;

    // The multicast table, bucket by bucket, each chain in order.
    std::vector<MacAddress> MulticastAddresses() const;
    bool HasMulticast(const MacAddress &address) const;
    void ClearMulticastTable();         // frees the entries (under the network's lock)
};

class SimNetwork {
public:
    SimNetwork() = default;
    SimNetwork(const SimNetwork &) = delete;
    SimNetwork &operator=(const SimNetwork &) = delete;
    ~SimNetwork();

    // A new adapter with the given permanent address (CurrentAddress the
    // same), link status valid and up (or down), the default speed, duplex,
    // PHY capabilities and receive filter, and every callback installed.
    SimAdapter &AddAdapter(const MacAddress &permanent, bool link_up = true);
    SimAdapter &AddAdapter(uint16_t port, bool link_up = true);  // AddressForPort(port)
    SimAdapter *FindPort(uint16_t port);

    std::vector<CallRecord> Calls() const;
    std::vector<CallRecord> Calls(CallKind kind) const;
    std::vector<CallRecord> Calls(CallKind kind, uint16_t port) const;
    void ClearCalls();

    // Sees every frame a port sends with SendFrame (LACPDUs, markers) and
    // every frame handed to tarn with Receive, as it goes, for a capture
    // file.  Called without the network's lock; `received` is false for
    // sent frames.  Null removes it.
    using SlowFrameTap = std::function<void(uint16_t port, bool received, const std::vector<uint8_t> &frame)>;
    void SetSlowFrameTap(SlowFrameTap tap);
    SlowFrameTap Tap() const;  // a copy, for the callers of the tap

    // For a process that runs for days: forgets the call log, every wire's
    // frame log, every adapter's completions and reported link flags, and
    // the received frames tarn has given back (InUse clear); what Receive
    // returned for those is gone.
    void ForgetHistory();

    // Used by the callbacks.
    std::mutex &Lock() const { return mutex_; }
    uint64_t RecordLocked(CallRecord record);  // assigns the order; caller holds Lock()

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SimAdapter>> adapters_;
    std::vector<CallRecord> calls_;
    uint64_t next_order_ = 1;
    SlowFrameTap tap_;
};

}  // namespace adaptersim
