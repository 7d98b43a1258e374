#include "lacp_road_fixture.h"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "configfile_format.h"
#include "control.h"
#include "sim_packet_array.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2elacp {

namespace fs = std::filesystem;

const std::vector<uint16_t> LacpRoadTest::kPorts = {3, 4, 5};

PORT_CONFIG Unconfigured(USHORT port)
{
    PORT_CONFIG r;
    std::memset(&r, 0, sizeof r);
    r.portnumber = port;
    return r;
}

PORT_CONFIG StaticMaster(USHORT port)
{
    PORT_CONFIG r = Unconfigured(port);
    r.aggregationEnabled = 1;
    r.AggregatorPort = 1;
    r.AggregatorIdentifier = port;
    return r;
}

PORT_CONFIG StaticMember(USHORT port, USHORT master)
{
    PORT_CONFIG r = Unconfigured(port);
    r.aggregationEnabled = 1;
    r.AggregatorIdentifier = master;
    return r;
}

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

size_t CountInDebugText(const std::string &text)
{
    std::string all = ntsim::DebugText();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

LacpRoadTest::LacpRoadTest()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / ("tarn-e2e-lacp-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "system32" / "drivers");
    boot_.system_root = root_.string();
}

LacpRoadTest::~LacpRoadTest()
{
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void LacpRoadTest::SetUp()
{
    VirtualKernelTest::SetUp();
    WriteConfig({});
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    device_ = ntsim::OpenDevice("\\\\.\\tarn");
    ASSERT_GT(device_, 0);
    partner_ = std::make_unique<adaptersim::SimPartner>(partner_config_);
}

void LacpRoadTest::TearDown()
{
    if (!unloaded_ && !HasFatalFailure()) UnregisterAllAndUnload();
    partner_.reset();
    VirtualKernelTest::TearDown();
}

void LacpRoadTest::WriteConfig(const std::vector<PORT_CONFIG> &records) const
{
    std::string error;
    fs::path path = root_ / "system32" / "drivers" / "tarnconfig.dat";
    if (!tarn::WriteConfigFile(path.string(), records, &error)) throw std::runtime_error(error);
}

adaptersim::SimAdapter &LacpRoadTest::AddPort(uint16_t port)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port);
    adapter.complete_frames_at_once = true;
    added_.push_back(&adapter);
    partner_->Connect(adapter, static_cast<uint16_t>(added_.size()));
    return adapter;
}

adaptersim::SimAdapter &LacpRoadTest::Port(uint16_t port)
{
    adaptersim::SimAdapter *adapter = net_.FindPort(port);
    if (adapter == nullptr) throw std::logic_error("no adapter for port " + std::to_string(port));
    return *adapter;
}

void LacpRoadTest::RegisterPorts(const std::vector<uint16_t> &ports)
{
    for (uint16_t port : ports) {
        adaptersim::SimAdapter *adapter = net_.FindPort(port);
        if (adapter == nullptr) adapter = &AddPort(port);
        EXPECT_EQ(adapter->Register(), STATUS_SUCCESS) << "registering port " << port;
    }
}

void LacpRoadTest::StartStaticAggregation()
{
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
    for (uint16_t port : kPorts) SetPort(LacpRecord(port, false, options));
    RunSeconds(61);
    ASSERT_TRUE(AllDistributing(kPorts));
}

void LacpRoadTest::SetPort(const PORT_CONFIG &record)
{
    std::vector<uint8_t> input(sizeof record);
    std::memcpy(input.data(), &record, sizeof record);
    ntsim::DeviceRequestResult result = ntsim::DeviceIoControl(device_, IOCTL_SET_PORT, input, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
}

std::vector<PORT_CONFIG> LacpRoadTest::ReadAllPorts()
{
    ntsim::DeviceRequestResult result =
        ntsim::DeviceIoControl(device_, IOCTL_READ_ALL_PORTS, {}, MAX_PORTS * PORT_CONFIG_SIZE);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<PORT_CONFIG> records(result.information / PORT_CONFIG_SIZE);
    std::memcpy(records.data(), result.output.data(), records.size() * PORT_CONFIG_SIZE);
    return records;
}

uint64_t LacpRoadTest::RunUntil(const std::function<bool()> &condition, uint64_t limit, uint64_t step)
{
    uint64_t until = ntsim::Now() + limit;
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

std::vector<PlacpAggr> LacpRoadTest::AggregatorTable()
{
    std::vector<PlacpAggr> out;
    for (PlacpAggr aggr : LACPAggrp) {
        if (aggr == nullptr) break;
        out.push_back(aggr);
    }
    return out;
}

USHORT LacpRoadTest::SendClasses(uint16_t port, const std::vector<uint8_t> &classes)
{
    adaptersim::PacketArray packets = adaptersim::PacketArray::WithClasses(classes);
    ULONG status = 0;
    USHORT accepted = AggrSendPackets(Port(port).get(), packets.get(), 0, &status);
    ntsim::RunUntilIdle();
    return accepted;
}

std::vector<size_t> LacpRoadTest::DataFramesPerWire(const std::vector<uint16_t> &ports) const
{
    std::vector<size_t> counts;
    for (uint16_t port : ports) {
        size_t n = 0;
        for (const adaptersim::WireFrame &frame : const_cast<LacpRoadTest *>(this)->Port(port).wire.Frames()) {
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
        if (AdapterArray[port] == adapter->get()) adapter->Unregister();
    }
    ntsim::RunUntilIdle();
    if (device_ > 0) ntsim::CloseDevice(device_);
    device_ = -1;
    ntsim::UnloadDriver();  // the leak check: a verifier stop on anything left
    unloaded_ = true;
}

}  // namespace e2elacp
