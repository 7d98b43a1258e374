// SPDX-License-Identifier: Apache-2.0
// The applet's core against a running tarnd with simulated adapters: the
// control client reads and sets ports, the adapters tarnd entered in the
// registry are found by port number, a driver that goes away fails the
// requests quietly; and `control` lists the applet and installs the service.
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "adapter_discovery.h"
#include "apply_rules.h"
#include "configuration_file.h"
#include "driver_client.h"
#include "process_runner.h"
#include "tarnd_start.h"
#include "win32_root.h"
#include "win32standin_host.h"

namespace {

using applettest::ReadFile;

class DriverHostTest : public applettest::Win32RootTest {
protected:
    void StartTarnd(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"--root", root_};
        all.insert(all.end(), args.begin(), args.end());
        std::string failure = servicetest::StartTarnd(tarnd_, TARND_PATH, all, root_, Path("tarnd.out"));
        ASSERT_TRUE(failure.empty()) << failure;
    }
    int StopTarnd() { return servicetest::StopTarnd(tarnd_); }
    // tarnd with `args`, then what the applet does first: the control
    // device opened and the port table read.
    void StartAndLoad(const std::vector<std::string> &args, HANDLE &device, qelzan::PortTable &table)
    {
        ASSERT_NO_FATAL_FAILURE(StartTarnd(args));
        device = qelzan::OpenDriver();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        qelzan::LoadPortTable(device, table);
    }
    void TearDown() override
    {
        if (tarnd_.Running()) {
            EXPECT_EQ(StopTarnd(), 0) << ReadFile(Path("tarnd.out"));
        }
        Win32RootTest::TearDown();
    }
    servicetest::BackgroundProcess tarnd_;
};

