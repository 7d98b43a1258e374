// SPDX-License-Identifier: Apache-2.0
// partner.cpp - the simulated partner's links, knobs, views, its host
// timers and the way frames cross the wire in both directions.
#include "ntstandin_host.h"
#include "partner_port.h"

namespace adaptersim {

const char *Name(PartnerRxState state)
{
    switch (state) {
    case PartnerRxState::Initialize: return "INITIALIZE";
    case PartnerRxState::PortDisabled: return "PORT_DISABLED";
    case PartnerRxState::Expired: return "EXPIRED";
    case PartnerRxState::LacpDisabled: return "LACP_DISABLED";
    case PartnerRxState::Defaulted: return "DEFAULTED";
    case PartnerRxState::Current: return "CURRENT";
    }
    // Reached only by a value that matches none of the cases.
    return "?";
}

const char *Name(PartnerMuxState state)
{
    switch (state) {
    case PartnerMuxState::Detached: return "DETACHED";
    case PartnerMuxState::Waiting: return "WAITING";
    case PartnerMuxState::Attached: return "ATTACHED";
    case PartnerMuxState::CollectingDistributing: return "COLLECTING_DISTRIBUTING";
    }
    return "?";
}

SimPartner::SimPartner(PartnerConfig config) : config_(config), anchor_(std::make_shared<Anchor>())
{
    // Far-end callbacks reach the partner through this pointer, so clearing it in the destructor
    // cuts them off even if one of them still holds the anchor.
    anchor_->partner = this;
}

SimPartner::~SimPartner()
{
    {
        // Waits for a frame being handed over on another thread.
        std::lock_guard<std::mutex> guard(anchor_->mutex);
        anchor_->partner = nullptr;
    }
    // Ids and adapters are copied out under mutex_ and used after its release, because CancelHost
    // may wait for a callback that itself needs mutex_.
    std::vector<uint64_t> pending;
    std::vector<SimAdapter *> adapters;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closing_ = true;
        pending.assign(timers_.begin(), timers_.end());
        // StopPortTimer has already taken these ids out of timers_, so both lists are needed to
        // cover every outstanding host timer.
        pending.insert(pending.end(), to_cancel_.begin(), to_cancel_.end());
        for (auto &[our_port, port] : ports_) adapters.push_back(port->adapter);
    }
    for (SimAdapter *adapter : adapters) adapter->wire.AttachFarEnd(nullptr);
    // A callback already running finds closing_ set and returns; CancelHost
    // waits for it.
    for (uint64_t id : pending) ntsim::CancelHost(id);
    // One that was past that point may still be handing frames over.
    std::unique_lock<std::mutex> guard(mutex_);
    WaitDelivered(guard, nullptr);
}

void SimPartner::WaitDelivered(std::unique_lock<std::mutex> &guard, SimAdapter *adapter)
{
    // guard must be locked on entry; the wait releases it while sleeping. A null adapter waits for
    // all deliveries. Flush erases an entry once its count reaches zero, so a missing entry means
    // that no frame is on its way to that adapter.
    delivered_.wait(guard, [&] { return adapter == nullptr ? delivering_.empty() : delivering_.count(adapter) == 0; });
}

SimPartner::Port *SimPartner::Find(uint16_t our_port)
{
    // mutex_ must be held, and the pointer is good only until the port is erased or replaced.
    auto it = ports_.find(our_port);
    return it == ports_.end() ? nullptr : it->second.get();
}

const SimPartner::Port *SimPartner::Find(uint16_t our_port) const
{
    auto it = ports_.find(our_port);
    return it == ports_.end() ? nullptr : it->second.get();
}

void SimPartner::Connect(SimAdapter &adapter, uint16_t partner_port)
{
    const uint16_t our_port = adapter.PortNumber();
    {
        std::unique_lock<std::mutex> guard(mutex_);
        auto port = std::make_unique<Port>();
        port->adapter = &adapter;
        port->our_port = our_port;
        port->partner_port = partner_port;
        port->mac = config_.system;
        // Each link gets its own source address: a system address ending in 0x10 and partner port
        // 3 give 0x13. The cast wraps the sum to one byte.
        port->mac[5] = static_cast<uint8_t>(config_.system[5] + partner_port);
        port->key = config_.key;
        port->counters.our_port = our_port;
        port->counters.partner_port = partner_port;
        // Moving the owning pointer into the map does not move the Port, so this reference stays
        // valid.
        Port &p = *port;
        ports_[our_port] = std::move(port);
        Initialize(p);
        RunMachines();
        Flush(guard);
    }
    std::weak_ptr<Anchor> weak = anchor_;
    // Flush has released mutex_ by now, so the wire is attached without it. The callback holds
    // anchor->mutex for the whole of FromWire, which keeps the destructor from getting past its
    // first step while a frame is being handled.
    adapter.wire.AttachFarEnd([weak, our_port](const WireFrame &frame) {
        std::shared_ptr<Anchor> anchor = weak.lock();
        if (!anchor) return;
        std::lock_guard<std::mutex> guard(anchor->mutex);
        if (anchor->partner != nullptr) anchor->partner->FromWire(our_port, frame);
    });
}

