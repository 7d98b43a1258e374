// SPDX-License-Identifier: Apache-2.0
// linux_ports.cpp - opening the interfaces, registering the ports with
// tarn, and taking everything down again in the order tarn needs.
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "backend.h"
#include "ntstandin_host.h"
#include "tarn_exports.h"

namespace adapterlinux {

namespace {

// Carries the ports from opening to teardown. Open checks the interface list and builds a State
// with one PortRuntime per interface, each holding a packet socket, a TAP and a filled-in adapter
// record, but starts no thread. Start runs the monitor, registers the records with the driver and
// then starts two I/O threads per port; Stop ends the threads before it unregisters the ports.
// Ports takes a snapshot for callers. State owns everything, so dropping it after a failed Open
// releases what was opened.
void InitialiseRecord(PortRuntime &port, const InterfaceFacts &facts, const LinkSettings &link)
{
    ADAPTER &record = port.adapter.record;
    // PortRuntime::Of follows this pointer from the record, so it must be set before the driver
    // can call any callback installed below.
    port.adapter.port = &port;
    std::memcpy(record.PermanentAddress, facts.address.data(), 6);
    std::memcpy(record.CurrentAddress, facts.address.data(), 6);
    bool up = LinkUpFromFlags(facts.flags);
    record.LinkFlags = static_cast<UCHAR>(LINK_FLAG_STATUS_VALID | (up ? LINK_FLAG_LINK_UP : 0));
    record.LinkSpeed = link.known ? link.speed : 0;
    record.FullDuplex = link.known && link.full_duplex ? 1 : 0;
    // Taken whether or not the speed is known: an interface can report its advertised modes while
    // it has no link.
    record.PhyCapabilities = link.advertising;
    record.RxFilter = kDefaultRxFilter;
    InstallSendCallbacks(record);
    InstallSettingCallbacks(record);
    InstallMulticastCallbacks(record);
    port.station_address = facts.address;
    port.NoteCurrentAddress(facts.address);
    port.phy_capabilities = link.advertising;
    // The same address OpenPort has just given the TAP, so the port starts with the two in
    // agreement.
    port.tap_address = facts.address;
    port.link_up.store(up);
}

// Returns an empty string on success and sets *out only then; otherwise it returns the message for
// the user. A half-opened port is released by its unique_ptr on each early return.
std::string OpenPort(LinuxPorts::State &state, const std::string &name,
                     std::unique_ptr<PortRuntime> *out)
{
    SysError error;
    auto facts = QueryInterface(name, &error);
    if (!facts) {
        if (error.code == ENODEV) return "interface " + name + ": no such interface";
        return "interface " + name + ": " + error.what;
    }
    if (!facts->ethernet) return "interface " + name + ": not an Ethernet interface";
    if ((facts->flags & IFF_UP) == 0)
        return "interface " + name + ": is down (bring it up with: ip link set " + name + " up)";
    // The port number is the last address byte plus one: 0x00 gives 1 and 0xFE gives 255, while
    // 0xFF would give 256.
    if (facts->address[5] == 0xFF)
        return "interface " + name + ": address " + FormatMac(facts->address) +
               " ends in ff, which gives port number 256 (ports are 1 to 255)";

    auto port = std::make_unique<PortRuntime>();
    port->backend = &state;
    port->interface = name;
    port->ifindex = facts->ifindex;
    port->number = static_cast<uint16_t>(facts->address[5] + 1);
    port->own_address = facts->address;

    if (!port->socket.Open(facts->ifindex, &error)) {
        std::string hint = error.code == EPERM || error.code == EACCES
                               ? " (raw sockets need CAP_NET_RAW: run as root)"
                               : "";
        return "interface " + name + ": " + error.what + hint;
    }
    // LACPDUs are sent to this multicast address. Without the membership the interface may filter
    // them out before they reach the socket.
    if (!port->socket.Join(PacketSocket::Membership::Multicast, &kSlowProtocolsAddress, &error))
        return "interface " + name + ": joining " + FormatMac(kSlowProtocolsAddress) + ": " +
               error.what;

    // Open has already refused two interfaces with the same number, so the TAP names within one
    // State differ.
    std::string tap = state.options.tap_prefix + std::to_string(port->number);
    if (!port->tap.Create(tap, facts->address, facts->mtu, &error))
        return "interface " + name + ": TAP " + tap + ": " + error.what;

    InitialiseRecord(*port, *facts, QueryLinkSettings(name));
    *out = std::move(port);
    return "";
}

}  // namespace

// Runs after the port has left the driver, so nothing walks the table any more. Retiring moves
// entries out of the table into the list, so each entry is freed from one place only.
PortRuntime::~PortRuntime()
{
    ClearMulticastTable(adapter.record);
    for (PMULTICAST_ENTRY entry : retired_multicast) delete entry;
}

// Packs the first byte highest, so 02:54:41:52:4e:00 becomes 0x025441524e00. One atomic word means
// a reader on another thread never sees half of an old address and half of a new one.
void PortRuntime::NoteCurrentAddress(const MacAddress &address)
{
    uint64_t packed = 0;
    for (uint8_t byte : address) packed = packed << 8 | byte;
    current_address.store(packed, std::memory_order_relaxed);
}

MacAddress PortRuntime::CurrentAddress() const
{
    uint64_t packed = current_address.load(std::memory_order_relaxed);
    MacAddress address;
    // Undoes the packing from the low end: the lowest byte goes to address[5], then the value
    // shifts down by eight. Testing i before decrementing it ends the loop at index 0 without
    // wrapping.
    for (size_t i = address.size(); i-- > 0; packed >>= 8) address[i] = static_cast<uint8_t>(packed);
    return address;
}

std::string PortRuntime::Name() const
{
    return "port " + std::to_string(number) + " (" + interface + ")";
}

LinuxPorts::State::~State()
{
    // A descriptor is still -1 if Open failed before creating it. Threads that use these have been
    // joined by Stop, or were never started.
    if (monitor_wake >= 0) ::close(monitor_wake);
    if (io_stop >= 0) ::close(io_stop);
}

void LinuxPorts::State::Log(const std::string &line) const
{
    if (options.log) options.log(line);
}

void LinuxPorts::State::WakeMonitor() const
{
    // Adds to the eventfd's counter, so several wakes before the monitor reads it merge into one.
    // The descriptor is non-blocking, which lets driver callbacks such as SendFrame call this
    // without waiting.
    eventfd_write(monitor_wake, 1);
}

PortRuntime *LinuxPorts::State::Find(PADAPTER record) const
{
    // Compares record pointers, not contents. A null or foreign record matches none, and
    // AggregationPort relies on the null result to carry on with its other checks.
    for (auto &port : ports) {
        if (port->record() == record) return port.get();
    }
    return nullptr;
}

// All or nothing: on any failure result.ports stays null, result.error says why, and the local
// State closes what it holds.
LinuxPorts::OpenResult LinuxPorts::Open(const std::vector<std::string> &interfaces,
                                        const Options &options)
{
    OpenResult result;
    if (interfaces.empty()) {
        result.error = "no interfaces given";
        return result;
    }
    auto state = std::make_unique<State>();
    state->options = options;
    state->monitor_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->io_stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->monitor_wake < 0 || state->io_stop < 0) {
        result.error = std::string("eventfd: ") + std::strerror(errno);
        return result;
    }
    SysError error;
    if (!state->notifications.Open(&error)) {
        result.error = error.what;
        return result;
    }

