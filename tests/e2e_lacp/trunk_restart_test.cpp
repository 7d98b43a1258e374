// SPDX-License-Identifier: Apache-2.0
// An LACP trunk survives a restart: the group converted at run time is read
// back over the control device and written to tarnconfig.dat by the
// applet's writer; after the driver restarts, its ports register in every
// order and form one aggregation again, which the partner bundles and which
// spreads the traffic over all three links.  A member that unregisters
// leaves alone and joins again when it comes back.  A control request that
// puts a port into another port's LACP aggregation joins it.
#include <algorithm>
#include <numeric>

#include "aggregator_ownership.h"
#include "configfile_format.h"
#include "control_requests.h"
#include "lacp_road_fixture.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace e2elacp {
namespace {

std::string Problems()
{
    std::string text;
    for (const std::string &line : testkit::AggregatorOwnershipProblems()) text += "\n  " + line;
    return text;
}

std::vector<uint8_t> AllClasses()
{
    std::vector<uint8_t> classes(64);
    std::iota(classes.begin(), classes.end(), uint8_t{0});
    return classes;
}

class TrunkRestart : public LacpRoadTest {
protected:
    // The machine stops and starts again: every port unregistered, the
    // driver unloaded (its leak check) and loaded afresh.
    void RestartDriver()
    {
        UnregisterAllAndUnload();
        ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
        device_ = ntsim::OpenDevice(testkit::kControlDeviceName);
        ASSERT_GT(device_, 0);
        unloaded_ = false;
    }

    void ExpectOneTrunk(const std::vector<uint16_t> &ports)
    {
        EXPECT_EQ(Problems(), "");
        for (uint16_t port : ports) EXPECT_EQ(testkit::AggrOf(port), testkit::AggrOf(ports[0])) << port;
        EXPECT_NE(RunUntil([&] { return AllDistributing(ports); }, 70 * kSecond), 0u);
        EXPECT_TRUE(PartnerSeesDistributing(ports));
        for (uint16_t port : ports) {
            EXPECT_NE(partner_->Link(port).aggregator, 0) << port;
            EXPECT_EQ(partner_->Link(port).aggregator, partner_->Link(ports[0]).aggregator)
                << "the partner bundles port " << port << " apart";
        }
        std::vector<size_t> before = DataFramesPerWire(ports);
        EXPECT_EQ(SendClasses(ports[0], AllClasses()), 64);
        std::vector<size_t> after = DataFramesPerWire(ports);
        for (size_t i = 0; i < ports.size(); ++i) EXPECT_GT(after[i] - before[i], 0u) << "port " << ports[i];
    }
};

class TrunkRestartOrder : public TrunkRestart, public ::testing::WithParamInterface<std::vector<uint16_t>> {};

TEST_P(TrunkRestartOrder, TheFileRebuildsOneAggregation)
{
    LacpOptions options;
    options.key = 7;
    StartLacpAggregation(options);
    std::vector<PORT_CONFIG> records = ReadAllPorts();
    std::string text = tarn::FormatConfigFile(records);
    for (uint16_t port : kPorts) {
        // Every line names the aggregation the same way.
        char line[32];
        std::snprintf(line, sizeof line, "%.3d:003:007:1:1:", port);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    for (const PORT_CONFIG &record : records) EXPECT_EQ(record.AggregatorIdentifier, 3) << record.portnumber;
    WriteConfig(records);

    RestartDriver();
    RegisterPorts(GetParam());
    for (uint16_t port : kPorts) EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;
    EXPECT_EQ(AggregatorTable().size(), 1u);
    // They answer to the master's address, as the group did before.
    for (uint16_t port : kPorts) EXPECT_EQ(Port(port).station_address, adaptersim::AddressForPort(3)) << port;
    ExpectOneTrunk(kPorts);
}

INSTANTIATE_TEST_SUITE_P(Orders, TrunkRestartOrder,
                         ::testing::Values(std::vector<uint16_t>{3, 4, 5}, std::vector<uint16_t>{3, 5, 4},
                                           std::vector<uint16_t>{4, 3, 5}, std::vector<uint16_t>{4, 5, 3},
                                           std::vector<uint16_t>{5, 3, 4}, std::vector<uint16_t>{5, 4, 3}),
                         [](const auto &info) {
                             std::string name;
                             for (uint16_t port : info.param) name += std::to_string(port);
                             return "Ports" + name;
                         });

TEST_F(TrunkRestart, AMemberThatUnregistersLeavesAloneAndComesBack)
{
    LacpOptions options;
    options.key = 7;
    StartLacpAggregation(options);
    WriteConfig(ReadAllPorts());
    PlacpAggr aggr = testkit::AggrOf(3);
    Port(4).Unregister();
    EXPECT_EQ(Problems(), "");
    for (uint16_t port : {3, 5}) {
        EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;
        EXPECT_EQ(testkit::AggrOf(port), aggr) << port;
    }
    EXPECT_TRUE(AllDistributing({3, 5}));
    RunSeconds(5);
    EXPECT_TRUE(AllDistributing({3, 5}));
    ASSERT_EQ(Port(4).Register(), STATUS_SUCCESS);
    EXPECT_EQ(testkit::AggrOf(4), aggr);
    ExpectOneTrunk(kPorts);
}

TEST_F(TrunkRestart, TheMasterThatUnregistersLeavesAloneAndComesBack)
{
    LacpOptions options;
    options.key = 7;
    StartLacpAggregation(options);
    WriteConfig(ReadAllPorts());
    PlacpAggr aggr = testkit::AggrOf(4);
    Port(3).Unregister();
    EXPECT_EQ(Problems(), "");
    for (uint16_t port : {4, 5}) EXPECT_EQ(testkit::AggrOf(port), aggr) << port;
    EXPECT_TRUE(AllDistributing({4, 5}));
    ASSERT_EQ(Port(3).Register(), STATUS_SUCCESS);
    EXPECT_EQ(testkit::AggrOf(3), aggr);
    ExpectOneTrunk(kPorts);
}

TEST_F(TrunkRestart, ARequestIntoAnotherPortsAggregationJoinsIt)
{
    RegisterPorts({3, 4});
    SetPort(LacpRecord(3, true));
    PORT_CONFIG joining = LacpRecord(4, true);
    joining.AggregatorPort = 0;  // tarnctl set 4 --mode lacp --aggregator 3
    joining.AggregatorIdentifier = 3;
    SetPort(joining);
    EXPECT_EQ(AggregatorTable().size(), 1u);
    EXPECT_EQ(Port(4).station_address, adaptersim::AddressForPort(3));
    ExpectOneTrunk({3, 4});
    for (const PORT_CONFIG &record : ReadAllPorts()) EXPECT_EQ(record.AggregatorIdentifier, 3) << record.portnumber;
}

}  // namespace
}  // namespace e2elacp
