// SPDX-License-Identifier: Apache-2.0
#include "lacp_road_fixture.h"

#include "control_requests.h"
#include "sim_packet_array.h"
#include "sim_ports.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2elacp {

// The order matters: port 3 is the master and registers first, which makes its address the system
// identity, and DataFramesPerWire returns its counts in the order of the list it is given.
const std::vector<uint16_t> LacpRoadTest::kPorts = {3, 4, 5};

// The port names itself as its aggregator. LacpRecord(3, true) sent to the master of a static
// group turns the whole group to LACP; with false the port runs LACP alone.
PORT_CONFIG LacpRecord(USHORT port, bool aggregation, LacpOptions options)
{
    PORT_CONFIG r = Unconfigured(port);
    r.lacpEnabled = 1;
    r.aggregationEnabled = aggregation ? 1 : 0;
    r.LACPActivity = options.active ? 1 : 0;
    r.LACPTimeout = options.short_timeout ? 1 : 0;
    r.AggregatorPort = 1;
    r.AggregatorIdentifier = port;
    r.Key = options.key;
    r.CompareKey = options.compare_key;
    return r;
}

LacpRoadTest::LacpRoadTest()
{
    boot_.system_root = root_.string();
}

void LacpRoadTest::SetUp()
{
    VirtualKernelTest::SetUp();
    WriteConfig({});
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    device_ = ntsim::OpenDevice(testkit::kControlDeviceName);
    ASSERT_GT(device_, 0);
    // The configuration is handed over here, after the derived fixtures' constructors have had
    // their chance to change it.
    partner_ = std::make_unique<adaptersim::SimPartner>(partner_config_);
}

void LacpRoadTest::TearDown()
{
    // Skipped when the test has unloaded the driver itself or has failed fatally, since the setup
    // may then be incomplete. The partner goes only afterwards, as the ports are wired to it until
    // they are unregistered.
    if (!unloaded_ && !HasFatalFailure()) UnregisterAllAndUnload();
    partner_.reset();
    VirtualKernelTest::TearDown();
}

adaptersim::SimAdapter &LacpRoadTest::AddPort(uint16_t port)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port);
    adapter.complete_frames_at_once = true;
    added_.push_back(&adapter);
    // The size is taken after the push, so partner ports count from 1: ports 3, 4 and 5 meet
    // partner ports 1, 2 and 3.
    partner_->Connect(adapter, static_cast<uint16_t>(added_.size()));
    return adapter;
}

adaptersim::SimAdapter &LacpRoadTest::Port(uint16_t port)
{
    return testkit::AdapterFor(net_, port);
}

void LacpRoadTest::RegisterPorts(const std::vector<uint16_t> &ports)
{
    for (uint16_t port : ports) {
        adaptersim::SimAdapter *adapter = net_.FindPort(port);
        // A port the test has already added is reused, so its wire and settings survive and it can
        // be registered again.
        if (adapter == nullptr) adapter = &AddPort(port);
        EXPECT_EQ(adapter->Register(), STATUS_SUCCESS) << "registering port " << port;
    }
}

void LacpRoadTest::StartStaticAggregation()
{
    // The file is written after the driver has loaded but before the ports register, and the modes
    // checked below come from it.
    WriteConfig({StaticMaster(3), StaticMember(4, 3), StaticMember(5, 3)});
    RegisterPorts(kPorts);
    for (uint16_t port : kPorts) ASSERT_EQ(Port(port).record.LacpMode, LACP_MODE_STATIC) << port;
}

void LacpRoadTest::StartLacpAggregation(LacpOptions options)
{
    StartStaticAggregation();
    SetPort(LacpRecord(kMaster, true, options));
    for (uint16_t port : kPorts) ASSERT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;
    RunSeconds(61);
    ASSERT_TRUE(AllDistributing(kPorts));
}

