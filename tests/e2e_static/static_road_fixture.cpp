// SPDX-License-Identifier: Apache-2.0
#include "static_road_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "control_requests.h"
#include "sim_packet_array.h"
#include "sim_ports.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2estatic {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFrameLength = 60;
constexpr size_t kSequenceOffset = 14;  // first payload byte, after the EtherType

// The class travels in the last byte of the destination address, where CarriedSince reads it back
// as byte 5. The sequence is copied in host byte order, which is enough because the same process
// decodes it. The rest of the payload stays zero.
std::vector<uint8_t> FrameFor(uint8_t mac_class, uint32_t sequence)
{
    std::vector<uint8_t> frame(kFrameLength, 0);
    const uint8_t header[14] = {0x02, 0x00, 0x00, 0x00, 0x00, mac_class,  // destination
                                0x02, 0x00, 0x00, 0x00, 0x01, 0x00,       // source
                                0x08, 0x00};
    std::memcpy(frame.data(), header, sizeof header);
    std::memcpy(frame.data() + kSequenceOffset, &sequence, sizeof sequence);
    return frame;
}

}  // namespace

const std::vector<uint16_t> StaticRoadTest::kPorts = {3, 4, 5};

// Both numbers are printed in hexadecimal: LoadLine(3, 144) gives "Load on Port 0x3 = 0x90". The
// closing newline belongs to the match, since without it a search for load 0x9 would also find
// 0x90.
std::string LoadLine(unsigned port, unsigned load)
{
    char line[64];
    std::snprintf(line, sizeof line, "Load on Port 0x%x = 0x%x\n", port, load);
    return line;
}

// The two spaces after "Shifting" are part of the text searched for. Three eight-digit numbers
// make 66 characters, so the buffer cannot cut a line short.
std::string ShiftLine(unsigned mac_class, unsigned from, unsigned to)
{
    char line[80];
    std::snprintf(line, sizeof line, "Shifting  MAC class 0x%x from Port 0x%x to 0x%x\n", mac_class,
                  from, to);
    return line;
}

// ---- fixture ------------------------------------------------------------------

StaticRoadTest::StaticRoadTest()
{
    // root_ is a member and already built here, so the path is in place before SetUp runs the base
    // class's.
    boot_.system_root = root_.string();
}

void StaticRoadTest::SetUp()
{
    VirtualKernelTest::SetUp();
    // The applet's file before anything is configured: header and trailer.
    WriteConfig({});
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    // Reached only after a successful load: the ASSERT above leaves SetUp on failure, and
    // TearDown, which still runs then, skips the unload.
    loaded_ = true;
}

void StaticRoadTest::TearDown()
{
    if (control_ > 0) CloseControl();
    // Last added goes first. A port that the scenario has already unregistered no longer has its
    // record in AdapterArray and is skipped; the range check comes first because the port number
    // is used as an index.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
        uint16_t port = (*it)->PortNumber();
        if (port < MAX_PORTS && AdapterArray[port] == (*it)->get()) (*it)->Unregister();
    }
    for (adaptersim::SimAdapter *adapter : added_) adapter->CompletePendingFrames();
    ntsim::RunUntilIdle();
    // No adapter may remain registered when the driver is unloaded below.
    EXPECT_EQ(AdapterCount, 0u);

    if (loaded_) {
        // The leak check of the unload is a verifier stop: a leak ends the
        // test here with the stand-in's report.
        ntsim::UnloadDriver();
        loaded_ = false;
        EXPECT_EQ(ntsim::UnloadReport(), "");
        EXPECT_TRUE(ntsim::DebugContains("TARN.SYS: unloading\n"));
    }
    EXPECT_EQ(ntsim::Stats().timers_queued, 0u);
    // A spin lock left held would have left the thread at dispatch level.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    VirtualKernelTest::TearDown();
}

// ---- adapters ---------------------------------------------------------------------

adaptersim::SimAdapter &StaticRoadTest::AddPort(uint16_t port, bool link_up)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port, link_up);
    // Only a pointer is kept, so the adapter must stay where it is until TearDown has walked the
    // list.
    added_.push_back(&adapter);
    return adapter;
}

