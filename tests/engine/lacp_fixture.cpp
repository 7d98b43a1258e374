// SPDX-License-Identifier: Apache-2.0
#include "lacp_fixture.h"

#include <algorithm>
#include <cstring>

#include "sim_ports.h"
#include "tarn_exports.h"

namespace lacptest {

namespace {

// Writes in network byte order, high byte first: 0x8809 becomes 0x88, 0x09. The buffer must
// already reach at + 1, since nothing is grown here.
void Put16(Bytes &f, size_t at, uint16_t v)
{
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const Bytes &f, size_t at)
{
    return static_cast<uint16_t>((f[at] << 8) | f[at + 1]);
}

// Writes one information TLV at offset tlv. The length of 20 counts the type and length bytes too,
// so the TLV at 16 ends where the one at 36 begins. The last three bytes are reserved and stay as
// the caller zeroed them.
void PutInfo(Bytes &f, size_t tlv, uint8_t type, const PduInfo &info)
{
    f[tlv] = type;
    f[tlv + 1] = 20;
    Put16(f, tlv + 2, info.system_priority);
    std::copy(info.system.begin(), info.system.end(), f.begin() + static_cast<long>(tlv + 4));
    Put16(f, tlv + 10, info.key);
    Put16(f, tlv + 12, info.port_priority);
    Put16(f, tlv + 14, info.port);
    f[tlv + 16] = info.state;
}

// Mirrors PutInfo's offsets, so the two must change together. Type and length are not checked: the
// caller has to pass the start of an information TLV.
PduInfo GetInfo(const Bytes &f, size_t tlv)
{
    PduInfo info;
    info.system_priority = Get16(f, tlv + 2);
    std::copy(f.begin() + static_cast<long>(tlv + 4), f.begin() + static_cast<long>(tlv + 10),
              info.system.begin());
    info.key = Get16(f, tlv + 10);
    info.port_priority = Get16(f, tlv + 12);
    info.port = Get16(f, tlv + 14);
    info.state = f[tlv + 16];
    return info;
}

}  // namespace

// The offsets follow from the lengths: the 14-byte Ethernet header, subtype and version, then the
// actor at 16, the partner at 36 (16 + 20), the collector at 56 (36 + 20) and the terminator at 72
// (56 + 16).
Bytes BuildLacpdu(const Lacpdu &pdu)
{
    Bytes f(124, 0);
    const uint8_t slow[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
    std::copy(slow, slow + 6, f.begin());
    std::copy(pdu.source.begin(), pdu.source.end(), f.begin() + 6);
    Put16(f, 12, 0x8809);
    f[14] = 1;
    f[15] = 1;
    PutInfo(f, 16, 1, pdu.actor);
    PutInfo(f, 36, 2, pdu.partner);
    f[56] = 3;
    f[57] = 16;
    Put16(f, 58, pdu.collector_max_delay);
    return f;  // terminator (0, 0) at 72 and the reserved tail stay zero
}

// Reads at fixed offsets up to byte 59, so the frame must have at least 60 bytes and be an LACPDU;
// TakeSent's default subtype picks those out.
Lacpdu ParseLacpdu(const Bytes &frame)
{
    Lacpdu pdu;
    std::copy(frame.begin() + 6, frame.begin() + 12, pdu.source.begin());
    pdu.actor = GetInfo(frame, 16);
    pdu.partner = GetInfo(frame, 36);
    pdu.collector_max_delay = Get16(frame, 58);
    return pdu;
}

PduInfo SwitchPort(uint16_t port, uint8_t state)
{
    PduInfo info;
    info.system_priority = kSwitchPriority;
    info.system = kSwitchSystem;
    info.key = kSwitchKey;
    info.port_priority = 0x0080;
    info.port = port;
    info.state = state;
    return info;
}

// Takes the values as they are at the time of the call. A reply built before a dispatch therefore
// echoes the actor state from before it.
PduInfo ActorOf(const lacpPort *port)
{
    PduInfo info;
    info.system_priority = port->ActorSystemPriority;
    std::copy(port->ActorSystem, port->ActorSystem + 6, info.system.begin());
    info.key = port->ActorKey;
    info.port_priority = port->ActorPortPriority;
    info.port = port->ActorPortNumber;
    info.state = port->ActorOperState;
    return info;
}

Bytes SwitchMarker()
{
    Bytes marker(124, 0);
    const uint8_t head[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                            0x88, 0x09, 0x02, 0x01, 0x01, 0x10, 0x00, 0x07, 0x00, 0x11, 0x22, 0x33,
                            0x44, 0x55, 0x00, 0x00, 0x00, 0x2A};
    std::memcpy(marker.data(), head, sizeof head);
    return marker;
}

Bytes Reply(const lacpPort *port, uint8_t state, uint16_t switch_port)
{
    Lacpdu pdu;
    // The last byte of the source address is the low byte of the switch port, 0x01 for the default
    // 0x0101, so ports that differ in that byte send from different addresses.
    pdu.source = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(switch_port)};
    pdu.actor = SwitchPort(switch_port, state);
    pdu.partner = ActorOf(port);
    pdu.collector_max_delay = 10;
    return BuildLacpdu(pdu);
}

// The caller's vector is enlarged in place and the descriptor points into it without owning it.
// The vector must outlive the descriptor and must not be resized while that is in use.
RX_DESCRIPTOR DescriptorOf(Bytes &frame)
{
    // A full-size receive buffer: the frame, zero-padded.
    if (frame.size() < adaptersim::kReceiveBufferSize) frame.resize(adaptersim::kReceiveBufferSize, 0);
    RX_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.pFrame = frame.data();
    d.InUse = 1;
    return d;
}

// The mode is taken as two bits: 2 turns LACP on and 1 turns aggregation on, so mode 3 sets both.
// The record is cleared first so that fields not named here are zero, and the port starts as its
// own aggregator.
PORT_CONFIG LacpRecord(uint16_t port, uint8_t mode, uint16_t key, bool active, bool short_timeout)
{
    PORT_CONFIG r;
    std::memset(&r, 0, sizeof r);
    r.portnumber = port;
    r.lacpEnabled = (mode & 2) ? 1 : 0;
    r.aggregationEnabled = (mode & 1) ? 1 : 0;
    r.LACPActivity = active ? 1 : 0;
    r.LACPTimeout = short_timeout ? 1 : 0;
    r.AggregatorPort = 1;
    r.AggregatorIdentifier = port;
    r.Key = key;
    return r;
}

PORT_CONFIG ModeRecord(uint16_t port, uint8_t mode, uint16_t master)
{
    PORT_CONFIG r = LacpRecord(port, mode);
    // A port without a master, or named as its own, stays an aggregator. Otherwise it becomes a
    // member: port 4 with master 3 gets AggregatorPort 0 and AggregatorIdentifier 3.
    if (master != 0 && master != port) {
        r.AggregatorPort = 0;
        r.AggregatorIdentifier = master;
    }
    return r;
}

LacpTest::LacpTest()
{
    // Done in the constructor, which runs before SetUp, so the empty configuration and its root
    // are in place when the base class sets up the kernel.
    root_.WriteConfig({});
    boot_.system_root = root_.string();
}

void LacpTest::SetUp()
{
    VirtualKernelTest::SetUp();
    // What DriverEntry installs.
    ZANSetEventSink(LacpDeliverEvent);
    ZANSetPacketRoutine(LacpProcessPackets);
    ZANStartHooks();
    hooks_running_ = true;
}

void LacpTest::TearDown()
{
    // A test that ended with ExpectCleanAfterUnregisteringAll has stopped the hooks already; the
    // flag keeps them from being stopped twice. One that left early through a failed assertion
    // still gets them stopped here.
    if (hooks_running_) ZANStopHooks();
    ZANSetEventSink(nullptr);
    ZANSetPacketRoutine(nullptr);
    VirtualKernelTest::TearDown();
}

adaptersim::SimAdapter &LacpTest::Registered(uint16_t port, bool link_up)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port, link_up);
    // Remembered so that the final check can unregister every adapter added this way, including
    // those whose registration failed.
    added_.push_back(&adapter);
    EXPECT_EQ(adapter.Register(), STATUS_SUCCESS) << "registering port " << port;
    return adapter;
}