    // Port number to the first interface that claimed it. Addresses ending in 05 on two interfaces
    // both give port 6, and the second one is refused.
    std::map<uint16_t, std::string> numbers;
    for (const std::string &name : interfaces) {
        // Checked before the numbers, since a repeated name would otherwise be reported as a clash
        // with itself.
        for (auto &port : state->ports) {
            if (port->interface == name) {
                result.error = "interface " + name + ": given twice";
                return result;
            }
        }
        // A failed query or a non-Ethernet interface is passed over here: OpenPort queries again
        // and reports the exact reason.
        auto facts = QueryInterface(name, nullptr);
        if (facts && facts->ethernet) {
            uint16_t number = static_cast<uint16_t>(facts->address[5] + 1);
            // emplace leaves an existing entry alone, so on a clash it->second still names the
            // earlier interface.
            auto [it, fresh] = numbers.emplace(number, name);
            if (!fresh) {
                result.error = "interfaces " + it->second + " and " + name + " would both be port " +
                               std::to_string(number) +
                               " (the port number is the last byte of the address + 1)";
                return result;
            }
        }
        std::unique_ptr<PortRuntime> port;
        std::string failure = OpenPort(*state, name, &port);
        if (!failure.empty()) {
            result.error = failure;
            return result;  // everything opened so far closes with state
        }
        state->ports.push_back(std::move(port));
    }
    result.ports.reset(new LinuxPorts(std::move(state)));
    return result;
}