void LacpRoadTest::StartIndividualPorts(LacpOptions options)
{
    RegisterPorts(kPorts);
    // Unlike the group, where the master's record is enough, each port here needs a record of its
    // own.
    for (uint16_t port : kPorts) SetPort(LacpRecord(port, false, options));
    RunSeconds(61);
    ASSERT_TRUE(AllDistributing(kPorts));
}

void LacpRoadTest::SetPort(const PORT_CONFIG &record)
{
    testkit::SetPort(device_, record);
}

std::vector<PORT_CONFIG> LacpRoadTest::ReadAllPorts()
{
    return testkit::ReadAllPorts(device_);
}

uint64_t LacpRoadTest::RunUntil(const std::function<bool()> &condition, uint64_t limit, uint64_t step)
{
    uint64_t until = ntsim::Now() + limit;
    // The condition is tested before the limit, so one that already holds costs no time and one
    // that comes true on the last step still counts. A 10 s limit in 10 ms steps gives 1000 steps
    // and 1001 tests.
    while (!condition()) {
        if (ntsim::Now() >= until) return 0;
        Run(step);
    }
    return ntsim::Now();
}

void LacpRoadTest::SetLink(uint16_t port, bool up)
{
    partner_->SetLinkEnabled(port, up);
    Port(port).SetLink(up);
}

bool LacpRoadTest::PartnerSeesDistributing(const std::vector<uint16_t> &ports, uint64_t limit)
{
    return RunUntil(
               [&] {
                   for (uint16_t port : ports) {
                       if (!partner_->Link(port).UsDistributing()) return false;
                   }
                   return true;
               },
               limit) != 0;
}

UCHAR LacpRoadTest::MuxState(uint16_t port)
{
    // 0xFF stands for a missing port record, so AllDistributing treats such a port as not
    // distributing.
    return LACPPortp[port] != nullptr ? LACPPortp[port]->MuxState : 0xFF;
}

UCHAR LacpRoadTest::RxState(uint16_t port)
{
    return LACPPortp[port] != nullptr ? LACPPortp[port]->RxState : 0xFF;
}

bool LacpRoadTest::AllDistributing(const std::vector<uint16_t> &ports)
{
    for (uint16_t port : ports) {
        if (MuxState(port) != MUX_DISTRIBUTING) return false;
    }
    return true;
}

USHORT LacpRoadTest::SendClasses(uint16_t port, const std::vector<uint8_t> &classes)
{
    adaptersim::PacketArray packets = adaptersim::PacketArray::WithClasses(classes);
    ULONG status = 0;
    USHORT accepted = AggrSendPackets(Port(port).get(), packets.get(), 0, &status);
    // Queued work finishes while the packet array still exists; it is destroyed when this function
    // returns.
    ntsim::RunUntilIdle();
    return accepted;
}

std::vector<size_t> LacpRoadTest::DataFramesPerWire(const std::vector<uint16_t> &ports) const
{
    std::vector<size_t> counts;
    for (uint16_t port : ports) {
        size_t n = 0;
        for (const adaptersim::WireFrame &frame : const_cast<LacpRoadTest *>(this)->Port(port).wire.Frames()) {
            // Data goes out through SendPackets and LACPDUs through SendFrame, so this keeps
            // protocol frames out of the count.
            if (frame.via == adaptersim::CallKind::SendPackets) ++n;
        }
        counts.push_back(n);
    }
    return counts;
}

void LacpRoadTest::UnregisterAllAndUnload()
{
    for (adaptersim::SimAdapter *adapter : added_) {
        uint16_t port = adapter->PortNumber();
        // A port the test has already unregistered no longer has its adapter in the table and is
        // skipped.
        if (AdapterArray[port] == adapter->get()) adapter->Unregister();
    }
    ntsim::RunUntilIdle();
    if (device_ > 0) ntsim::CloseDevice(device_);
    device_ = -1;
    ntsim::UnloadDriver();  // the leak check: a verifier stop on anything left
    unloaded_ = true;
}

}  // namespace e2elacp
