// SPDX-License-Identifier: Apache-2.0
// marker_fixture.h - the hand-built aggregation of aggr_fixture.h with what
// the link, marker and rebalancing tests add: the global lock, the engine
// hooks with an event recorder in place of the engine, LACP ports, marker
// frames as a partner sends them, and a teardown that stops the markers and
// the reshuffle timer and takes back every frame buffer before the leak check.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "aggr_fixture.h"
#include "tarn_internal.h"
#include "zan.h"

namespace datapathtest {

struct PostedEvent {
    uint16_t port;
    int event;
    bool operator==(const PostedEvent &) const = default;
};

class DatapathTest : public aggrtest::AggregationTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The port runs LACP: LacpMode 3 on its adapter, LacpEnabled on its record.
    void MakeLacp(uint16_t port);

    // SendMarker as its callers make it, with the port's PortLock held.
    USHORT SendMarkerLocked(uint16_t port, USHORT mac_class);

    // Arms the aggregator's reshuffle timer as the configuration engine does.
    void ArmReshuffle();

    // Events posted since SetUp, in delivery order (queued work runs first).
    std::vector<PostedEvent> Events();

    // Every frame buffer still lent to an adapter comes back.
    void CompleteAllFrames();

    // Frames adapter `port` put on its wire through SendFrame.
    std::vector<std::vector<uint8_t>> SentFrames(uint16_t port);
};

// A 124-byte marker (tlv 1) or marker response (tlv 2) as a partner sends it.
std::vector<uint8_t> MarkerFrame(uint8_t tlv, uint16_t requester_port,
                                 const std::array<uint8_t, 6> &requester_system,
                                 uint32_t transaction_id);

// A received-frame descriptor lending `frame` to the driver.
RX_DESCRIPTOR Descriptor(std::vector<uint8_t> &frame);

}  // namespace datapathtest
