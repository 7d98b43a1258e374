// SPDX-License-Identifier: Apache-2.0
// engine_fixture.h - what the configuration-engine tests share: a kernel
// booted on the virtual clock with a system root of its own (holding
// tarnconfig.dat), the service layer's hook contexts running, adapters of
// the in-memory stand-in, record builders, and the end-of-scenario check that
// unregistering every port leaves only what driver unload frees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lacp.h"
#include "portconfig.h"
#include "driver_tables.h"
#include "port_records.h"
#include "sim_adapter.h"
#include "system_root.h"
#include "tarn_internal.h"
#include "testkit.h"

namespace enginetest {

// Records as the applet and the file produce them.
using testkit::StaticMaster;
using testkit::StaticMember;
using testkit::Unconfigured;
PORT_CONFIG WithMode(PORT_CONFIG record, UCHAR lacp, UCHAR aggregation);

// "02-54-41-52-4E-00" style.
std::string Mac(const UCHAR *address);
std::string Mac(const adaptersim::MacAddress &address);

class EngineTest : public testkit::VirtualKernelTest {
protected:
    EngineTest();
    void SetUp() override;
    void TearDown() override;

    // tarnconfig.dat with the header, one line per record, the trailer.
    void WriteConfig(const std::vector<PORT_CONFIG> &records) const { root_.WriteConfig(records); }
    void RemoveConfig() const { root_.RemoveConfig(); }

    // A stand-in adapter for the port (address 02-54-41-52-4E-(port-1)).
    adaptersim::SimAdapter &Add(uint16_t port, bool link_up = true);
    // Added and registered; the registration must succeed.
    adaptersim::SimAdapter &Registered(uint16_t port, bool link_up = true);
    adaptersim::SimAdapter &Adapter(uint16_t port);

    USHORT Apply(PORT_CONFIG record) { return LacpConfig(&record); }
    // A static aggregation: the master, then each member joining it.
    void MakeStatic(uint16_t master, const std::vector<uint16_t> &members);

public:
    static PlacpAggr AggrOf(uint16_t port) { return testkit::AggrOf(port); }
    static std::vector<USHORT> Members(PlacpAggr aggr);
    static std::vector<PlacpAggr> AggregatorTable() { return testkit::AggregatorTable(); }
    static std::vector<PORT_CONFIG> DeferredRecords() { return testkit::DeferredRecords(); }
    static uint64_t DeferredCount() { return DeferredRecords().size(); }

protected:
    // Unregisters every registered adapter of the network, completes every
    // pending frame, and expects nothing left but GlobalLock's block and the
    // deferred records, which driver unload frees.
    void ExpectCleanAfterUnregisteringAll();

    testkit::TempSystemRoot root_{"engine"};
    adaptersim::SimNetwork net_;
    std::vector<adaptersim::SimAdapter *> added_;
};

}  // namespace enginetest