adaptersim::SimAdapter &StaticRoadTest::Port(uint16_t port)
{
    return testkit::AdapterFor(net_, port);
}

void StaticRoadTest::RegisterPort(uint16_t port)
{
    adaptersim::SimAdapter *adapter = net_.FindPort(port);
    // A port that was stopped earlier is found and registered again instead of being added twice.
    // Its wire therefore keeps its earlier frames, and marks taken before the stop still fit.
    if (adapter == nullptr) adapter = &AddPort(port);
    EXPECT_EQ(adapter->Register(), STATUS_SUCCESS) << "registering port " << port;
    ntsim::RunUntilIdle();
}

void StaticRoadTest::UnregisterPort(uint16_t port)
{
    Port(port).Unregister();
    // Frames still pending at the adapter are completed after it has unregistered, and the idle
    // run then lets the work this leaves behind finish before the caller looks at the driver.
    Port(port).CompletePendingFrames();
    ntsim::RunUntilIdle();
}

bool StaticRoadTest::IsRegistered(uint16_t port) const
{
    adaptersim::SimAdapter *adapter = const_cast<adaptersim::SimNetwork &>(net_).FindPort(port);
    // Compares the address of the record, so a different adapter in the same slot does not count
    // as this one.
    return adapter != nullptr && AdapterArray[port] == adapter->get();
}

// ---- control device ------------------------------------------------------------------

void StaticRoadTest::OpenControl()
{
    control_ = ntsim::OpenDevice(testkit::kControlDeviceName);
    ASSERT_GT(control_, 0) << "opening " << testkit::kControlDeviceName;
}

void StaticRoadTest::CloseControl()
{
    ntsim::CloseDevice(control_);
    // Zero means no open handle; TearDown relies on it not to close the same handle twice.
    control_ = 0;
}

ULONG StaticRoadTest::PortCount()
{
    return testkit::PortCount(control_);
}

std::vector<PORT_CONFIG> StaticRoadTest::ReadAllPorts()
{
    return testkit::ReadAllPorts(control_, PortCount());
}

void StaticRoadTest::SetPort(const PORT_CONFIG &record)
{
    testkit::SetPort(control_, record);
    ntsim::RunUntilIdle();
}

void StaticRoadTest::BuildAggregationByControlDevice()
{
    // A handle the caller had open stays open; one opened here is closed again at the end. Port 3
    // is set first because 4 and 5 name it as their aggregator.
    bool was_open = control_ > 0;
    if (!was_open) OpenControl();
    SetPort(StaticMaster(kMaster));
    SetPort(StaticMember(4, kMaster));
    SetPort(StaticMember(5, kMaster));
    if (!was_open) CloseControl();
}

// ---- configuration file ---------------------------------------------------------------

void StaticRoadTest::WriteConfig(const std::vector<PORT_CONFIG> &records)
{
    ASSERT_NO_THROW(root_.WriteConfig(records));
}

