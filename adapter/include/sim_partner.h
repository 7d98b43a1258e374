// SPDX-License-Identifier: Apache-2.0
// sim_partner.h - a simulated IEEE 802.3ad link partner (a switch) at the
// far end of the simulated wires.
//
// Each link joins one adapter's wire to one port of the partner.  The
// partner runs LACP on its ports as the standard describes it: a receive
// machine (CURRENT / EXPIRED / DEFAULTED with its own current_while, short
// or long as its own Timeout bit says), periodic transmission fast or slow
// as the Timeout bit of the other end asks, selection of every link with the
// same partner system and key onto one aggregator (links on which either end
// is individual stay alone), a coupled-control mux (in sync -> collecting
// and distributing), a transmit machine that sends on NTT at most three
// LACPDUs a second, and a marker responder.  Its timers are host timers on
// the kernel's clock (ntsim::ScheduleHost), so on the virtual clock it moves
// only when the test advances time.
//
// Frames our ports send reach it synchronously inside the driver call that
// sent them (Wire::AttachFarEnd); it never calls a driver entry point from
// there.  What it sends goes to the adapter with SimAdapter::Receive, which
// only queues, either at once or from a host timer (a delayed wire), and
// always with the partner's own lock released.
//
// Knobs change its behaviour at any time: active or passive, fast or slow,
// silent, key, system and individual (all links or one), never in sync, no marker
// responses, static mode (no LACP at all: a static trunk), and per link and
// direction frames lost or delayed.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "sim_adapter.h"

namespace adaptersim {

// The LACPDU state octet.
namespace lacp_state {
inline constexpr uint8_t kActivity = 0x01;
inline constexpr uint8_t kTimeout = 0x02;       // short
inline constexpr uint8_t kAggregation = 0x04;
inline constexpr uint8_t kSynchronization = 0x08;
inline constexpr uint8_t kCollecting = 0x10;
inline constexpr uint8_t kDistributing = 0x20;
inline constexpr uint8_t kDefaulted = 0x40;
inline constexpr uint8_t kExpired = 0x80;
}  // namespace lacp_state

enum class PartnerRxState { Initialize, PortDisabled, Expired, LacpDisabled, Defaulted, Current };
enum class PartnerMuxState { Detached, Waiting, Attached, CollectingDistributing };
enum class PartnerSelected { Unselected, Selected, Standby };
enum class PartnerPeriodic { None, Fast, Slow };

const char *Name(PartnerRxState state);
const char *Name(PartnerMuxState state);

// Which way a frame goes on a link's wire.
enum class Direction {
    ToPartner,    // sent by our port
    FromPartner,  // sent by the partner
};

// One end's LACP parameters as an LACPDU carries them.
struct LacpParticipant {
    uint16_t system_priority = 0;
    MacAddress system{};
    uint16_t key = 0;
    uint16_t port_priority = 0;
    uint16_t port = 0;
    uint8_t state = 0;
    bool operator==(const LacpParticipant &) const = default;
};

// A decoded LACPDU (the two information TLVs that matter).
struct Lacpdu {
    LacpParticipant actor;
    LacpParticipant partner;
};

// Reading and writing slow-protocol frames (also used by tests to look at
// what our ports sent).  Decoders return false for anything malformed.
bool IsSlowProtocolFrame(const std::vector<uint8_t> &frame);
bool DecodeLacpdu(const std::vector<uint8_t> &frame, Lacpdu &out);
struct MarkerPdu {
    bool response = false;            // TLV type 2
    uint16_t requester_port = 0;
    MacAddress requester_system{};
    uint32_t transaction_id = 0;
};
bool DecodeMarker(const std::vector<uint8_t> &frame, MarkerPdu &out);
std::vector<uint8_t> EncodeLacpdu(const MacAddress &source, const Lacpdu &pdu);
std::vector<uint8_t> EncodeMarker(const MacAddress &source, const MarkerPdu &pdu);

struct PartnerConfig {
    MacAddress system{0x02, 0x50, 0x52, 0x54, 0x4E, 0x00};
    uint16_t system_priority = 0x8000;
    uint16_t key = 0x0021;
    uint16_t port_priority = 0x0080;
    bool active = true;               // LACP_Activity
    bool short_timeout = false;       // its own Timeout bit
    bool aggregatable = true;         // false: individual (Aggregation clear)
    bool never_sync = false;          // never sets Synchronization
    bool answer_markers = true;
    bool silent = false;              // sends nothing, answers nothing
    bool static_mode = false;         // no LACP: a static trunk partner
};

// Impairment of one direction of one link's wire.
struct WireImpairment {
    bool drop_all = false;            // every frame is lost
    uint32_t drop_next = 0;           // the next N frames are lost
    uint64_t delay_100ns = 0;         // every frame arrives this much later
    uint32_t duplicate_next = 0;      // each of the next N frames arrives twice
    uint32_t reorder_next = 0;        // the next N frames arrive kReorderHold late,
                                      // after frames sent behind them
};
inline constexpr uint64_t kReorderHold = 50 * 10000;  // 50 ms

// What the partner's port on one link is and thinks, for assertions.
struct PartnerLinkView {
    uint16_t our_port = 0;            // the adapter's port number
    uint16_t partner_port = 0;        // the partner's own port number
    bool port_enabled = true;
    PartnerRxState rx = PartnerRxState::Initialize;
    PartnerMuxState mux = PartnerMuxState::Detached;
    PartnerSelected selected = PartnerSelected::Unselected;
    PartnerPeriodic periodic = PartnerPeriodic::None;
    uint16_t aggregator = 0;          // its aggregator: lowest partner port of the group, 0 none
    LacpParticipant actor;            // itself, as it advertises
    LacpParticipant partner;          // us, as it recorded us (operational)