void SimPartner::Disconnect(SimAdapter &adapter)
{
    // The wire is detached before the port is removed, so that the far end is already gone while
    // the timers are stopped and the links regroup.
    adapter.wire.AttachFarEnd(nullptr);
    std::unique_lock<std::mutex> guard(mutex_);
    Port *port = Find(adapter.PortNumber());
    if (port == nullptr) return;
    // The timer ids live in the port, so they have to be collected for cancelling before the port
    // is erased.
    for (size_t k = 0; k < static_cast<size_t>(TimerKind::Count); ++k) {
        StopPortTimer(*port, static_cast<TimerKind>(k));
    }
    ports_.erase(adapter.PortNumber());
    // The remaining links may now be able to move on, for instance when the removed one was
    // holding up their group in Ready().
    RunMachines();
    Flush(guard);
    // Frames for the adapter that another thread's Flush took out before the
    // port went are still being handed over.
    guard.lock();
    WaitDelivered(guard, &adapter);
}

// ---- knobs --------------------------------------------------------------------

void SimPartner::ChangeParameters(bool reselect)
{
    // Runs with mutex_ held, and the caller flushes afterwards. Each link gets a reason to
    // transmit; with reselect it also loses its selection, so the mux falls back to DETACHED and
    // the link has to choose an aggregator and wait again.
    for (auto &[our_port, port] : ports_) {
        port->ntt = true;
        if (reselect) port->selected = PartnerSelected::Unselected;
    }
    RunMachines();
}

void SimPartner::SetActive(bool active)
{
    std::unique_lock<std::mutex> guard(mutex_);
    config_.active = active;
    ChangeParameters(false);
    // Flush ends the locked part: it unlocks guard and then hands over the frames that the
    // machines queued. The other setters that run the machines end the same way.
    Flush(guard);
}

void SimPartner::SetShortTimeout(bool short_timeout)
{
    std::unique_lock<std::mutex> guard(mutex_);
    config_.short_timeout = short_timeout;
    ChangeParameters(false);
    Flush(guard);
}

void SimPartner::SetSilent(bool silent)
{
    std::unique_lock<std::mutex> guard(mutex_);
    config_.silent = silent;
    // Coming back it tells at once what it now is.
    ChangeParameters(false);
    Flush(guard);
}

void SimPartner::SetKey(uint16_t key)
{
    std::unique_lock<std::mutex> guard(mutex_);
    config_.key = key;
    // Overwrites keys given to single links through SetLinkKey as well.
    for (auto &[our_port, port] : ports_) port->key = key;
    ChangeParameters(true);
    Flush(guard);
}

void SimPartner::SetLinkKey(uint16_t our_port, uint16_t key)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (Port *port = Find(our_port)) {
        port->key = key;
        port->ntt = true;
        port->selected = PartnerSelected::Unselected;
        RunMachines();
    }
    // Called even when the port is unknown; with nothing queued it does little more than release
    // the lock.
    Flush(guard);
}

void SimPartner::SetLinkSystem(uint16_t our_port, std::optional<MacAddress> system)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (Port *port = Find(our_port)) {
        // An empty optional takes the link back to the configured system, through value_or in
        // Actor().
        port->system = system;
        port->ntt = true;
        port->selected = PartnerSelected::Unselected;
        RunMachines();
    }
    Flush(guard);
}

void SimPartner::SetLinkAggregatable(uint16_t our_port, bool aggregatable)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (Port *port = Find(our_port)) {
        // The link offers aggregation only if this flag is clear and config_.aggregatable is set,
        // so clearing it cannot override the setting for the whole partner.
        port->individual = !aggregatable;
        port->ntt = true;
        port->selected = PartnerSelected::Unselected;
        RunMachines();
    }
    Flush(guard);
}

