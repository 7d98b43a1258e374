#include "engine_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "configfile_format.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"

namespace enginetest {

namespace fs = std::filesystem;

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

PORT_CONFIG WithMode(PORT_CONFIG record, UCHAR lacp, UCHAR aggregation)
{
    record.lacpEnabled = lacp;
    record.aggregationEnabled = aggregation;
    return record;
}

std::string Mac(const UCHAR *address)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

std::string Mac(const adaptersim::MacAddress &address)
{
    return Mac(address.data());
}

EngineTest::EngineTest()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() /
            ("tarn-engine-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "system32" / "drivers");
    boot_.system_root = root_.string();
}

EngineTest::~EngineTest()
{
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void EngineTest::SetUp()
{
    VirtualKernelTest::SetUp();
    // A file without port lines, so that registering succeeds and applies
    // nothing unless a test writes lines.
    WriteConfig({});
    ZANStartHooks();
}

void EngineTest::TearDown()
{
    ZANStopHooks();
    VirtualKernelTest::TearDown();
}

void EngineTest::WriteConfig(const std::vector<PORT_CONFIG> &records) const
{
    fs::path path = root_ / "system32" / "drivers" / "tarnconfig.dat";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text = tarn::FormatConfigFile(records);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void EngineTest::RemoveConfig() const
{
    fs::remove(root_ / "system32" / "drivers" / "tarnconfig.dat");
}

adaptersim::SimAdapter &EngineTest::Add(uint16_t port, bool link_up)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port, link_up);
    added_.push_back(&adapter);
    return adapter;
}

adaptersim::SimAdapter &EngineTest::Registered(uint16_t port, bool link_up)
{
    adaptersim::SimAdapter &adapter = Add(port, link_up);
    NTSTATUS status = adapter.Register();
    EXPECT_EQ(status, STATUS_SUCCESS) << "registering port " << port;
    return adapter;
}

adaptersim::SimAdapter &EngineTest::Adapter(uint16_t port)
{
    adaptersim::SimAdapter *adapter = net_.FindPort(port);
    if (adapter == nullptr) throw std::logic_error("no adapter for port " + std::to_string(port));
    return *adapter;
}

void EngineTest::MakeStatic(uint16_t master, const std::vector<uint16_t> &members)
{
    ASSERT_EQ(Apply(StaticMaster(master)), 0);
    ASSERT_NE(LACPPortp[master], nullptr);
    for (uint16_t member : members) {
        ASSERT_EQ(Apply(StaticMember(member, master)), 0);
        ASSERT_NE(LACPPortp[member], nullptr) << "member " << member;
    }
}

PlacpAggr EngineTest::AggrOf(uint16_t port)
{
    return LACPPortp[port] != nullptr ? LACPPortp[port]->pAggr : nullptr;
}

std::vector<USHORT> EngineTest::Members(PlacpAggr aggr)
{
    return std::vector<USHORT>(aggr->MemberPorts, aggr->MemberPorts + MAX_AGGR_PORTS);
}

std::vector<PlacpAggr> EngineTest::AggregatorTable()
{
    std::vector<PlacpAggr> out;
    for (PlacpAggr aggr : LACPAggrp) {
        if (aggr == nullptr) break;
        out.push_back(aggr);
    }
    return out;
}

std::vector<PORT_CONFIG> EngineTest::DeferredRecords()
{
    std::vector<PORT_CONFIG> out;
    for (PPORT_CONFIG record : DeferPortInfoList) {
        if (record != nullptr) out.push_back(*record);
    }
    return out;
}

void EngineTest::ExpectCleanAfterUnregisteringAll()
{
    for (adaptersim::SimAdapter *adapter : added_) {
        uint16_t port = adapter->PortNumber();
        if (port < MAX_PORTS && AdapterArray[port] == adapter->get()) adapter->Unregister();
    }
    for (adaptersim::SimAdapter *adapter : added_) adapter->CompletePendingFrames();
    ntsim::RunUntilIdle();

    EXPECT_EQ(AdapterCount, 0u);
    for (ULONG i = 0; i < MAX_PORTS; i++) {
        EXPECT_EQ(AdapterArray[i], nullptr) << "AdapterArray[" << i << "]";
        EXPECT_EQ(LACPPortp[i], nullptr) << "LACPPortp[" << i << "]";
        EXPECT_EQ(LACPAggrp[i], nullptr) << "LACPAggrp[" << i << "]";
    }
    ntsim::PoolStats stats = ntsim::Stats();
    uint64_t unload_blocks = (GlobalLock != nullptr ? 1 : 0) + DeferredCount();
    EXPECT_EQ(stats.outstanding, unload_blocks) << ntsim::UnloadReport();
    EXPECT_EQ(stats.contiguous_outstanding, 0u);
    EXPECT_EQ(stats.timers_queued, 0u);
}

}  // namespace enginetest