    // Takes in data frames: collecting and distributing, or, in static
    // mode, link enabled.
    bool collecting = false;

    bool UsInSync() const { return partner.state & lacp_state::kSynchronization; }
    bool UsCollecting() const { return partner.state & lacp_state::kCollecting; }
    bool UsDistributing() const { return partner.state & lacp_state::kDistributing; }

    uint64_t lacpdus_received = 0;
    uint64_t lacpdus_sent = 0;
    uint64_t last_lacpdu_sent_at = 0; // ntsim::Now() of the last one sent (lost on the wire or not)
    uint64_t markers_received = 0;    // Marker Information PDUs
    uint64_t marker_responses_sent = 0;
    uint64_t marker_responses_received = 0;
    uint64_t malformed_received = 0;  // slow-protocol frames it could not decode
    uint64_t data_frames_received = 0;
    uint64_t data_frames_not_collecting = 0;  // arrived while the link was not collecting
    uint64_t frames_lost[2] = {0, 0};         // by Direction, on the impaired wire
    std::array<uint32_t, 256> data_by_class{};  // data frames by last byte of the destination
    std::vector<MarkerPdu> markers;   // every Marker PDU received, in order
    std::vector<MarkerPdu> marker_responses;  // every Marker Response PDU received, in order
};

class SimPartner {
public:
    explicit SimPartner(PartnerConfig config = {});
    ~SimPartner();  // detaches from every wire and cancels its timers
    SimPartner(const SimPartner &) = delete;
    SimPartner &operator=(const SimPartner &) = delete;

    // Puts partner port `partner_port` at the far end of the adapter's wire.
    // The link starts enabled; its machines start at once.
    void Connect(SimAdapter &adapter, uint16_t partner_port);
    // Takes the partner off the adapter's wire (its port becomes disabled).
    // Once it returns nothing the partner sent reaches the adapter any more,
    // so the adapter may unregister (the destructor gives the same promise
    // for every adapter).  Not from a callback of the adapter's.
    void Disconnect(SimAdapter &adapter);

