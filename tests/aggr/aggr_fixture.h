// SPDX-License-Identifier: Apache-2.0
// aggr_fixture.h - an aggregation built by hand, as the configuration
// engine would leave it, over adapters of the in-memory stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lacp.h"
#include "sim_adapter.h"
#include "sim_packet_array.h"
#include "testkit.h"

namespace aggrtest {

// One MemberPorts slot; port 0 leaves the slot free.
struct Member {
    uint16_t port = 0;
    bool link_up = true;
    bool distributing = true;
    ULONG counter = 0;  // the adapter's TxLoadCounter
    ULONG base = 0;     // the port's LoadBase
};

// The status word's value before a call; AggrSendPackets must leave it or write -1.
inline constexpr ULONG kStatusUntouched = 0x5A5A5A5A;
inline constexpr ULONG kStatusFailed = 0xFFFFFFFF;

struct SendOutcome {
    USHORT returned = 0;
    ULONG status = kStatusUntouched;
};

class AggregationTest : public testkit::VirtualKernelTest {
protected:
    void TearDown() override;

    // The master port's aggregator with the given slots; every listed port
    // gets an adapter (link as given), a zero-filled port record and its
    // table entries.  The master must be one of the listed ports.  The map
    // starts all unassigned.
    PlacpAggr Build(uint16_t master, const std::vector<Member> &slots);

    // An adapter that registered but was never configured: no port record.
    adaptersim::SimAdapter &AddUnconfigured(uint16_t port);

    SendOutcome Send(uint16_t caller, adaptersim::PacketArray &packets, UCHAR flag = 0);
    SendOutcome Send(adaptersim::SimAdapter &caller, adaptersim::PacketArray &packets, UCHAR flag = 0);

    adaptersim::SimAdapter &Adapter(uint16_t port);
    PlacpPort PortRecord(uint16_t port) { return LACPPortp[port]; }

    adaptersim::SimNetwork net_;
    PlacpAggr aggr_ = nullptr;
    std::vector<uint16_t> ports_;
};

}  // namespace aggrtest
