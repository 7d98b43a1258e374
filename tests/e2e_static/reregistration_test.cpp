// SPDX-License-Identifier: Apache-2.0
// The next start: ports 3, 4 and 5 of an aggregation built at run time stop
// in some order and start again in some order, and their lines of
// tarnconfig.dat rebuild the aggregation.  Members that register before
// port 3 wait in the deferred list; members that port 3 leaves behind when
// it stops first get their own address back and wait there too.
#include <algorithm>
#include <sstream>
#include <tuple>

#include "static_road_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2estatic {
namespace {

using Order = std::vector<uint16_t>;

std::vector<Order> AllOrders()
{
    Order order = {3, 4, 5};
    std::vector<Order> all;
    do {
        all.push_back(order);
    } while (std::next_permutation(order.begin(), order.end()));
    return all;
}

std::string OrderName(const Order &order)
{
    std::string name;
    for (uint16_t port : order) name += std::to_string(port);
    return name;
}

std::set<uint16_t> DeferredPorts()
{
    std::set<uint16_t> ports;
    for (const PORT_CONFIG &record : StaticRoadTest::DeferredRecords()) {
        EXPECT_TRUE(ports.insert(record.portnumber).second)
            << "port " << record.portnumber << " deferred twice";
    }
    return ports;
}

std::string LinkUpLine(uint16_t port)
{
    return "LacpAdapterStatusCheck : Link is up, Port 0x" + std::to_string(port) + "\n";
}

class ReregistrationTest : public StaticRoadTest,
                           public ::testing::WithParamInterface<std::tuple<Order, Order>> {};

TEST_P(ReregistrationTest, FileRebuildsTheAggregation)
{
    const auto &[stop_order, start_order] = GetParam();

    for (uint16_t port : kPorts) RegisterPort(port);
    BuildAggregationByControlDevice();
    ExpectAggregation({3, 4, 5});
    OpenControl();
    WriteConfig(ReadAllPorts());
    CloseControl();

    // Stop.
    std::set<uint16_t> running = {3, 4, 5};
    bool master_running = true;
    for (uint16_t port : stop_order) {
        SCOPED_TRACE("unregistering port " + std::to_string(port));
        UnregisterPort(port);
        running.erase(port);
        if (port == kMaster) {
            master_running = false;
            // The members still running are back on their own and wait for
            // port 3 in the deferred list.
            EXPECT_EQ(DeferredPorts(), running);
            for (const PORT_CONFIG &record : DeferredRecords()) {
                EXPECT_EQ(record.lacpEnabled, 0);
                EXPECT_EQ(record.aggregationEnabled, 1);
                EXPECT_EQ(record.AggregatorPort, 0);
                EXPECT_EQ(record.AggregatorIdentifier, kMaster);
            }
            for (uint16_t member : running) ExpectOnItsOwn(member);
            EXPECT_EQ(LACPAggrp[0], nullptr);
        } else if (master_running) {
            ExpectAggregation(running);
        }
    }
    ASSERT_EQ(AdapterCount, 0u);
    for (ULONG i = 0; i < MAX_PORTS; ++i) {
        ASSERT_EQ(LACPPortp[i], nullptr) << i;
        ASSERT_EQ(LACPAggrp[i], nullptr) << i;
    }

    // Start again.
    std::set<uint16_t> started;
    bool master_started = false;
    for (uint16_t port : start_order) {
        SCOPED_TRACE("registering port " + std::to_string(port));
        const std::string entering = "Entering ZANLacpStart: port " + std::to_string(port) + "\n";
        const std::string exiting = "Exiting ZANLacpStart: port " + std::to_string(port) + "\n";
        // Members that join while the port registers, in the order they do.
        std::string joined = LinkUpLine(port);
        if (port == kMaster) {
            for (const PORT_CONFIG &record : DeferredRecords()) {
                if (IsRegistered(record.portnumber)) joined += LinkUpLine(record.portnumber);
            }
        }
        ntsim::ClearDebug();
        RegisterPort(port);
        started.insert(port);
        if (port == kMaster) {
            master_started = true;
            EXPECT_EQ(ntsim::DebugText(), entering + joined + exiting);
            // Every deferred record of the aggregation is applied and dropped,
            // also those of members that are not running yet.
            EXPECT_TRUE(DeferredRecords().empty());
            ExpectAggregation(started);
        } else if (!master_started) {
            EXPECT_EQ(ntsim::DebugText(),
                      entering + "LacpConfig: Aggregator structure not allocated" + exiting);
            EXPECT_TRUE(DeferredPorts().count(port)) << "an early member waits in the list";
            EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_NONE);
            EXPECT_EQ(LACPPortp[port], nullptr);
        } else {
            EXPECT_EQ(ntsim::DebugText(), entering + joined + exiting);
            EXPECT_TRUE(DeferredRecords().empty());
            ExpectAggregation(started);
        }
    }
    ExpectAggregation({3, 4, 5});
    EXPECT_TRUE(DeferredRecords().empty());

    // And it carries traffic over all three wires again.
    const Mark mark = MarkNow();
    SendAll(SixtyFourClassesTwice());
    std::map<uint8_t, std::set<uint16_t>> wires = ExpectDeliveredInOrder(mark);
    ASSERT_EQ(wires.size(), 64u);
    std::set<uint16_t> used;
    for (const auto &[mac_class, ports] : wires) {
        EXPECT_EQ(ports.size(), 1u) << "class " << int(mac_class) << " on one wire";
        used.insert(ports.begin(), ports.end());
    }
    EXPECT_EQ(used, (std::set<uint16_t>{3, 4, 5}));

    // One rebalancing runs, the new aggregator's: nothing of the old one
    // is left armed.
    ntsim::ClearDebug();
    ntsim::AdvanceSeconds(15);
    EXPECT_EQ(CountInDebugText("Load on Port"), 3u);
    for (uint16_t port : kPorts) {
        EXPECT_EQ(CountInDebugText("Load on Port 0x" + std::to_string(port) + " = "), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, ReregistrationTest,
                         ::testing::Combine(::testing::ValuesIn(AllOrders()),
                                            ::testing::ValuesIn(AllOrders())),
                         [](const auto &info) {
                             return "Stop" + OrderName(std::get<0>(info.param)) + "Start" +
                                    OrderName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace e2estatic