    // Knobs; each acts as a change of the partner's parameters (NTT, and a
    // key or aggregation change makes the ports select again).
    void SetActive(bool active);
    void SetShortTimeout(bool short_timeout);
    void SetSilent(bool silent);
    void SetKey(uint16_t key);                          // every link
    void SetLinkKey(uint16_t our_port, uint16_t key);   // one link
    void SetAggregatable(bool aggregatable);            // every link
    void SetLinkAggregatable(uint16_t our_port, bool aggregatable);  // one link
    // One link leads to another system (a second switch); nullopt: the
    // partner's own again.
    void SetLinkSystem(uint16_t our_port, std::optional<MacAddress> system);
    void SetNeverSync(bool never_sync);
    void SetAnswerMarkers(bool answer);
    void SetStaticMode(bool static_mode);
    // The partner's side of the cable going down or up.
    void SetLinkEnabled(uint16_t our_port, bool enabled);
    void SetImpairment(uint16_t our_port, Direction direction, WireImpairment impairment);
    // Sends a Marker PDU on the link (requester: its own port and system),
    // as a partner's distributor would before moving a conversation.
    void SendMarker(uint16_t our_port, uint32_t transaction_id);

    PartnerConfig Config() const;
    PartnerLinkView Link(uint16_t our_port) const;
    std::vector<PartnerLinkView> Links() const;  // by our port number

private:
    struct Port;
    struct Outgoing;
    struct Anchor;
    enum class TimerKind { CurrentWhile, Periodic, WaitWhile, TransmitRetry, Count };

    // All below run with mutex_ held; what is to be sent is collected in
    // outbox_ and handed to the adapters by Flush once the lock is released.
    void FromWire(uint16_t our_port, const WireFrame &frame);
    void Deliver(uint16_t our_port, std::vector<uint8_t> bytes);
    void HandleLacpdu(Port &port, const Lacpdu &pdu);
    void HandleMarker(Port &port, const MarkerPdu &marker);
    void Initialize(Port &port);
    void RxPortDisabled(Port &port);
    void RxExpired(Port &port);
    void RxDefaulted(Port &port);
    void RxLacpDisabled(Port &port);
    void RecordDefault(Port &port);
    void RunMachines();
    bool RunPeriodic(Port &port);
    bool RunSelection();
    bool RunMux(Port &port);
    bool Ready(const Port &port) const;
    void MuxDetached(Port &port);
    void MuxWaiting(Port &port);
    void MuxAttached(Port &port);
    void MuxCollectingDistributing(Port &port);
    void Transmit(Port &port);
    void SendFrame(Port &port, std::vector<uint8_t> bytes);
    uint8_t ActorState(const Port &port) const;
    LacpParticipant Actor(const Port &port) const;
    void ChangeParameters(bool reselect);
    // A host timer whose callback runs with mutex_ held and is given its id.
    uint64_t Schedule(uint64_t due_in_100ns, std::function<void(uint64_t)> callback);
    void StartPortTimer(Port &port, TimerKind kind, uint64_t due_in_100ns);
    void StopPortTimer(Port &port, TimerKind kind);
    void PortTimerExpired(uint16_t our_port, TimerKind kind, uint64_t id);
    void Flush(std::unique_lock<std::mutex> &guard);
    Port *Find(uint16_t our_port);
    const Port *Find(uint16_t our_port) const;

    mutable std::mutex mutex_;
    PartnerConfig config_;
    std::map<uint16_t, std::unique_ptr<Port>> ports_;  // by our port number
    std::vector<Outgoing> outbox_;
    std::set<uint64_t> timers_;                         // host timers not yet run
    std::vector<uint64_t> to_cancel_;                   // cancelled once mutex_ is released
    std::shared_ptr<Anchor> anchor_;                    // what the wires' far ends call
    bool closing_ = false;
    // Adapters that Flush is handing frames to with mutex_ released, and
    // how many Flush calls are at it.
    std::map<SimAdapter *, unsigned> delivering_;
    std::condition_variable delivered_;
    void WaitDelivered(std::unique_lock<std::mutex> &guard, SimAdapter *adapter);
};

}  // namespace adaptersim
