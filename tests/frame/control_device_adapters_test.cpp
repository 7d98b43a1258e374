// SPDX-License-Identifier: Apache-2.0
// The control device over registered adapter ports of the in-memory
// stand-in: what the applet reads and changes while the system runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control.h"
#include "control_requests.h"
#include "port_records.h"
#include "sim_adapter.h"
#include "system_root.h"
#include "tarn_internal.h"
#include "testkit.h"

namespace {

using testkit::StaticMaster;
using testkit::StaticMember;
using testkit::Unconfigured;

class ControlDeviceAdaptersTest : public testkit::VirtualKernelTest {
protected:
    ControlDeviceAdaptersTest()
    {
        // A configuration file without port lines: ports register unconfigured.
        root_.WriteConfig({});
        boot_.system_root = root_.string();
    }

    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
        for (uint16_t port : {5, 3, 4}) {
            adaptersim::SimAdapter &adapter = net_.AddAdapter(port);
            ASSERT_EQ(adapter.Register(), STATUS_SUCCESS) << "port " << port;
            adapters_.push_back(&adapter);
        }
        handle_ = ntsim::OpenDevice(testkit::kControlDeviceName);
        ASSERT_GT(handle_, 0);
        ntsim::ClearDebug();
    }

    void TearDown() override
    {
        if (handle_ > 0) ntsim::CloseDevice(handle_);
        for (adaptersim::SimAdapter *adapter : adapters_) adapter->Unregister();
        for (adaptersim::SimAdapter *adapter : adapters_) adapter->CompletePendingFrames();
        ntsim::RunUntilIdle();
        // GlobalLock, created by the first registration, goes with the
        // driver; the unload's leak check stops on anything left.
        ASSERT_NE(GlobalLock, nullptr);
        ntsim::UnloadDriver();
        EXPECT_EQ(GlobalLock, nullptr);
        VirtualKernelTest::TearDown();
    }

    ULONG Count() { return testkit::PortCount(handle_); }
    std::vector<PORT_CONFIG> ReadAll(ULONG count) { return testkit::ReadAllPorts(handle_, count); }
    void SetPort(const PORT_CONFIG &record) { testkit::SetPort(handle_, record); }

    testkit::TempSystemRoot root_{"frame"};
    adaptersim::SimNetwork net_;
    std::vector<adaptersim::SimAdapter *> adapters_;
    long long handle_ = 0;
};

void ExpectRecord(const PORT_CONFIG &actual, const PORT_CONFIG &expected)
{
    EXPECT_EQ(actual.portnumber, expected.portnumber);
    EXPECT_EQ(actual.lacpEnabled, expected.lacpEnabled) << "port " << expected.portnumber;
    EXPECT_EQ(actual.aggregationEnabled, expected.aggregationEnabled) << "port " << expected.portnumber;
    EXPECT_EQ(actual.AggregatorPort, expected.AggregatorPort) << "port " << expected.portnumber;
    EXPECT_EQ(actual.AggregatorIdentifier, expected.AggregatorIdentifier) << "port " << expected.portnumber;
    EXPECT_EQ(actual.Key, expected.Key) << "port " << expected.portnumber;
}

TEST_F(ControlDeviceAdaptersTest, ReadsEveryPortAndConfiguresOneAtRunTime)
{
    ASSERT_EQ(Count(), 3u);
    auto before = ReadAll(3);
    ASSERT_EQ(before.size(), 3u);
    // In port order, whatever the order of registration; unconfigured ports
    // carry nothing but their number.
    for (size_t i = 0; i < 3; i++) {
        PORT_CONFIG expected = Unconfigured(static_cast<USHORT>(3 + i));
        EXPECT_EQ(std::memcmp(&before[i], &expected, sizeof expected), 0) << "record " << i;
    }

    SetPort(StaticMaster(3));
    SetPort(StaticMember(5, 3));

    ASSERT_EQ(Count(), 3u);
    auto after = ReadAll(3);
    ASSERT_EQ(after.size(), 3u);
    ExpectRecord(after[0], StaticMaster(3));
    ExpectRecord(after[1], Unconfigured(4));
    ExpectRecord(after[2], StaticMember(5, 3));
    // Both links are up: the static ports collect and distribute.
    EXPECT_EQ(after[0].Collecting, 1);
    EXPECT_EQ(after[0].Distributing, 1);
    EXPECT_EQ(after[2].Collecting, 1);
    EXPECT_EQ(after[2].Distributing, 1);
    EXPECT_EQ(AdapterArray[3]->LacpMode, LACP_MODE_STATIC);
    EXPECT_EQ(AdapterArray[5]->LacpMode, LACP_MODE_STATIC);
}

TEST_F(ControlDeviceAdaptersTest, ShortSetPortRecordLeavesThePortAlone)
{
    PORT_CONFIG master = StaticMaster(4);
    std::vector<uint8_t> input(27);
    std::memcpy(input.data(), &master, input.size());
    auto result = ntsim::DeviceIoControl(handle_, IOCTL_SET_PORT, input, 0);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: IRP_MJ_DEVICE_CONTROL\n");

    auto records = ReadAll(3);
    ASSERT_EQ(records.size(), 3u);
    PORT_CONFIG expected = Unconfigured(4);
    EXPECT_EQ(std::memcmp(&records[1], &expected, sizeof expected), 0);
    EXPECT_EQ(LACPPortp[4], nullptr);
}

}  // namespace

namespace {

// The hook contexts DriverEntry starts carry run-time work to the engine:
// posted events reach the machines only through the sink it installs, and
// received slow-protocol frames only through the packet routine.
TEST_F(ControlDeviceAdaptersTest, PostedEventsAndReceivedFramesReachTheEngine)
{
    PORT_CONFIG lacp = Unconfigured(4);
    lacp.lacpEnabled = 1;
    lacp.LACPActivity = 1;
    lacp.Key = 4;
    SetPort(lacp);
    ntsim::RunUntilIdle();
    ASSERT_NE(LACPPortp[4], nullptr);
    EXPECT_NE(LACPPortp[4]->RxState, RX_PORT_DISABLED);

    net_.FindPort(4)->SetLink(false);  // posts the port-disabled event
    ntsim::RunUntilIdle();
    EXPECT_EQ(LACPPortp[4]->RxState, RX_PORT_DISABLED);

    // Port 3 runs no slow protocols: the frame is only handed back.
    std::vector<uint8_t> frame(60, 0);
    const uint8_t slow_header[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x02, 0x00,
                                   0x00, 0x00, 0x00, 0x09, 0x88, 0x09, 0x01};
    std::memcpy(frame.data(), slow_header, sizeof slow_header);
    adaptersim::ReceivedFrame &received = net_.FindPort(3)->Receive(frame);
    ntsim::RunUntilIdle();
    EXPECT_FALSE(received.InUse());
    EXPECT_FALSE(ntsim::DebugContains("hooks not running"));
}

}  // namespace
