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
#include "driver_client.h"
#include "process_runner.h"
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
        ASSERT_TRUE(tarnd_.Start(TARND_PATH, all, Path("tarnd.out")));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (!tarnd_.Running()) FAIL() << "tarnd exited:\n" << ReadFile(Path("tarnd.out"));
            if (ReadFile(Path("tarnd.pid")) == std::to_string(tarnd_.pid()) + "\n") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "tarnd did not come up";
    }
    int StopTarnd()
    {
        tarnd_.Signal(SIGTERM);
        return tarnd_.Wait(std::chrono::seconds(30));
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
    StartTarnd({"--sim", "3,4,5"});
    HANDLE device = qelzan::OpenDriver();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    qelzan::PortTable table;
    qelzan::LoadPortTable(device, table);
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

TEST_F(DriverHostTest, NoPortsGiveAnEmptyTable)
{
    StartTarnd({});
    HANDLE device = qelzan::OpenDriver();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    qelzan::PortTable table;
    qelzan::LoadPortTable(device, table);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_TRUE(qelzan::RereadPortTable(device, table));
    CloseHandle(device);
}

TEST_F(DriverHostTest, ADriverThatGoesAwayFailsTheRequestsQuietly)
{
    StartTarnd({"--sim", "3,4"});
    HANDLE device = qelzan::OpenDriver();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    qelzan::PortTable table;
    qelzan::LoadPortTable(device, table);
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