void SimPartner::SetAggregatable(bool aggregatable)
{
    std::unique_lock<std::mutex> guard(mutex_);
    config_.aggregatable = aggregatable;
    ChangeParameters(true);
    Flush(guard);
}

void SimPartner::SetNeverSync(bool never_sync)
{
    std::unique_lock<std::mutex> guard(mutex_);
    config_.never_sync = never_sync;
    ChangeParameters(false);
    Flush(guard);
}

void SimPartner::SetAnswerMarkers(bool answer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Read only when a marker arrives, so no machine has to run and nothing needs flushing.
    config_.answer_markers = answer;
}

void SimPartner::SetStaticMode(bool static_mode)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // Setting the mode it already has must not restart the links. A real change puts each port
    // through Initialize, which ends in LACP_DISABLED for an enabled port in static mode and in
    // EXPIRED otherwise.
    if (config_.static_mode != static_mode) {
        config_.static_mode = static_mode;
        for (auto &[our_port, port] : ports_) Initialize(*port);
        RunMachines();
    }
    Flush(guard);
}

void SimPartner::SetLinkEnabled(uint16_t our_port, bool enabled)
{
    std::unique_lock<std::mutex> guard(mutex_);
    Port *port = Find(our_port);
    if (port != nullptr && port->port_enabled != enabled) {
        // Has to be set before RxPortDisabled, which tests it: a disabled port stays in
        // PORT_DISABLED, while an enabled one passes straight on to the next receive state.
        port->port_enabled = enabled;
        if (!enabled) {
            // Without this the timer could run out later and move the receive state of a port that
            // is down.
            StopPortTimer(*port, TimerKind::CurrentWhile);
            port->selected = PartnerSelected::Unselected;
        }
        RxPortDisabled(*port);
        RunMachines();
    }
    Flush(guard);
}

void SimPartner::SetImpairment(uint16_t our_port, Direction direction, WireImpairment impairment)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Replaces the whole set for this direction, including drop, duplicate and reorder counts not
    // yet used up.
    if (Port *port = Find(our_port)) port->impairment[static_cast<size_t>(direction)] = impairment;
}

void SimPartner::SendMarker(uint16_t our_port, uint32_t transaction_id)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (Port *port = Find(our_port)) {
        MarkerPdu marker;
        marker.requester_port = port->partner_port;
        marker.requester_system = config_.system;
        marker.transaction_id = transaction_id;
        // Queued like an LACPDU, so a disabled port or an impairment in this direction can lose or
        // delay the marker too.
        SendFrame(*port, EncodeMarker(port->mac, marker));
    }
    Flush(guard);
}

// ---- views ----------------------------------------------------------------------

PartnerConfig SimPartner::Config() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return config_;
}

PartnerLinkView SimPartner::Link(uint16_t our_port) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Port *port = Find(our_port);
    if (port == nullptr) return PartnerLinkView{};
    // The counters are themselves a PartnerLinkView; the copy brings the totals along, and the
    // lines below overlay the live state.
    PartnerLinkView view = port->counters;
    view.port_enabled = port->port_enabled;
    view.rx = port->rx;
    view.mux = port->mux;
    view.selected = port->selected;
    view.periodic = port->periodic;
    view.aggregator = port->aggregator;
    view.actor = Actor(*port);
    view.partner = port->partner_oper;
    // The mux does not run in static mode, so there the enabled flag alone decides.
    view.collecting = config_.static_mode ? port->port_enabled
                                          : port->mux == PartnerMuxState::CollectingDistributing;
    return view;
}

std::vector<PartnerLinkView> SimPartner::Links() const
{
    // Link() takes mutex_ itself, so the numbers are gathered first and the lock released. A link
    // disconnected in between shows up as a default view.
    std::vector<uint16_t> ours;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto &[our_port, port] : ports_) ours.push_back(our_port);
    }
    std::vector<PartnerLinkView> views;
    for (uint16_t our_port : ours) views.push_back(Link(our_port));
    return views;
}

// ---- frames across the wire ------------------------------------------------------

