// SPDX-License-Identifier: Apache-2.0
// The control device from a user-mode client, as the applet holds it: one
// handle at a time, the port count, every port's record, set-port requests
// that never fail towards the caller, and codes the driver does not know.
#include <cstring>

#include "control.h"
#include "static_road_fixture.h"
#include "tarn_internal.h"

namespace e2estatic {
namespace {

using ControlClientTest = StaticRoadTest;

const char kControlDevice[] = "\\\\.\\tarn";

// Buffered codes the driver does not know: the next function number of its
// own device type, and a code of another device type.
constexpr ULONG kUnknownOwnCode = CTL_CODE(FILE_DEVICE_TARN, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kUnknownOtherCode = CTL_CODE(0x0022, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);

TEST_F(ControlClientTest, OneClientSessionFromOpenToClose)
{
    for (uint16_t port : kPorts) RegisterPort(port);

    ntsim::ClearDebug();
    OpenControl();
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: IRP_MJ_CREATE\n");

    // The device admits one handle: a second client is turned away before
    // the driver sees its create.
    ntsim::ClearDebug();
    EXPECT_EQ(ntsim::OpenDevice(kControlDevice), static_cast<long long>(STATUS_ACCESS_DENIED));
    EXPECT_EQ(ntsim::DebugText(), "");

    EXPECT_EQ(PortCount(), 3u);
    std::vector<PORT_CONFIG> records = ReadAllPorts();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].portnumber, kPorts[i]);

    // A member asked for before its master: refused by the engine, yet the
    // request itself succeeds; nothing changes.
    ntsim::ClearDebug();
    SetPort(StaticMember(4, kMaster));
    EXPECT_EQ(ntsim::DebugText(),
              "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nLacpConfig: Aggregator structure not allocated");
    ExpectOnItsOwn(4);
    EXPECT_TRUE(DeferredRecords().empty()) << "only registration defers a member";

    SetPort(StaticMaster(kMaster));
    SetPort(StaticMember(4, kMaster));
    SetPort(StaticMember(5, kMaster));
    ExpectAggregation({3, 4, 5});
    records = ReadAllPorts();
    ASSERT_EQ(records.size(), 3u);
    for (const PORT_CONFIG &record : records) {
        EXPECT_EQ(record.aggregationEnabled, 1) << "port " << record.portnumber;
        EXPECT_EQ(record.AggregatorIdentifier, kMaster) << "port " << record.portnumber;
    }

    for (ULONG code : {kUnknownOwnCode, kUnknownOtherCode}) {
        SCOPED_TRACE(code);
        ntsim::ClearDebug();
        ntsim::DeviceRequestResult result =
            ntsim::DeviceIoControl(control_, code, std::vector<uint8_t>(28, 0xAB), 28);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.information, 0u);
        EXPECT_TRUE(result.output.empty());
        EXPECT_EQ(ntsim::DebugText(),
                  "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nTARN.SYS: unknown IRP_MJ_DEVICE_CONTROL\n");
    }
    // The request event was given back: the device still answers.
    EXPECT_EQ(PortCount(), 3u);
    ExpectAggregation({3, 4, 5});

    ntsim::ClearDebug();
    CloseControl();
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: IRP_MJ_CLOSE\n");

    // Once closed, the next client gets in.
    OpenControl();
    EXPECT_EQ(PortCount(), 3u);
    CloseControl();
}

}  // namespace
}  // namespace e2estatic
