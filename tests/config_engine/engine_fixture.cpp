// SPDX-License-Identifier: Apache-2.0
#include "engine_fixture.h"

#include <cstdio>

#include "sim_ports.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"

namespace enginetest {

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
    // Done in the constructor because the base SetUp boots with these options; root_ is a member
    // and already exists when this body runs.
    boot_.system_root = root_.string();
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
    return testkit::AdapterFor(net_, port);
}

void EngineTest::MakeStatic(uint16_t master, const std::vector<uint16_t> &members)
{
    // The master goes first, since a member whose master is not configured yet cannot join. A
    // failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(Apply(StaticMaster(master)), 0);
    ASSERT_NE(LACPPortp[master], nullptr);
    for (uint16_t member : members) {
        ASSERT_EQ(Apply(StaticMember(member, master)), 0);
        ASSERT_NE(LACPPortp[member], nullptr) << "member " << member;
    }
}

std::vector<USHORT> EngineTest::Members(PlacpAggr aggr)
{
    // Copies every slot, including zeros, so that a test sees the gap a departed member leaves.
    return std::vector<USHORT>(aggr->MemberPorts, aggr->MemberPorts + MAX_AGGR_PORTS);
}

void EngineTest::ExpectCleanAfterUnregisteringAll()
{
    for (adaptersim::SimAdapter *adapter : added_) {
        uint16_t port = adapter->PortNumber();
        // Skips adapters that were refused or have already left: the slot must hold this very
        // adapter, not just one with the same number.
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
    // One block for GlobalLock if it exists and one per deferred record, so the lock with two
    // deferred ports gives 3.
    uint64_t unload_blocks = (GlobalLock != nullptr ? 1 : 0) + DeferredCount();
    EXPECT_EQ(stats.outstanding, unload_blocks) << ntsim::UnloadReport();
    EXPECT_EQ(stats.contiguous_outstanding, 0u);
    EXPECT_EQ(stats.timers_queued, 0u);
}

}  // namespace enginetest