void SimPartner::FromWire(uint16_t our_port, const WireFrame &frame)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (closing_) return;
    Port *port = Find(our_port);
    if (port == nullptr) return;
    WireImpairment &impairment = port->impairment[static_cast<size_t>(Direction::ToPartner)];
    // With drop_next at 2 the next two frames are lost and the third passes. A lost frame leaves
    // the duplicate and reorder counts untouched.
    if (impairment.drop_all || impairment.drop_next > 0) {
        if (impairment.drop_next > 0) --impairment.drop_next;
        ++port->counters.frames_lost[static_cast<size_t>(Direction::ToPartner)];
        return;
    }
    int copies = 1;
    if (impairment.duplicate_next > 0) {
        --impairment.duplicate_next;
        copies = 2;
    }
    uint64_t delay = impairment.delay_100ns;
    if (impairment.reorder_next > 0) {
        --impairment.reorder_next;
        // The extra hold lets frames that arrive shortly afterwards overtake this one.
        delay += kReorderHold;
    }
    for (int copy = 0; copy < copies; ++copy) {
        if (delay > 0) {
            // The port is captured by number and looked up again on arrival, since the link may be
            // gone by then. The bytes are copied because the frame is only borrowed for this call.
            Schedule(delay, [this, our_port, bytes = frame.bytes](uint64_t) mutable { Deliver(our_port, std::move(bytes)); });
        } else {
            Deliver(our_port, frame.bytes);
        }
    }
    // Nothing has been delivered yet, so there is nothing to flush; the timer callback flushes for
    // itself and guard unlocks on return.
    if (delay > 0) return;
    Flush(guard);
}

void SimPartner::Deliver(uint16_t our_port, std::vector<uint8_t> bytes)
{
    Port *port = Find(our_port);
    if (port == nullptr) return;
    if (!port->port_enabled) {
        // The cable is down at this end: nothing arrives.
        ++port->counters.frames_lost[static_cast<size_t>(Direction::ToPartner)];
        return;
    }
    if (!IsSlowProtocolFrame(bytes)) {
        PartnerLinkView &c = port->counters;
        ++c.data_frames_received;
        // The last byte of the destination address serves as the class, as in
        // PacketArray::WithClasses. A frame too short for an address counts only in the total.
        if (bytes.size() >= 6) ++c.data_by_class[bytes[5]];
        bool collecting = config_.static_mode ? true : port->mux == PartnerMuxState::CollectingDistributing;
        if (!collecting) ++c.data_frames_not_collecting;
        return;
    }
    Lacpdu pdu;
    MarkerPdu marker;
    // Each decoder checks the subtype itself, so at most one accepts the frame. A slow protocol
    // frame that both refuse counts as malformed.
    if (DecodeLacpdu(bytes, pdu)) {
        ++port->counters.lacpdus_received;
        HandleLacpdu(*port, pdu);
    } else if (DecodeMarker(bytes, marker)) {
        HandleMarker(*port, marker);
    } else {
        ++port->counters.malformed_received;
    }
}

void SimPartner::SendFrame(Port &port, std::vector<uint8_t> bytes)
{
    WireImpairment &impairment = port.impairment[static_cast<size_t>(Direction::FromPartner)];
    // Tested before the impairment, so a port that is down uses up none of its counts.
    if (!port.port_enabled) return;
    if (impairment.drop_all || impairment.drop_next > 0) {
        if (impairment.drop_next > 0) --impairment.drop_next;
        ++port.counters.frames_lost[static_cast<size_t>(Direction::FromPartner)];
        return;
    }
    uint64_t delay = impairment.delay_100ns;
    if (impairment.reorder_next > 0) {
        --impairment.reorder_next;
        delay += kReorderHold;
    }
    if (impairment.duplicate_next > 0) {
        --impairment.duplicate_next;
        // The duplicate takes a copy and must come first, because the push below moves the bytes
        // away. Both only wait in outbox_ until a Flush.
        outbox_.push_back(Outgoing{port.adapter, bytes, delay});
    }
    outbox_.push_back(Outgoing{port.adapter, std::move(bytes), delay});
}

