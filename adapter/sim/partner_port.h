// SPDX-License-Identifier: Apache-2.0
// partner_port.h - the simulated partner's per-link record and its
// constants, shared by the partner's files.
#pragma once

#include <deque>
#include <optional>

#include "sim_partner.h"

namespace adaptersim {

// The standard's timer values, in the kernel clock's 100 ns units.
inline constexpr uint64_t kSecond = 10000000;
inline constexpr uint64_t kFastPeriodicTime = 1 * kSecond;
inline constexpr uint64_t kSlowPeriodicTime = 30 * kSecond;
inline constexpr uint64_t kShortTimeoutTime = 3 * kSecond;
inline constexpr uint64_t kLongTimeoutTime = 90 * kSecond;
inline constexpr uint64_t kAggregateWaitTime = 2 * kSecond;
inline constexpr size_t kMaxLacpdusPerFastPeriod = 3;

struct SimPartner::Port {
    SimAdapter *adapter = nullptr;
    uint16_t our_port = 0;
    uint16_t partner_port = 0;
    MacAddress mac{};                 // the partner port's own station address
    uint16_t key = 0;                 // actor operational key
    std::optional<MacAddress> system; // this link's own system (a second switch); else the partner's
    bool individual = false;          // this link alone is individual (Aggregation clear)
    bool port_enabled = true;

    PartnerRxState rx = PartnerRxState::Initialize;
    PartnerMuxState mux = PartnerMuxState::Detached;
    PartnerSelected selected = PartnerSelected::Unselected;
    PartnerPeriodic periodic = PartnerPeriodic::None;
    uint16_t aggregator = 0;

    LacpParticipant partner_oper;     // admin defaults: all zero
    bool in_sync = false;             // the mux machine's Synchronization
    bool defaulted = false;
    bool expired = false;
    bool ntt = false;
    bool ready_n = false;             // wait_while has expired

    uint64_t timers[static_cast<size_t>(TimerKind::Count)] = {};
    std::deque<uint64_t> sent_at;     // LACPDU times within the last Fast_Periodic_Time

    WireImpairment impairment[2];
    PartnerLinkView counters;         // the counting part of the view

    uint64_t &Timer(TimerKind kind) { return timers[static_cast<size_t>(kind)]; }
};

struct SimPartner::Outgoing {
    SimAdapter *adapter = nullptr;
    std::vector<uint8_t> bytes;
    uint64_t delay = 0;
};

// What the wires' far ends call; cut loose when the partner goes, so that a
// frame in flight on another thread never reaches a destroyed partner.
struct SimPartner::Anchor {
    std::mutex mutex;
    SimPartner *partner = nullptr;
};

}  // namespace adaptersim
