// SPDX-License-Identifier: Apache-2.0
#include "aggr_fixture.h"

#include "tarn_exports.h"
#include "zan.h"

namespace aggrtest {

// Builds and takes down the aggregation that the driver's global tables point to, so that driver
// functions can be called without running its configuration. Build fills LACPAggrp[0],
// AdapterArray and LACPPortp and notes each port in ports_, which TearDown later uses to find the
// records it must free. Send passes a packet array to AggrSendPackets and captures both the return
// value and the status word. TearDown ends with the leak report, so everything allocated here has
// to be freed before that.
PlacpAggr AggregationTest::Build(uint16_t master, const std::vector<Member> &slots)
{
    aggr_ = static_cast<PlacpAggr>(ZANMalloc(sizeof(lacpAggr), ZAN_MALLOC_ZERO));
    ZANInitializeLock(&aggr_->AggrLock, 0);
    aggr_->AggregatorIdentifier = master;
    for (USHORT &entry : aggr_->MacClassMap) entry = MAC_CLASS_UNASSIGNED;
    LACPAggrp[0] = aggr_;

    for (size_t slot = 0; slot < slots.size(); ++slot) {
        const Member &member = slots[slot];
        // The slot index still advances, so a free slot stays as a hole: ports 1, 0, 4, 5 leave
        // MemberPorts as 1, 0, 4, 5 with a MemberCount of 3.
        if (member.port == 0) continue;
        aggr_->MemberPorts[slot] = member.port;
        ++aggr_->MemberCount;

        adaptersim::SimAdapter &adapter = net_.AddAdapter(member.port, member.link_up);
        adapter.record.PortNumber = member.port;
        adapter.record.LacpMode = 1;
        adapter.record.TxLoadCounter = member.counter;
        AdapterArray[member.port] = &adapter.record;
        ++AdapterCount;

        auto *port = static_cast<PlacpPort>(ZANMalloc(sizeof(lacpPort), ZAN_MALLOC_ZERO));
        ZANInitializeLock(&port->PortLock, 0);
        port->ActorPortNumber = member.port;
        port->ActorPortPriority = member.port;
        port->AggregatorPort = member.port == master ? 1 : 0;
        port->PortEnabled = member.link_up ? 1 : 0;
        port->ActorOperState = member.distributing ? (STATE_COLLECTING | STATE_DISTRIBUTING) : 0;
        port->LoadBase = member.base;
        port->pAggr = aggr_;
        LACPPortp[member.port] = port;
        ports_.push_back(member.port);
    }
    // Done in a second pass because the master may be listed after other members, and its
    // AdapterArray entry is set only when its own slot is reached.
    for (uint16_t port : ports_) AdapterArray[port]->pAggregatorAdapter = AdapterArray[master];
    return aggr_;
}

adaptersim::SimAdapter &AggregationTest::AddUnconfigured(uint16_t port)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port);
    adapter.record.PortNumber = port;
    // The adapter is its own aggregator, since it belongs to no aggregation. It is not added to
    // ports_, as it has no port record to free.
    adapter.record.pAggregatorAdapter = &adapter.record;
    AdapterArray[port] = &adapter.record;
    ++AdapterCount;
    return adapter;
}

adaptersim::SimAdapter &AggregationTest::Adapter(uint16_t port)
{
    adaptersim::SimAdapter *adapter = net_.FindPort(port);
    EXPECT_NE(adapter, nullptr) << "no adapter for port " << port;
    return *adapter;
}

SendOutcome AggregationTest::Send(adaptersim::SimAdapter &caller, adaptersim::PacketArray &packets,
                                  UCHAR flag)
{
    SendOutcome outcome;
    outcome.returned = AggrSendPackets(caller.get(), packets.get(), flag, &outcome.status);
    return outcome;
}

SendOutcome AggregationTest::Send(uint16_t caller, adaptersim::PacketArray &packets, UCHAR flag)
{
    return Send(Adapter(caller), packets, flag);
}

void AggregationTest::TearDown()
{
    for (uint16_t port : ports_) {
        PlacpPort record = LACPPortp[port];
        LACPPortp[port] = nullptr;
        ZANUnInitializeLock(record->PortLock, 0);
        ZANFree(record, sizeof(lacpPort), 0);
    }
    // Clears the whole array rather than the entries in ports_, because AddUnconfigured also
    // registers adapters there.
    for (PADAPTER &slot : AdapterArray) slot = nullptr;
    AdapterCount = 0;
    if (aggr_ != nullptr) {
        LACPAggrp[0] = nullptr;
        ZANUnInitializeLock(aggr_->AggrLock, 0);
        ZANFree(aggr_, sizeof(lacpAggr), 0);
    }
    // Must follow the frees above, or the fixture's own records would be reported as left behind.
    EXPECT_EQ(ntsim::UnloadReport(), "");
    testkit::VirtualKernelTest::TearDown();
}

}  // namespace aggrtest