LinuxPorts::LinuxPorts(std::unique_ptr<State> state) : state_(std::move(state)) {}

LinuxPorts::~LinuxPorts()
{
    // The threads use the State by reference and must be joined before state_ is destroyed;
    // destroying a joinable std::thread would also terminate the process. Does nothing if Start
    // never ran or Stop was already called.
    Stop();
}

// Returns one status per port, in the order given to Open. A second call returns an empty list,
// also after Stop, because started is never reset.
std::vector<NTSTATUS> LinuxPorts::Start()
{
    State &state = *state_;
    std::vector<NTSTATUS> statuses;
    if (state.started) return statuses;
    state.started = true;
    // The monitor first: registration already sends LACPDUs, whose buffers
    // it gives back.
    state.monitor = std::thread([&state] { RunMonitor(state); });
    for (auto &port : state.ports) {
        NTSTATUS status = LacpRegister(port->record());
        port->registered.store(true, std::memory_order_release);
        statuses.push_back(status);
        state.Log(port->Name() + ": address " + FormatMac(port->own_address) + ", shown to the OS as " +
                  port->tap.name());
    }
    // Has the monitor look at the newly registered ports now instead of at its next 200 ms round.
    state.WakeMonitor();
    // A separate loop, so that no I/O thread hands frames to the driver until every port has been
    // through LacpRegister.
    for (auto &port : state.ports) {
        PortRuntime *p = port.get();
        p->wire_io = std::thread([&state, p] { RunWireIo(state, *p); });
        p->tap_io = std::thread([&state, p] { RunTapIo(state, *p); });
    }
    return statuses;
}

void LinuxPorts::Stop()
{
    State &state = *state_;
    if (!state.started || state.stopped) return;
    state.stopped = true;

    // Nothing of ours may call in for a port once it has left: the threads
    // that call the driver stop first.
    eventfd_write(state.io_stop, 1);
    // Both threads of a port are joined before the monitor is told to stop, so SendFrame buffers
    // queued by their last calls can still be given back by it.
    for (auto &port : state.ports) {
        if (port->wire_io.joinable()) port->wire_io.join();
        if (port->tap_io.joinable()) port->tap_io.join();
    }
    // Set before the wake: a monitor woken first could find the flag still false and go back to
    // waiting.
    state.monitor_stop.store(true, std::memory_order_release);
    state.WakeMonitor();
    if (state.monitor.joinable()) state.monitor.join();
    // Ports leave in the reverse of the order in which Start registered them.
    for (auto it = state.ports.rbegin(); it != state.ports.rend(); ++it) {
        (*it)->registered.store(false, std::memory_order_release);
        LacpUnInitialize((*it)->record());
    }
    // Work the driver posted before the last port left may still send.
    if (ntsim::Booted() && ntsim::Clock() == ntsim::ClockMode::Real) ntsim::WaitIdle();
    // The monitor has ended, so buffers that SendFrame queued since then are given back here. It
    // comes after the wait above because that work may add more of them.
    CompletePendingFrames(state);
    for (auto &port : state.ports) {
        // An error here is dropped so that the remaining TAPs still lose their carrier.
        SysError ignored;
        port->tap.SetCarrier(false, &ignored);
    }
}

