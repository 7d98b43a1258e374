// SPDX-License-Identifier: Apache-2.0
// monitor.cpp - the backend's monitor thread.  It follows the interfaces'
// link state (netlink notifications, re-read every 200 ms in case one was
// lost), keeps each TAP's carrier and address and each interface's
// memberships in line with the adapter records, applies what the setting
// callbacks recorded, and gives SendFrame buffers back to tarn.
#include <linux/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "tarn_exports.h"

namespace adapterlinux {

namespace {

// Period of the link re-read and of the multicast poll. Notices and wakes end the wait sooner, so
// this is the longest pause between two passes of the loop.
constexpr uint64_t kTickMs = 200;

std::string LinkText(bool up, const ADAPTER &record)
{
    if (!up) return "link down";
    return "link up, " + std::to_string(__atomic_load_n(&record.LinkSpeed, __ATOMIC_RELAXED)) + " Mb/s " +
           (__atomic_load_n(&record.FullDuplex, __ATOMIC_RELAXED) ? "full" : "half") + " duplex";
}

// Reports a change of the interface's link to tarn as the adapter driver
// does: the record's link flags first (with speed and duplex read again
// when the link comes up), then LacpAdapterStatusCheck.  Speed and duplex
// are read by the driver without a lock: one store each.
void UpdateLink(LinuxPorts::State &state, PortRuntime &port, bool up)
{
    PADAPTER record = port.record();
    uint8_t flags = __atomic_load_n(&record->LinkFlags, __ATOMIC_RELAXED);
    bool was_up = (flags & LINK_FLAG_LINK_UP) != 0;
    // While the valid bit is clear the first call always goes through, even for a link that is
    // down. After that an unchanged state returns here, so the periodic re-read and repeated
    // notices neither log nor call tarn.
    if ((flags & LINK_FLAG_STATUS_VALID) != 0 && was_up == up) return;
    if (up) {
        LinkSettings settings = QueryLinkSettings(port.interface);
        // When the settings can't be read, the record keeps its earlier speed and duplex and the
        // link is still reported as up.
        if (settings.known) {
            __atomic_store_n(&record->LinkSpeed, static_cast<USHORT>(settings.speed), __ATOMIC_RELAXED);
            __atomic_store_n(&record->FullDuplex, static_cast<UCHAR>(settings.full_duplex ? 1 : 0),
                             __ATOMIC_RELAXED);
        }
    }
    // Both bits go out in one store, so a reader never finds the valid bit set beside an outdated
    // link bit. The next call compares against this value.
    __atomic_store_n(&record->LinkFlags,
                     static_cast<UCHAR>(LINK_FLAG_STATUS_VALID | (up ? LINK_FLAG_LINK_UP : 0)),
                     __ATOMIC_RELAXED);
    port.link_up.store(up);
    state.Log(port.Name() + ": " + LinkText(up, *record));
    // A port that is not registered yet only has its record and link_up brought up to date; tarn
    // is not called for it.
    if (port.registered.load(std::memory_order_acquire)) LacpAdapterStatusCheck(record);
}

void WireNotice(LinuxPorts::State &state, PortRuntime &port, const LinkNotice &notice)
{
    // The flags of a removal notice are not consulted: the link counts as down whatever they say.
    if (notice.removed) {
        state.Log(port.Name() + ": the interface was removed");
        UpdateLink(state, port, false);
        return;
    }
    UpdateLink(state, port, LinkUpFromFlags(notice.flags));
}

// Works by difference: the wanted state is compared with the port's applied_ fields, and only a
// change reaches the socket. A failed change leaves its applied_ field alone, so the next call
// tries again. Those fields are used outside port.mutex, so two calls for one port must not
// overlap.
void ApplyMemberships(LinuxPorts::State &state, PortRuntime &port)
{
    PADAPTER record = port.record();
    MacAddress station;
    std::vector<MacAddress> table;
    uint32_t phy = 0;
    bool phy_pending;
    {
        // MulticastAdd and MulticastDelete change the table under this mutex. Only the copying is
        // done while holding it, so the system calls below don't hold those callbacks up.
        std::lock_guard<std::mutex> guard(port.mutex);
        station = port.station_address;
        table = MulticastTableAddresses(*record);
        phy_pending = port.phy_pending;
        if (phy_pending) phy = port.phy_capabilities;
        // The request is taken together with its value and tried once; a failure of
        // ApplyAdvertising below does not bring it back.
        port.phy_pending = false;
    }
    MacAddress current = port.CurrentAddress();
    uint32_t filter = __atomic_load_n(&record->RxFilter, __ATOMIC_RELAXED);

    // The interface keeps its own address; a port carrying another one
    // (its aggregation's) hears it by listening promiscuously.
    bool promiscuous = (filter & kFilterPromiscuous) != 0 || station != port.own_address ||
                       current != port.own_address;
    SysError error;
    // The kernel counts memberships per socket, so a second Join would need a second Leave. Acting
    // only on a change keeps them paired.
    if (promiscuous != port.applied_promiscuous) {
        bool done = promiscuous ? port.socket.Join(PacketSocket::Membership::Promiscuous, nullptr, &error)
                                : port.socket.Leave(PacketSocket::Membership::Promiscuous, nullptr, &error);
        if (done) {
            port.applied_promiscuous = promiscuous;
            port.promiscuous.store(promiscuous);
        } else {
            state.Log(port.Name() + ": promiscuous mode: " + error.what);
        }
    }
    bool all_multicast = (filter & kFilterAllMulticast) != 0;
    if (all_multicast != port.applied_all_multicast) {
        bool done = all_multicast
                        ? port.socket.Join(PacketSocket::Membership::AllMulticast, nullptr, &error)
                        : port.socket.Leave(PacketSocket::Membership::AllMulticast, nullptr, &error);
        if (done) port.applied_all_multicast = all_multicast;
    }

    std::set<MacAddress> wanted(table.begin(), table.end());
    wanted.erase(kSlowProtocolsAddress);  // joined for good at open
    // With applied {A, B} and wanted {A, C}, this loop leaves B, the next one joins C, and A is
    // not touched. An address whose Leave fails stays in the set and is tried again on the next
    // call.
    for (auto it = port.applied_multicast.begin(); it != port.applied_multicast.end();) {
        if (wanted.count(*it) == 0 &&
            port.socket.Leave(PacketSocket::Membership::Multicast, &*it, nullptr)) {
            it = port.applied_multicast.erase(it);
        } else {
            ++it;
        }
    }
    for (const MacAddress &address : wanted) {
        if (port.applied_multicast.count(address) != 0) continue;
        if (port.socket.Join(PacketSocket::Membership::Multicast, &address, &error)) {
            port.applied_multicast.insert(address);
        } else {
            state.Log(port.Name() + ": multicast " + FormatMac(address) + ": " + error.what);
        }
    }

    if (phy_pending) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", phy);
        // An interface that does not auto-negotiate (veth, say) just keeps
        // the value recorded.
        if (ApplyAdvertising(port.interface, phy, &error)) {
            state.Log(port.Name() + ": advertising PHY capabilities " + text);
        } else if (error.code != EOPNOTSUPP) {
            state.Log(port.Name() + ": PHY capabilities " + text + " recorded (" + error.what + ")");
        }
    }
}

void ApplyTapState(LinuxPorts::State &state, PortRuntime &port)
{
    PADAPTER record = port.record();
    MacAddress current = port.CurrentAddress();
    SysError error;
    // tap_address is the last address known to be on the TAP. TapNotice writes the OS's changes
    // into it, so a difference here puts a member's TAP back to the port's current address.
    // Recording the address after setting it lets TapNotice recognise the kernel's echo and ignore
    // it.
    if (current != port.tap_address) {
        if (SetInterfaceAddress(port.tap.name(), current, &error)) {
            port.tap_address = current;
        } else {
            state.Log(port.Name() + ": TAP address " + FormatMac(current) + ": " + error.what);
            port.tap_address = current;  // not again every tick
        }
    }
    bool carrier = false;
    // Only a registered port that is its own aggregation port can have carrier, and then only with
    // at least one link. The TAP of a member joined to another port stays without carrier.
    if (port.registered.load(std::memory_order_acquire) && &AggregationPort(state, port) == &port) {
        carrier = GetNumberOfLinks(record) > 0;
    }
    // applied_carrier holds 0 or 1 once set, or -2 after a failure. As -2 equals neither state,
    // SetCarrier is tried on every call but logged only the first time, until it succeeds.
    if (static_cast<int>(carrier) != port.applied_carrier) {
        if (port.tap.SetCarrier(carrier, &error)) {
            port.applied_carrier = carrier;
            port.tap_carrier.store(carrier);
        } else if (port.applied_carrier != -2) {
            state.Log(port.Name() + ": TAP carrier: " + error.what);
            port.applied_carrier = -2;  // reported once
        }
    }
}

void ReadLinks(LinuxPorts::State &state)
{
    for (auto &port : state.ports) {
        auto flags = InterfaceFlags(port->interface);
        // An interface whose flags can't be read counts as down.
        UpdateLink(state, *port, flags.has_value() && LinkUpFromFlags(*flags));
    }
}

void Drain(LinuxPorts::State &state)
{
    bool complete = state.notifications.Drain([&](const LinkNotice &notice) {
        // One socket brings the notices of both the real interfaces and the TAPs, so each notice
        // is matched against both indexes of every port.
        for (auto &port : state.ports) {
            if (notice.ifindex == port->ifindex) WireNotice(state, *port, notice);
            if (notice.ifindex == port->tap.ifindex()) TapNotice(state, *port, notice);
        }
    });
    // The lost notices can't be recovered, but the current flags can be read. UpdateLink ignores
    // the ports whose link did not change.
    if (!complete) {
        state.Log("link notifications were lost; reading every interface again");
        ReadLinks(state);
    }
}

}  // namespace