void SimPartner::Flush(std::unique_lock<std::mutex> &guard)
{
    // Takes guard locked and returns with it unlocked on every path. Frames are sorted out under
    // the lock but handed over without it, and so are the cancels, since CancelHost can wait for a
    // callback that needs mutex_.
    std::vector<Outgoing> now;
    for (Outgoing &out : outbox_) {
        if (out.delay == 0) {
            // A frame delayed on the wire finds its adapter disconnected.
            bool connected = false;
            for (auto &[our_port, port] : ports_) connected = connected || port->adapter == out.adapter;
            if (connected) now.push_back(std::move(out));
            continue;
        }
        // Same delay, same order: host timers due together run in the order
        // they were scheduled.
        Schedule(out.delay, [this, adapter = out.adapter, bytes = std::move(out.bytes)](uint64_t) mutable {
            // Queued again with no delay, the frame passes the connected check in the Flush that
            // follows this callback in Schedule.
            outbox_.push_back(Outgoing{adapter, std::move(bytes), 0});
        });
    }
    outbox_.clear();
    std::vector<uint64_t> cancels;
    cancels.swap(to_cancel_);
    // Counted before the unlock, so Disconnect cannot miss frames that have left outbox_ but not
    // yet reached the adapter. Two frames for one adapter make 2, and the entry goes when the
    // second is subtracted.
    for (Outgoing &out : now) ++delivering_[out.adapter];
    guard.unlock();
    for (uint64_t id : cancels) ntsim::CancelHost(id);
    for (Outgoing &out : now) out.adapter->Receive(std::move(out.bytes));
    if (now.empty()) return;
    guard.lock();
    for (Outgoing &out : now) {
        auto it = delivering_.find(out.adapter);
        if (--it->second == 0) delivering_.erase(it);
    }
    // Under the lock: a waiter that returns may destroy the partner.
    delivered_.notify_all();
    guard.unlock();
}

// ---- timers -------------------------------------------------------------------------

uint64_t SimPartner::Schedule(uint64_t due_in_100ns, std::function<void(uint64_t)> callback)
{
    // The caller holds mutex_. A result of 0 stands for no timer, the same value as an empty port
    // slot.
    if (closing_) return 0;
    // The callback needs its own id, which is known only once ScheduleHost has returned, so a
    // shared slot carries it there.
    auto self = std::make_shared<uint64_t>(0);
    uint64_t id = ntsim::ScheduleHost(due_in_100ns, [this, self, callback = std::move(callback)] {
        std::unique_lock<std::mutex> guard(mutex_);
        if (closing_) return;
        timers_.erase(*self);
        callback(*self);
        // Sends what the callback queued and releases the lock.
        Flush(guard);
    });
    // The callback takes mutex_ first, so it reads the id only after this.
    *self = id;
    timers_.insert(id);
    return id;
}

void SimPartner::StartPortTimer(Port &port, TimerKind kind, uint64_t due_in_100ns)
{
    StopPortTimer(port, kind);
    // The number is captured instead of the port, which may have been erased by the time the timer
    // fires.
    const uint16_t our_port = port.our_port;
    port.Timer(kind) = Schedule(due_in_100ns, [this, our_port, kind](uint64_t id) {
        PortTimerExpired(our_port, kind, id);
    });
}

void SimPartner::StopPortTimer(Port &port, TimerKind kind)
{
    uint64_t &id = port.Timer(kind);
    if (id == 0) return;
    // Not cancelled here: CancelHost may wait for a callback that waits for
    // mutex_.  A callback that runs first finds its slot changed.
    if (timers_.erase(id) > 0) to_cancel_.push_back(id);
    id = 0;
}

void SimPartner::PortTimerExpired(uint16_t our_port, TimerKind kind, uint64_t id)
{
    Port *port = Find(our_port);
    // If timer 41 was replaced by 42, a late expiry of 41 finds 42 in the slot and does nothing.
    if (port == nullptr || port->Timer(kind) != id) return;  // stopped or replaced
    port->Timer(kind) = 0;
    switch (kind) {
    case TimerKind::CurrentWhile:
        // Silence is handled in two stages: CURRENT goes to EXPIRED, which starts the timer again,
        // and a second expiry leads to DEFAULTED.
        if (port->rx == PartnerRxState::Current) {
            RxExpired(*port);
        } else if (port->rx == PartnerRxState::Expired) {
            RxDefaulted(*port);
        }
        break;
    case TimerKind::Periodic:
        port->ntt = true;
        port->periodic = PartnerPeriodic::None;  // restarted by RunPeriodic
        break;
    case TimerKind::WaitWhile:
        // Ends this link's own wait; RunMux attaches it once Ready() finds the rest of the group
        // done as well.
        port->ready_n = true;
        break;
    // No action of its own: ntt is still set, so the RunMachines below tries Transmit again.
    case TimerKind::TransmitRetry:
        break;
    case TimerKind::Count:
        break;
    }
    RunMachines();
}

}  // namespace adaptersim