void CollectQueueDrops(PortRuntime &port)
{
    // Reading takes the count and resets it, so each drop is added once, whoever calls this. Three
    // drops raise both the specific counter and the receive_dropped total by three.
    uint64_t drops = port.socket.TakeQueueDrops();
    if (drops == 0) return;
    port.counters.receive_queue_dropped.fetch_add(drops, std::memory_order_relaxed);
    port.counters.receive_dropped.fetch_add(drops, std::memory_order_relaxed);
}

namespace {

// One of the kernel's counters of an interface (0 if it cannot be read).
uint64_t InterfaceStatistic(const std::string &name, const char *counter)
{
    if (name.empty()) return 0;
    std::ifstream in("/sys/class/net/" + name + "/statistics/" + counter);
    uint64_t value = 0;
    // Covers a missing file as well as one that holds no number.
    if (!(in >> value)) return 0;
    return value;
}

}  // namespace

// A snapshot, though not one instant: the counters are loaded one after another while the I/O
// threads may still add to them.
std::vector<PortInfo> LinuxPorts::Ports() const
{
    std::vector<PortInfo> out;
    for (auto &owned : state_->ports) {
        PortRuntime &port = *owned;
        PortInfo info;
        info.interface = port.interface;
        info.tap = port.tap.name();
        info.ifindex = port.ifindex;
        info.port_number = port.number;
        info.permanent_address = port.own_address;
        {
            // station_address is several bytes written by driver callbacks, so it is copied under
            // the mutex; the single-word fields below use atomic loads instead.
            std::lock_guard<std::mutex> guard(port.mutex);
            info.station_address = port.station_address;
        }
        info.link_up = port.link_up.load();
        info.link_speed = __atomic_load_n(&port.adapter.record.LinkSpeed, __ATOMIC_RELAXED);
        info.full_duplex = __atomic_load_n(&port.adapter.record.FullDuplex, __ATOMIC_RELAXED) == 1;
        info.promiscuous = port.promiscuous.load();
        info.tap_carrier = port.tap_carrier.load();
        // Comes before the loads below, so that drops the kernel has counted up to now show in
        // this snapshot.
        CollectQueueDrops(port);
        const AtomicCounters &c = port.counters;
        PortCounters &counters = info.counters;
        counters.received = c.received.load();
        counters.received_slow = c.received_slow.load();
        counters.receive_dropped = c.receive_dropped.load();
        counters.sent = c.sent.load();
        counters.send_dropped = c.send_dropped.load();
        counters.slow_sent = c.slow_sent.load();
        counters.slow_refused = c.slow_refused.load();
        counters.tap_read_dropped = c.tap_read_dropped.load();
        counters.driver_dropped = c.driver_dropped.load();
        counters.socket_send_dropped = c.socket_send_dropped.load();
        counters.receive_queue_dropped = c.receive_queue_dropped.load();
        counters.tap_write_dropped = c.tap_write_dropped.load();
        counters.send_calls = c.send_calls.load();
        counters.receive_calls = c.receive_calls.load();
        // What the TAP itself dropped: frames the OS queued for us beyond
        // its queue, and frames we wrote that the OS had no room for.
        counters.tap_queue_dropped = InterfaceStatistic(port.tap.name(), "tx_dropped");
        // Added to the copy only. The kernel's figure is a running total, so adding it to the
        // port's own counter would count it again on each call.
        counters.tap_write_dropped += InterfaceStatistic(port.tap.name(), "rx_dropped");
        // Points into the PortRuntime, so it is valid only as long as this LinuxPorts exists.
        info.record = port.record();
        out.push_back(std::move(info));
    }
    return out;
}

// Empty items are skipped, so "eth1,,eth2," gives eth1 and eth2. Spaces are kept as part of a
// name. An empty list gives an empty vector, which Open refuses.
std::vector<std::string> SplitInterfaceList(const std::string &list)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

}  // namespace adapterlinux
