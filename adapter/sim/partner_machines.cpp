// SPDX-License-Identifier: Apache-2.0
// partner_machines.cpp - the simulated partner's LACP machines, written
// after IEEE 802.3ad: receive, periodic transmission, selection, the mux
// with coupled collecting and distributing, transmission, and the marker
// responder.  Everything here runs with the partner's lock held.
#include <algorithm>
#include <tuple>

#include "ntstandin_host.h"
#include "partner_port.h"

namespace adaptersim {

using namespace lacp_state;

namespace {

// The Link Aggregation Group a port belongs to; ports with equal ids share
// an aggregator.  An individual link's id carries its own port number.
using LagId = std::tuple<uint16_t, MacAddress, uint16_t, uint16_t, MacAddress, uint16_t, uint16_t>;

}  // namespace

// ---- who it is ---------------------------------------------------------------

uint8_t SimPartner::ActorState(const Port &port) const
{
    // Worked out afresh from configuration and port on each call, so no stored copy can fall
    // behind the machines.
    uint8_t state = 0;
    if (config_.active) state |= kActivity;
    if (config_.short_timeout) state |= kTimeout;
    if (config_.aggregatable && !port.individual) state |= kAggregation;
    // never_sync hides a set in_sync: the link can still attach, but it does not tell the other
    // end that it is in sync.
    if (port.in_sync && !config_.never_sync) state |= kSynchronization;
    // Both bits follow the one mux state, so they are set and cleared together.
    if (port.mux == PartnerMuxState::CollectingDistributing) state |= kCollecting | kDistributing;
    if (port.defaulted) state |= kDefaulted;
    if (port.expired) state |= kExpired;
    return state;
}

LacpParticipant SimPartner::Actor(const Port &port) const
{
    LacpParticipant actor;
    actor.system_priority = config_.system_priority;
    // A link with a system of its own reports that one and so falls into a different group from
    // its neighbours.
    actor.system = port.system.value_or(config_.system);
    actor.key = port.key;
    actor.port_priority = config_.port_priority;
    actor.port = port.partner_port;
    actor.state = ActorState(port);
    return actor;
}

// ---- receive machine ---------------------------------------------------------------

void SimPartner::Initialize(Port &port)
{
    // Old timers are stopped first, because RxPortDisabled at the end may start CurrentWhile anew.
    // Key, address, impairments and counters are kept.
    for (size_t k = 0; k < static_cast<size_t>(TimerKind::Count); ++k) {
        StopPortTimer(port, static_cast<TimerKind>(k));
    }
    port.rx = PartnerRxState::Initialize;
    port.selected = PartnerSelected::Unselected;
    RecordDefault(port);
    port.expired = false;
    port.periodic = PartnerPeriodic::None;
    port.sent_at.clear();
    MuxDetached(port);  // BEGIN
    RxPortDisabled(port);
}

void SimPartner::RecordDefault(Port &port)
{
    port.partner_oper = LacpParticipant{};  // the administrative partner: nobody
    port.defaulted = true;
}

void SimPartner::RxPortDisabled(Port &port)
{
    // The complement is computed as an int, so the cast brings it back to one byte.
    port.partner_oper.state &= static_cast<uint8_t>(~kSynchronization);
    port.rx = PartnerRxState::PortDisabled;
    // For an enabled port PORT_DISABLED is only passed through, and the call ends in LACP_DISABLED
    // or EXPIRED.
    if (!port.port_enabled) return;
    if (config_.static_mode) RxLacpDisabled(port);
    else RxExpired(port);
}

void SimPartner::RxLacpDisabled(Port &port)
{
    // No receive timer leads out of this state, since HandleLacpdu ignores LACPDUs in static mode;
    // it takes another Initialize or RxPortDisabled.
    StopPortTimer(port, TimerKind::CurrentWhile);
    port.selected = PartnerSelected::Unselected;
    RecordDefault(port);
    port.partner_oper.state &= static_cast<uint8_t>(~kAggregation);
    port.expired = false;
    port.rx = PartnerRxState::LacpDisabled;
}

void SimPartner::RxExpired(Port &port)
{
    port.partner_oper.state &= static_cast<uint8_t>(~kSynchronization);
    // Assuming that the silent partner wants the short timeout makes RunPeriodic choose the fast
    // rate, so the link tries quickly to get an answer. The other partner fields are kept, so one
    // that returns unchanged does not cost the link its selection.
    port.partner_oper.state |= kTimeout;
    StartPortTimer(port, TimerKind::CurrentWhile, kShortTimeoutTime);
    port.expired = true;
    port.rx = PartnerRxState::Expired;
}

void SimPartner::RxDefaulted(Port &port)
{
    // update_Default_Selected: the administrative partner differs from the
    // operational one in anything that names the link's group.
    LacpParticipant admin{};
    const LacpParticipant &oper = port.partner_oper;
    // The comparison has to come before RecordDefault, because oper refers to the very record that
    // it overwrites. A link whose partner already equals the default keeps its selection.
    if (port.selected == PartnerSelected::Selected &&
        (admin.port != oper.port || admin.port_priority != oper.port_priority || admin.system != oper.system ||
         admin.system_priority != oper.system_priority || admin.key != oper.key ||
         (admin.state & kAggregation) != (oper.state & kAggregation))) {
        port.selected = PartnerSelected::Unselected;
    }
    RecordDefault(port);
    port.expired = false;
    port.rx = PartnerRxState::Defaulted;
}

void SimPartner::HandleLacpdu(Port &port, const Lacpdu &pdu)
{
    if (config_.static_mode) return;  // a static trunk does not speak LACP
    // LACPDUs count only in these three states; elsewhere, as on a disabled port, they must not
    // start the timer or touch the selection.
    if (port.rx != PartnerRxState::Expired && port.rx != PartnerRxState::Defaulted &&
        port.rx != PartnerRxState::Current) {
        return;
    }
    StopPortTimer(port, TimerKind::CurrentWhile);
    port.rx = PartnerRxState::Current;

    // update_Selected
    const LacpParticipant &oper = port.partner_oper;
    // oper refers to the stored partner, so this has to run before recordPDU replaces it. If the
    // key changes from 1 to 2, the link is unselected, and RunMachines below detaches it and
    // selects it anew.
    if (pdu.actor.port != oper.port || pdu.actor.port_priority != oper.port_priority ||
        pdu.actor.system != oper.system || pdu.actor.system_priority != oper.system_priority ||
        pdu.actor.key != oper.key || (pdu.actor.state & kAggregation) != (oper.state & kAggregation)) {
        port.selected = PartnerSelected::Unselected;
    }

    // update_NTT: the other end's view of us is out of date
    const LacpParticipant actor = Actor(port);
    // Only these four bits call for an answer. A difference in collecting, distributing, defaulted
    // or expired does not set ntt.
    const uint8_t mask = kActivity | kTimeout | kSynchronization | kAggregation;
    if (pdu.partner.port != actor.port || pdu.partner.port_priority != actor.port_priority ||
        pdu.partner.system != actor.system || pdu.partner.system_priority != actor.system_priority ||
        pdu.partner.key != actor.key || (pdu.partner.state & mask) != (actor.state & mask)) {
        port.ntt = true;
    }

    // recordPDU
    port.partner_oper = pdu.actor;
    port.defaulted = false;
    // Tells whether the other end has us recorded correctly. If we are port 3 and its first LACPDU
    // still names port 0, this is false: sync is cleared, and the ntt set above sends it our
    // details. Once its next LACPDU names port 3 and the rest matches, sync can be accepted.
    bool echoes = pdu.partner.port == actor.port && pdu.partner.port_priority == actor.port_priority &&
                  pdu.partner.system == actor.system && pdu.partner.system_priority == actor.system_priority &&
                  pdu.partner.key == actor.key &&
                  (pdu.partner.state & kAggregation) == (actor.state & kAggregation);
    bool their_sync = (pdu.actor.state & kSynchronization) != 0;
    bool individual = (pdu.actor.state & kAggregation) == 0;
    // The sync bit copied from the LACPDU is not taken at face value: a link that can aggregate
    // must also echo us correctly, while for an individual link their own claim is enough.
    if ((echoes && their_sync) || (individual && their_sync)) {
        port.partner_oper.state |= kSynchronization;
    } else {
        port.partner_oper.state &= static_cast<uint8_t>(~kSynchronization);
    }

    // Our own timeout setting decides how long we wait; the partner's timeout bit only sets our
    // sending rate in RunPeriodic.
    StartPortTimer(port, TimerKind::CurrentWhile, config_.short_timeout ? kShortTimeoutTime : kLongTimeoutTime);
    port.expired = false;
    // The new partner record can alter selection, mux state and sending rate, so the machines run
    // before the caller flushes.
    RunMachines();
}

// ---- marker responder -------------------------------------------------------------

void SimPartner::HandleMarker(Port &port, const MarkerPdu &marker)
{
    // Responses are recorded and never answered, so two ends cannot bounce them back and forth.
    if (marker.response) {
        ++port.counters.marker_responses_received;
        port.counters.marker_responses.push_back(marker);
        return;
    }
    ++port.counters.markers_received;
    port.counters.markers.push_back(marker);
    // The marker has been counted and stored by now, so unanswered ones still show in the link's
    // view.
    if (config_.static_mode || config_.silent || !config_.answer_markers) return;
    MarkerPdu response = marker;  // requester fields unchanged
    response.response = true;
    ++port.counters.marker_responses_sent;
    SendFrame(port, EncodeMarker(port.mac, response));
}

// ---- the other machines ------------------------------------------------------------

void SimPartner::RunMachines()
{
    if (config_.static_mode) return;
    // Selection and the mux machines feed each other (Ready, reselection);
    // run them until nothing moves.
    for (int round = 0; round < 16; ++round) {
        // A round in which neither selection nor any mux moves ends the loop; the limit of 16
        // keeps it finite if they should go on pushing each other.
        bool moved = RunSelection();
        // The |= still calls RunMux for each port after one has moved; a short-circuiting || would
        // skip the rest.
        for (auto &[our_port, port] : ports_) moved |= RunMux(*port);
        if (!moved) break;
    }
    // Transmission waits until the states have settled, so one LACPDU reports the outcome of
    // several steps. RunPeriodic goes first, because it may set ntt, and Transmit drops ntt while
    // the periodic state is None.
    for (auto &[our_port, port] : ports_) {
        RunPeriodic(*port);
        Transmit(*port);
    }
}

bool SimPartner::RunPeriodic(Port &port)
{
    PartnerPeriodic wanted;
    // If neither end is active, neither starts talking, so no periodic timer runs.
    bool both_passive = !config_.active && !(port.partner_oper.state & kActivity);
    if (config_.static_mode || !port.port_enabled || both_passive) {
        wanted = PartnerPeriodic::None;
    } else {
        // The partner's timeout bit sets our rate, since it is the partner's timer that our
        // LACPDUs have to keep from running out.
        wanted = (port.partner_oper.state & kTimeout) ? PartnerPeriodic::Fast : PartnerPeriodic::Slow;
    }
    // A running timer at the right rate is left alone; restarting it on each pass would keep
    // putting the next LACPDU off. After an expiry the state is None and the slot is 0, so the
    // code goes on to start a new one.
    if (wanted == port.periodic && (wanted == PartnerPeriodic::None || port.Timer(TimerKind::Periodic) != 0)) {
        return false;
    }
    if (port.periodic == PartnerPeriodic::Slow && wanted == PartnerPeriodic::Fast) {
        port.ntt = true;  // the other end now wants the short timeout: tell it at once
    }
    port.periodic = wanted;
    if (wanted == PartnerPeriodic::None) {
        StopPortTimer(port, TimerKind::Periodic);
    } else {
        StartPortTimer(port, TimerKind::Periodic,
                       wanted == PartnerPeriodic::Fast ? kFastPeriodicTime : kSlowPeriodicTime);
    }
    return true;
}

bool SimPartner::RunSelection()
{
    auto lag_of = [this](const Port &port) {
        bool aggregatable = config_.aggregatable && !port.individual && (port.partner_oper.state & kAggregation);
        const LacpParticipant &them = port.partner_oper;
        // The last element is 0 for a link that can aggregate, so equal partners give equal ids.
        // Individual links on ports 1 and 2 differ there and never share a group, even with the
        // same partner and key.
        return LagId(config_.system_priority, port.system.value_or(config_.system), port.key, them.system_priority, them.system,
                     them.key, aggregatable ? 0 : port.partner_port);
    };
    bool moved = false;
    for (auto &entry : ports_) {
        // A plain reference, not a structured binding: the lambda below
        // captures it, which C++20 does not allow for a binding.
        auto &port = entry.second;
        // A link that lost its selection while attached has to be detached by RunMux first; it is
        // picked up here in the next round.
        if (port->selected != PartnerSelected::Unselected || port->mux != PartnerMuxState::Detached ||
            !port->port_enabled) {
            continue;
        }
        LagId lag = lag_of(*port);
        uint16_t aggregator = 0;
        for (auto &[other_port, other] : ports_) {
            // Only links that hold a selection count, so the first one with an equal id passes on
            // its aggregator. 0 means that none was found.
            if (other.get() != port.get() && other->selected != PartnerSelected::Unselected &&
                lag_of(*other) == lag) {
                aggregator = other->aggregator;
                break;
            }
        }
        if (aggregator == 0) {
            // An aggregator of its own: its own number if no group uses it,
            // else the lowest unused port number.
            auto used = [&](uint16_t id) {
                // Links without a selection are skipped, because their aggregator number is left
                // over from an earlier group.
                for (auto &[n, other] : ports_) {
                    if (other.get() != port.get() && other->selected != PartnerSelected::Unselected &&
                        other->aggregator == id) {
                        return true;
                    }
                }
                return false;
            };
            if (!used(port->partner_port)) {
                aggregator = port->partner_port;
            } else {
                // Say port 2 sits in aggregator 1 and port 1 has moved to another group: port 1
                // finds its own number in use and takes 2, the lowest that is free.
                for (auto &[n, other] : ports_) {
                    if (!used(other->partner_port) && (aggregator == 0 || other->partner_port < aggregator)) {
                        aggregator = other->partner_port;
                    }
                }
            }
        }
        port->aggregator = aggregator;
        port->selected = PartnerSelected::Selected;
        moved = true;
    }
    return moved;
}

// Holds back the whole group until each selected link in WAITING has finished its own wait, so
// that they attach together. If one link's timer has run out and a second one's has not, both stay
// in WAITING; links already attached do not hold anyone up.
bool SimPartner::Ready(const Port &port) const
{
    for (const auto &[our_port, other] : ports_) {
        if (other->aggregator == port.aggregator && other->selected == PartnerSelected::Selected &&
            other->mux == PartnerMuxState::Waiting && !other->ready_n) {
            return false;
        }
    }
    return port.ready_n;
}

bool SimPartner::RunMux(Port &port)
{
    bool moved = false;
    // One call may take several steps: a distributing link that was unselected goes through
    // ATTACHED to DETACHED at once. The loop stops at the first step that changes nothing.
    for (int step = 0; step < 8; ++step) {
        PartnerMuxState before = port.mux;
        bool partner_sync = (port.partner_oper.state & kSynchronization) != 0;
        switch (port.mux) {
        case PartnerMuxState::Detached:
            if (port.selected != PartnerSelected::Unselected) MuxWaiting(port);
            break;
        case PartnerMuxState::Waiting:
            if (port.selected == PartnerSelected::Unselected) MuxDetached(port);
            else if (port.selected == PartnerSelected::Selected && Ready(port)) MuxAttached(port);
            break;
        case PartnerMuxState::Attached:
            // Losing the selection is checked before sync, so a link that must leave its group
            // does not start distributing first.
            if (port.selected != PartnerSelected::Selected) MuxDetached(port);
            else if (partner_sync && !config_.never_sync) MuxCollectingDistributing(port);
            break;
        case PartnerMuxState::CollectingDistributing:
            // Each of these leads back only to ATTACHED. With the selection intact the link stays
            // there and resumes when the partner is in sync again, without another wait.
            if (port.selected != PartnerSelected::Selected || !partner_sync || config_.never_sync) {
                MuxAttached(port);
            }
            break;
        }
        if (port.mux == before) break;
        moved = true;
    }
    return moved;
}

void SimPartner::MuxDetached(Port &port)
{
    // The link may come here from WAITING, and a timer left running would set ready_n for a later
    // wait too early.
    StopPortTimer(port, TimerKind::WaitWhile);
    port.in_sync = false;
    port.ready_n = false;
    port.mux = PartnerMuxState::Detached;
    port.ntt = true;
}

void SimPartner::MuxWaiting(Port &port)
{
    port.ready_n = false;
    // ntt is not set here, because nothing that ActorState reports changes between DETACHED and
    // WAITING.
    StartPortTimer(port, TimerKind::WaitWhile, kAggregateWaitTime);
    port.mux = PartnerMuxState::Waiting;
}

void SimPartner::MuxAttached(Port &port)
{
    // Reached from below and from above. ActorState reads collecting and distributing from the mux
    // state, so coming down from there clears both without further work.
    port.in_sync = true;
    port.mux = PartnerMuxState::Attached;
    port.ntt = true;
}

void SimPartner::MuxCollectingDistributing(Port &port)
{
    port.mux = PartnerMuxState::CollectingDistributing;
    port.ntt = true;
}

// ---- transmission -----------------------------------------------------------------

void SimPartner::Transmit(Port &port)
{
    if (!port.ntt) return;
    if (config_.static_mode || !port.port_enabled || port.periodic == PartnerPeriodic::None) {
        // Nothing is sent while the periodic machine is idle.
        port.ntt = false;
        return;
    }
    if (config_.silent) return;  // keeps NTT: it speaks once it is no longer silent
    // sent_at holds the recent send times, oldest first. Those at least kFastPeriodicTime old are
    // dropped, and the rest count against the limit.
    const uint64_t now = ntsim::Now();
    while (!port.sent_at.empty() && now - port.sent_at.front() >= kFastPeriodicTime) port.sent_at.pop_front();
    if (port.sent_at.size() >= kMaxLacpdusPerFastPeriod) {
        if (port.Timer(TimerKind::TransmitRetry) == 0) {
            // The retry is due when the oldest send leaves the window: with a period of 10 and the
            // oldest sent 4 ago, in 6. The loop above has removed older ones, so the difference
            // stays above zero. ntt stays set for the retry.
            StartPortTimer(port, TimerKind::TransmitRetry, port.sent_at.front() + kFastPeriodicTime - now);
        }
        return;
    }
    // Built only at the moment of sending, so requests that piled up while sending was held back
    // are answered by one LACPDU with the current state.
    Lacpdu pdu;
    pdu.actor = Actor(port);
    pdu.partner = port.partner_oper;
    port.sent_at.push_back(now);
    ++port.counters.lacpdus_sent;
    port.counters.last_lacpdu_sent_at = now;
    port.ntt = false;
    // An impairment may still lose the frame, but it has already been counted as sent and against
    // the limit.
    SendFrame(port, EncodeLacpdu(port.mac, pdu));
}

}  // namespace adaptersim