adaptersim::SimAdapter &LacpTest::Adapter(uint16_t port)
{
    return testkit::AdapterFor(net_, port);
}

USHORT LacpTest::Apply(PORT_CONFIG record)
{
    // The result is that of the configuration call alone; what the delivered events do afterwards
    // shows only in the port record.
    USHORT result = LacpConfig(&record);
    ntsim::RunUntilIdle();
    return result;
}

PlacpPort LacpTest::LacpPort(uint16_t port, uint8_t mode, uint16_t key, bool active, bool short_timeout)
{
    // An adapter that is already there is kept, so a test can register it beforehand with its link
    // down or a failure set, or configure the same port again.
    if (net_.FindPort(port) == nullptr) Registered(port);
    EXPECT_EQ(Apply(LacpRecord(port, mode, key, active, short_timeout)), 0);
    PlacpPort record = Port(port);
    EXPECT_NE(record, nullptr) << "port " << port;
    return record;
}

void LacpTest::MakeStatic(uint16_t master, const std::vector<uint16_t> &members)
{
    // The master goes first because the members name it as their aggregator, and each is then
    // checked to share its aggregate.
    ASSERT_EQ(Apply(ModeRecord(master, LACP_MODE_STATIC)), 0);
    for (uint16_t member : members) {
        ASSERT_EQ(Apply(ModeRecord(member, LACP_MODE_STATIC, master)), 0);
        ASSERT_NE(Port(member), nullptr) << "member " << member;
        ASSERT_EQ(AggrOf(member), AggrOf(master));
    }
}