void ReconcileAll(LinuxPorts::State &state)
{
    for (auto &port : state.ports) {
        ApplyMemberships(state, *port);
        ApplyTapState(state, *port);
        CollectQueueDrops(*port);
    }
}

size_t CompletePendingFrames(LinuxPorts::State &state)
{
    std::vector<PendingFrame> batch;
    {
        // The swap empties the queue in one short step. LacpTxCompleted then runs without the
        // mutex, so a frame queued in the meantime can go into the next batch without a deadlock.
        std::lock_guard<std::mutex> guard(state.pending_mutex);
        batch.swap(state.pending);
    }
    for (const PendingFrame &frame : batch) {
        // The hook gets its own copy, made before the buffer goes back to tarn. A frame that was
        // not sent skips the hook but is still completed below, or its buffer would never return.
        if (state.options.slow_frame && frame.sent && frame.buffer != nullptr) {
            state.options.slow_frame(frame.port->number, true,
                                     std::vector<uint8_t>(frame.buffer, frame.buffer + frame.length));
        }
        TX_BLOCK block{};
        block.pBuffer = frame.buffer;
        block.InUse = 1;
        LacpTxCompleted(frame.port->record(), &block);
    }
    return batch.size();
}

void RunMonitor(LinuxPorts::State &state)
{
    // Zero makes the first pass read the links and multicast lists at once.
    uint64_t next_tick = 0;
    while (!state.monitor_stop.load(std::memory_order_acquire)) {
        uint64_t now = MonotonicMs();
        if (now >= next_tick) {
            ReadLinks(state);
            PollOsMulticast(state);
            // Counted from now and not from the previous tick, so a long pass is not followed by a
            // burst of overdue ticks.
            next_tick = now + kTickMs;
        }
        CompletePendingFrames(state);
        ReconcileAll(state);

        pollfd waits[2] = {{state.notifications.fd(), POLLIN, 0}, {state.monitor_wake, POLLIN, 0}};
        now = MonotonicMs();
        // A tick at 1000 sets next_tick to 1200; at 1050 the wait is 150 ms. If the work ran past
        // 1200, the timeout is 0 and poll only checks, which also keeps the unsigned subtraction
        // from wrapping.
        int timeout = now >= next_tick ? 0 : static_cast<int>(next_tick - now);
        ::poll(waits, 2, timeout);
        // If poll fails, for instance on a signal, revents keeps its initial zeros and the loop
        // just goes round again.
        if ((waits[1].revents & POLLIN) != 0) {
            eventfd_t ignored;
            // An unread wake would keep the descriptor readable and make each later poll return at
            // once. The work itself is done at the top of the next pass.
            eventfd_read(state.monitor_wake, &ignored);
        }
        if ((waits[0].revents & POLLIN) != 0) Drain(state);
    }
}

// A steady clock, so setting the system time neither delays nor hastens a tick. Only differences
// between two values mean anything.
uint64_t MonotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace adapterlinux