TEST_F(DriverHostTest, ReadsAndSetsPortsOnARunningDriver)
{
    HANDLE device = INVALID_HANDLE_VALUE;
    qelzan::PortTable table;
    ASSERT_NO_FATAL_FAILURE(StartAndLoad({"--sim", "3,4,5"}, device, table));
    ASSERT_EQ(table.count(), 3u);
    EXPECT_EQ(table.records[0].portnumber, 3);
    EXPECT_EQ(table.records[2].portnumber, 5);
    EXPECT_EQ(table.FreePortCount(), 3u);

    // The exclusive device: a second opening is refused.
    EXPECT_EQ(qelzan::OpenDriver(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    PORT_CONFIG master = table.records[0];
    master.aggregationEnabled = 1;
    master.AggregatorPort = 1;
    master.AggregatorIdentifier = 3;
    EXPECT_TRUE(qelzan::SetPort(&master, device));
    PORT_CONFIG member = table.records[1];
    member.aggregationEnabled = 1;
    member.AggregatorIdentifier = 3;
    EXPECT_TRUE(qelzan::SetPort(&member, device));
    EXPECT_TRUE(qelzan::RereadPortTable(device, table));
    EXPECT_EQ(table.records[0].AggregatorPort, 1);
    EXPECT_EQ(table.records[0].AggregatorIdentifier, 3);
    EXPECT_EQ(table.records[1].AggregatorIdentifier, 3);
    EXPECT_EQ(table.MemberCount(3), 2u);
    EXPECT_TRUE(CloseHandle(device));

    // Closed: the device opens again.
    device = qelzan::OpenDriver();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(DriverHostTest, AFullTableOfEveryPortNumber)
{
    std::string ports;
    for (int port = 1; port <= 255; ++port) {
        // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on "," + string.
        if (port > 1) ports += ',';
        ports += std::to_string(port);
    }
    HANDLE device = INVALID_HANDLE_VALUE;
    qelzan::PortTable table;
    ASSERT_NO_FATAL_FAILURE(StartAndLoad({"--sim", ports}, device, table));
    ASSERT_EQ(table.count(), 255u);
    for (size_t i = 0; i < table.count(); ++i) ASSERT_EQ(table.records[i].portnumber, i + 1);
    EXPECT_EQ(table.FreePortCount(), 255u);
    CloseHandle(device);
    qelzan::TakeOsMajorVersion();
    char name[qelzan::kRegistryBufferSize];
    ASSERT_EQ(qelzan::GetAdapterName(255, name), 1);
    EXPECT_STREQ(name, "Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter #255");
}

TEST_F(DriverHostTest, NoPortsGiveAnEmptyTable)
{
    HANDLE device = INVALID_HANDLE_VALUE;
    qelzan::PortTable table;
    ASSERT_NO_FATAL_FAILURE(StartAndLoad({}, device, table));
    EXPECT_EQ(table.count(), 0u);
    EXPECT_TRUE(qelzan::RereadPortTable(device, table));
    CloseHandle(device);
}

TEST_F(DriverHostTest, ADriverThatGoesAwayFailsTheRequestsQuietly)
{
    HANDLE device = INVALID_HANDLE_VALUE;
    qelzan::PortTable table;
    ASSERT_NO_FATAL_FAILURE(StartAndLoad({"--sim", "3,4"}, device, table));
    ASSERT_EQ(table.count(), 2u);
    table.records[1].Key = 77;  // the applet's own change, not yet re-read
    EXPECT_EQ(StopTarnd(), 0) << ReadFile(Path("tarnd.out"));
    EXPECT_EQ(qelzan::GetPortCount(device), 0u);
    EXPECT_FALSE(qelzan::RereadPortTable(device, table));
    EXPECT_FALSE(qelzan::SetPort(&table.records[0], device));
    EXPECT_EQ(table.records[1].Key, 77);
    EXPECT_EQ(table.records[0].portnumber, 3);
    EXPECT_TRUE(CloseHandle(device));
}

TEST_F(DriverHostTest, TheAdaptersTarndEntersAreFoundInBothLayouts)
{
    struct Case {
        const char *version;  // empty: none in the registry (5.0)
        const char *port3;
        const char *port4;
    };
    const Case cases[] = {
        {"", "Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter",
         "Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter #2"},
        {"4.0", "[1] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter",
         "[2] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.version ? c.version : "5.0");
        std::string registry = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarn]\r\n\r\n";
        if (*c.version)
            registry += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n\"CurrentVersion\"=\"" +
                        std::string(c.version) + "\"\r\n\r\n";
        WriteRegistry(registry);
        StartTarnd({"--sim", "3,4"});
        qelzan::TakeOsMajorVersion();
        char name[qelzan::kRegistryBufferSize];
        ASSERT_EQ(qelzan::GetAdapterName(3, name), 1) << ReadRegistry();
        EXPECT_STREQ(name, c.port3);
        ASSERT_EQ(qelzan::GetAdapterName(4, name), 1);
        EXPECT_STREQ(name, c.port4);
        EXPECT_EQ(qelzan::GetAdapterName(5, name), -1);
        EXPECT_EQ(StopTarnd(), 0);
    }
}

// Configure Port without its dialogs: port 3 made master, 4, 5 and 6 added,
// the file written; the driver rebuilds the aggregation from it at its next
// start, and a fifth port is refused.
TEST_F(DriverHostTest, TheFileRebuildsTheAggregationAtTheNextStart)
{
    HANDLE device = INVALID_HANDLE_VALUE;
    qelzan::PortTable table;
    ASSERT_NO_FATAL_FAILURE(StartAndLoad({"--sim", "3,4,5,6,7"}, device, table));
    ASSERT_EQ(table.count(), 5u);

    qelzan::PortDialogValues values = qelzan::DialogValuesOf(table.records[0]);
    values.aggregation = true;
    values.master_port = true;
    values.aggregation_id = 3;
    qelzan::RuleVerdict verdict = qelzan::CheckPortConfiguration(values, table.records[0], table);
    ASSERT_FALSE(verdict.stop);
    ASSERT_EQ(verdict.messages.size(), 1u);
    PORT_CONFIG snapshot = table.records[0];
    qelzan::WriteDialogValues(values, table.records[0]);
    ASSERT_TRUE(qelzan::DiffersFromSnapshot(table.records[0], snapshot));
    EXPECT_TRUE(qelzan::SetPort(&table.records[0], device));
    EXPECT_EQ(table.FreePortCount(), 4u);
    for (size_t i = 1; i <= 3; ++i) {  // what Add Ports sends for 4, 5 and 6
        table.records[i].aggregationEnabled = 1;
        table.records[i].AggregatorIdentifier = 3;
        EXPECT_TRUE(qelzan::SetPort(&table.records[i], device));
    }
    win32host::MessageBoxRecorder boxes;
    ASSERT_EQ(qelzan::WriteConfigurationFile(table), 1);
    EXPECT_TRUE(boxes.calls().empty());
    EXPECT_TRUE(qelzan::RereadPortTable(device, table));
    EXPECT_EQ(table.MemberCount(3), 4u);
    EXPECT_EQ(ReadFile(Path("system32/drivers/tarnconfig.dat")),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              "003:001:000:0:0:1:003\r\n"
              "004:001:000:0:0:0:003\r\n"
              "005:001:000:0:0:0:003\r\n"
              "006:001:000:0:0:0:003\r\n"
              "007:000:000:0:0:0:000\r\n"
              ";end of port details\r\n");
    CloseHandle(device);
    ASSERT_EQ(StopTarnd(), 0) << ReadFile(Path("tarnd.out"));

    // Registered in another order; the file rebuilds the aggregation.
    qelzan::PortTable again;
    ASSERT_NO_FATAL_FAILURE(StartAndLoad({"--sim", "6,7,5,4,3"}, device, again));
    ASSERT_EQ(again.count(), 5u);
    EXPECT_TRUE(again.IsMasterPortNumber(3));
    EXPECT_EQ(again.MemberCount(3), 4u);
    EXPECT_EQ(again.FreePortNumbers(), std::vector<USHORT>{7});
    int seven = again.IndexOfPort(7);
    ASSERT_GE(seven, 0);
    qelzan::PortDialogValues join = qelzan::DialogValuesOf(again.records[static_cast<size_t>(seven)]);
    join.aggregation = true;
    join.aggregation_id = 3;
    qelzan::RuleVerdict full = qelzan::CheckPortConfiguration(join, again.records[static_cast<size_t>(seven)], again);
    EXPECT_TRUE(full.stop);
    ASSERT_FALSE(full.messages.empty());
    EXPECT_EQ(full.messages.back().text,
              "This Port can not be added to the Aggregation! Maximum Four Ports are supported in an Aggregation");
    CloseHandle(device);
}

TEST_F(DriverHostTest, ControlListsTheApplet)
{
    servicetest::RunResult run = servicetest::RunProgram(CONTROL_PATH, {"--root", root_, "--list", QELZAN_CPL_PATH});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Link Aggregation\n  Configures Link Aggregation Settings\n");
    servicetest::RunResult bad = servicetest::RunProgram(CONTROL_PATH, {"--root", root_, "--list", Path("none.cpl")});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("control: cannot load"), std::string::npos) << bad.err;
    EXPECT_EQ(servicetest::RunProgram(CONTROL_PATH, {QELZAN_CPL_PATH}).exit_code, 2);
}

TEST_F(DriverHostTest, ControlInstallRegistersAndStartsTheDriverHost)
{
    std::filesystem::remove_all(root_);  // a fresh system root
    servicetest::RunResult run = servicetest::RunProgram(
        CONTROL_PATH, {"--root", root_, "--install", "--driver-host", TARND_PATH, QELZAN_CPL_PATH});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "Install returned 1\n");
    std::string registry = ReadRegistry();
    EXPECT_NE(registry.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarn]\r\n"
                            "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000000\r\n"),
              std::string::npos)
        << registry;
    EXPECT_NE(registry.find("\"Group\"=\"TARN\"\r\n"), std::string::npos) << registry;
    // The driver host runs on the root and answers.
    HANDLE device = qelzan::OpenDriver();
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << ReadFile(Path("tarnd.out"));
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    // Installed and running: a second Install changes nothing.
    servicetest::RunResult again = servicetest::RunProgram(CONTROL_PATH, {"--root", root_, "--install", QELZAN_CPL_PATH});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(ReadRegistry(), registry);

    pid_t pid = std::stoi(ReadFile(Path("tarnd.pid")));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(pid, 0), 0) << "the driver host did not stop";
    EXPECT_NE(ReadFile(Path("tarnd.out")).find("tarnd: stopped; nothing left at unload"), std::string::npos);
}

}  // namespace