std::vector<uint16_t> LacpTest::Members(const lacpAggr *aggr)
{
    std::vector<uint16_t> out;
    for (USHORT m : aggr->MemberPorts) {
        if (m != 0) out.push_back(m);
    }
    // Sorted so that comparisons do not depend on which slot a member was given.
    std::sort(out.begin(), out.end());
    return out;
}

// The body must not call StopTimer or Locked for the same port, as these take the lock themselves.
// A failed ASSERT inside it leaves only the body, so the lock is still released.
void LacpTest::Locked(PlacpPort port, const std::function<void()> &body)
{
    PortLockAcquire(port);
    body();
    PortLockRelease(port);
}

void LacpTest::StopTimer(PlacpPort port, ZAN_TIMER lacpPort::*slot)
{
    ZAN_TIMER timer = nullptr;
    Locked(port, [&] {
        // The handle is moved to a local while the lock is held, so a callback that gets the lock
        // later finds the slot empty and can tell that it is stale. An empty slot gives a null
        // handle, which is passed on as it is.
        timer = port->*slot;
        port->*slot = nullptr;
    });
    ZANUntimeout(timer, port);
}

void LacpTest::Dispatch(PlacpPort port, int event)
{
    LacpStateMachine(port, static_cast<CHAR>(event), nullptr);
    ntsim::RunUntilIdle();
}

adaptersim::ReceivedFrame &LacpTest::Receive(uint16_t port, const Bytes &frame)
{
    adaptersim::ReceivedFrame &received = Adapter(port).Receive(frame);
    ntsim::RunUntilIdle();
    return received;
}

std::vector<Bytes> LacpTest::TakeSent(uint16_t port, uint8_t subtype)
{
    std::vector<Bytes> out;
    // TakeNew hands over all new frames, and those that do not match are dropped. Asking for one
    // subtype thus also uses up the frames of the other.
    for (adaptersim::WireFrame &frame : Adapter(port).wire.TakeNew()) {
        if (frame.via == adaptersim::CallKind::SendFrame && frame.bytes.size() > 14 &&
            frame.bytes[14] == subtype) {
            out.push_back(std::move(frame.bytes));
        }
    }
    return out;
}

void LacpTest::ExpectCleanAfterUnregisteringAll()
{
    for (adaptersim::SimAdapter *adapter : added_) {
        uint16_t port = adapter->PortNumber();
        // Skips an adapter the test has already unregistered, and one whose table entry is no
        // longer its own.
        if (AdapterArray[port] == adapter->get()) adapter->Unregister();
        ntsim::RunUntilIdle();
    }
    // Frame buffers still held by the adapters go back only after all ports have left, which also
    // covers sends that outlive their port.
    for (adaptersim::SimAdapter *adapter : added_) adapter->CompletePendingFrames();
    ntsim::RunUntilIdle();

    for (ULONG i = 0; i < MAX_PORTS; i++) {
        EXPECT_EQ(AdapterArray[i], nullptr) << "AdapterArray[" << i << "]";
        EXPECT_EQ(LACPPortp[i], nullptr) << "LACPPortp[" << i << "]";
        EXPECT_EQ(LACPAggrp[i], nullptr) << "LACPAggrp[" << i << "]";
    }

    // What the unload routine does after the last adapter left.
    ZANStopHooks();
    // Tells TearDown that the hooks are stopped. From here on the engine is unloaded, so this
    // check has to be the last step of a test.
    hooks_running_ = false;
    if (GlobalLock != nullptr) {
        ZANUnInitializeLock(GlobalLock, 0);
        // Cleared as well as released, because the global outlives this test and the next one must
        // not find a dead lock.
        GlobalLock = nullptr;
    }
    // Taken by reference so that the table entry itself is nulled. Records still deferred are
    // freed before the report, which would otherwise list them as left behind.
    for (PPORT_CONFIG &record : DeferPortInfoList) {
        if (record != nullptr) {
            ZANFree(record, PORT_CONFIG_SIZE, 0);
            record = nullptr;
        }
    }
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

}  // namespace lacptest