std::vector<std::string> StaticRoadTest::ConfigLines() const
{
    // Binary mode keeps the CR LF pairs as they are in the file on platforms that translate line
    // ends.
    std::ifstream in(ConfigPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    std::string all = text.str();
    size_t start = 0;
    // Each round steps over the two bytes of the line end. For "a", CR LF, "b", CR LF, start goes
    // 0, 3, 6 and ends at the file's size. Text after the last CR LF is not returned, but it
    // leaves start short of the size and fails the check below.
    for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(all.substr(start, end - start));
    EXPECT_EQ(start, all.size()) << "the file ends with a complete line";
    return lines;
}

// ---- driver state ----------------------------------------------------------------------

void StaticRoadTest::ExpectAggregation(const std::set<uint16_t> &members)
{
    PlacpAggr aggr = AggrOf(kMaster);
    ASSERT_NE(aggr, nullptr) << "port 3 has no aggregator";
    EXPECT_EQ(LACPPortp[kMaster]->AggregatorPort, 1);
    EXPECT_EQ(aggr->AggregatorIdentifier, kMaster);
    std::set<uint16_t> listed;
    for (USHORT slot : aggr->MemberPorts) {
        // Zero marks an empty slot. Duplicates are checked at the insert because the set alone
        // would hide them, and comparing sets makes the slot order irrelevant.
        if (slot == 0) continue;
        EXPECT_TRUE(listed.insert(slot).second) << "port " << slot << " listed twice";
    }
    EXPECT_EQ(listed, members);
    EXPECT_EQ(aggr->MemberCount, members.size());
    EXPECT_EQ(LACPAggrp[0], aggr);
    EXPECT_EQ(LACPAggrp[1], nullptr);
    EXPECT_NE(aggr->hReshuffleTimer, nullptr);

    // Held by reference because the members' pAggregatorAdapter is compared with the address of
    // this very record.
    const ADAPTER &master = Port(kMaster).record;
    for (uint16_t member : members) {
        const adaptersim::SimAdapter &adapter = Port(member);
        SCOPED_TRACE("member " + std::to_string(member));
        EXPECT_EQ(adapter.record.LacpMode, LACP_MODE_STATIC);
        ASSERT_NE(LACPPortp[member], nullptr);
        EXPECT_EQ(LACPPortp[member]->pAggr, aggr);
        EXPECT_EQ(adapter.record.pAggregatorAdapter, &master);
        EXPECT_TRUE(LACPPortp[member]->ActorOperState & STATE_DISTRIBUTING);
        // What follows holds for joined members only: the master has AggregatorPort 1 and lends
        // its own address to the others.
        if (member == kMaster) continue;
        EXPECT_EQ(LACPPortp[member]->AggregatorPort, 0);
        EXPECT_EQ(adapter.station_address, adaptersim::AddressForPort(kMaster));
        EXPECT_EQ(0, std::memcmp(adapter.record.CurrentAddress, master.CurrentAddress, 6));
    }
}

void StaticRoadTest::ExpectOnItsOwn(uint16_t port)
{
    const adaptersim::SimAdapter &adapter = Port(port);
    SCOPED_TRACE("port " + std::to_string(port));
    adaptersim::MacAddress own = adaptersim::AddressForPort(port);
    EXPECT_EQ(adapter.record.LacpMode, LACP_MODE_NONE);
    EXPECT_EQ(LACPPortp[port], nullptr);
    // A port outside an aggregation is its own aggregator, so the pointer leads back to its own
    // record.
    EXPECT_EQ(adapter.record.pAggregatorAdapter, &adapter.record);
    EXPECT_EQ(adapter.station_address, own);
    EXPECT_EQ(0, std::memcmp(adapter.record.CurrentAddress, own.data(), 6));
}

// ---- traffic ------------------------------------------------------------------------------

SendResult StaticRoadTest::Send(const std::vector<uint8_t> &classes)
{
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Handed> offered;
    for (uint8_t mac_class : classes) {
        // Refused frames use up numbers too. If 5 frames are offered from number 1 and 3 accepted,
        // handed_ gets 1 to 3 and the next call starts at 6; a refused frame that still reaches a
        // wire is then reported as not handed over.
        offered.push_back(Handed{mac_class, next_sequence_});
        frames.push_back(FrameFor(mac_class, next_sequence_++));
    }
    adaptersim::PacketArray array(std::move(frames));

    SendResult result;
    // Filled with a known pattern beforehand, so that SendAll can tell whether the driver wrote a
    // status.
    result.status = kStatusUntouched;
    result.accepted = AggrSendPackets(Port(kMaster).get(), array.get(), 0, &result.status);
    EXPECT_EQ(array.Count(), classes.size()) << "the array's count is restored";
    // The accepted count is taken as a run from the front of the array. The second bound keeps a
    // count that is too large from reading past offered.
    for (size_t i = 0; i < result.accepted && i < offered.size(); ++i) handed_.push_back(offered[i]);
    return result;
}

void StaticRoadTest::SendAll(const std::vector<uint8_t> &classes)
{
    SendResult result = Send(classes);
    EXPECT_EQ(result.accepted, classes.size());
    EXPECT_EQ(result.status, kStatusUntouched);
}

Mark StaticRoadTest::MarkNow() const
{
    Mark mark;
    mark.handed = handed_.size();
    for (uint16_t port : kPorts) {
        adaptersim::SimAdapter *adapter = const_cast<adaptersim::SimNetwork &>(net_).FindPort(port);
        // A port not yet added counts as zero, so everything it carries later falls after the
        // mark.
        mark.wire_sizes[port] = adapter != nullptr ? adapter->wire.Size() : 0;
    }
    return mark;
}

// The result is grouped by port, each port's frames in wire order. It says nothing about the order
// in time between two wires.
std::vector<Carried> StaticRoadTest::CarriedSince(const Mark &mark) const
{
    std::vector<Carried> out;
    for (uint16_t port : kPorts) {
        adaptersim::SimAdapter *adapter = const_cast<adaptersim::SimNetwork &>(net_).FindPort(port);
        if (adapter == nullptr) continue;
        std::vector<adaptersim::WireFrame> frames = adapter->wire.Frames();
        auto from = mark.wire_sizes.count(port) ? mark.wire_sizes.at(port) : 0;
        for (size_t i = from; i < frames.size(); ++i) {
            // Frames sent by another call are left out, but they still occupy positions on the
            // wire, which is why the mark counts them.
            if (frames[i].via != adaptersim::CallKind::SendPackets) continue;
            const std::vector<uint8_t> &bytes = frames[i].bytes;
            EXPECT_EQ(bytes.size(), kFrameLength) << "frame " << i << " on port " << port;
            // A shorter frame has already failed the check above; skipping it keeps the copy below
            // within its bytes.
            if (bytes.size() < kSequenceOffset + 4) continue;
            Carried carried;
            carried.port = port;
            carried.mac_class = bytes[5];
            std::memcpy(&carried.sequence, bytes.data() + kSequenceOffset, sizeof carried.sequence);
            out.push_back(carried);
        }
    }
    return out;
}

std::map<uint8_t, std::set<uint16_t>> StaticRoadTest::ExpectDeliveredInOrder(const Mark &mark)
{
    std::map<uint32_t, uint8_t> expected;  // sequence -> class, for every frame handed since mark
    for (size_t i = mark.handed; i < handed_.size(); ++i)
        expected[handed_[i].sequence] = handed_[i].mac_class;

    std::map<uint8_t, std::set<uint16_t>> wires;
    // Order is kept per wire and class, as a class may change wires. Sequences 4 and then 1 of one
    // class on port 3 fail, while 4 on port 3 and 1 on port 4 do not.
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> last;  // (wire, class) -> last sequence
    std::set<uint32_t> seen;
    for (const Carried &carried : CarriedSince(mark)) {
        auto it = expected.find(carried.sequence);
        if (it == expected.end()) {
            ADD_FAILURE() << "port " << carried.port << " carried frame " << carried.sequence
                          << " of class " << int(carried.mac_class) << " that was not handed over";
            continue;
        }
        EXPECT_EQ(it->second, carried.mac_class) << "frame " << carried.sequence << " altered";
        EXPECT_TRUE(seen.insert(carried.sequence).second)
            << "frame " << carried.sequence << " carried twice";
        auto key = std::make_pair(carried.port, carried.mac_class);
        if (last.count(key)) {
            EXPECT_LT(last[key], carried.sequence)
                << "class " << int(carried.mac_class) << " out of order on port " << carried.port;
        }
        last[key] = carried.sequence;
        wires[carried.mac_class].insert(carried.port);
    }
    // The loop above sees only frames that arrived; this one finds those that were lost.
    for (const auto &[sequence, mac_class] : expected) {
        EXPECT_TRUE(seen.count(sequence))
            << "frame " << sequence << " of class " << int(mac_class) << " never left";
    }
    return wires;
}

// Each class returns 64 frames after its first, so the second round shows whether it keeps the
// wire it was given in the first.
std::vector<uint8_t> StaticRoadTest::SixtyFourClassesTwice()
{
    std::vector<uint8_t> classes;
    for (int round = 0; round < 2; ++round) {
        for (int c = 0; c < 64; ++c) classes.push_back(static_cast<uint8_t>(c));
    }
    return classes;
}

std::vector<uint8_t> StaticRoadTest::Repeat(uint8_t mac_class, size_t count)
{
    return std::vector<uint8_t>(count, mac_class);
}

}  // namespace e2estatic
