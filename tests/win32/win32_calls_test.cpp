// SPDX-License-Identifier: Apache-2.0
// The stand-in's calls by their documented rules: registry buffers and
// errors, rights, version and directory queries, the service manager, files
// and the clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "registry_file.h"
#include "win32_root.h"
#include "win32standin.h"
#include "win32standin_host.h"

namespace {

using applettest::ReadFile;

const std::string kKey =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\km40615\\Enum]\r\n"
    "\"Count\"=dword:00000002\r\n"
    "\"0\"=\"PCI\\\\VEN_1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Second]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\A]\r\n\r\n";

class Win32CallsTest : public applettest::Win32RootTest {};

TEST_F(Win32CallsTest, RegistryValueBuffers)
{
    WriteRegistry(kKey);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\KM40615\\ENUM", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char text[16];
    DWORD size = sizeof text;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "0", nullptr, &type, reinterpret_cast<BYTE *>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 10u);  // the NUL counts
    EXPECT_STREQ(text, "PCI\\VEN_1");
    // Too small by one: ERROR_MORE_DATA with the size needed.
    size = 9;
    EXPECT_EQ(RegQueryValueExA(key, "0", nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);
    // No buffer: the size only.
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "0", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 10u);
    DWORD count = 0;
    size = sizeof count;
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<BYTE *>(&count), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(RegQueryValueExA(key, "1", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

TEST_F(Win32CallsTest, SubkeysEnumerateInFileOrder)
{
    WriteRegistry(kKey);
    HKEY services = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services),
              ERROR_SUCCESS);
    const char *expected[] = {"km40615", "Second", "A"};
    for (DWORD i = 0; i < 3; ++i) {
        char name[256];
        DWORD size = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(services, i, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_STREQ(name, expected[i]);
        EXPECT_EQ(size, std::strlen(expected[i]));
    }
    char small[6];
    DWORD size = sizeof small;  // "Second" needs 7 with its NUL
    EXPECT_EQ(RegEnumKeyExA(services, 1, small, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    size = 256;
    char name[256];
    EXPECT_EQ(RegEnumKeyExA(services, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(services);
}

TEST_F(Win32CallsTest, MalformedRegistryIsRefused)
{
    WriteRegistry(kKey + "garbage\r\n");
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key), ERROR_BADDB);
    tarn::registry::Key hklm;
    tarn::registry::FileResult result = tarn::registry::LoadRegistryFile(win32host::RegistryFilePath(), hklm);
    EXPECT_EQ(result.status, tarn::registry::FileStatus::Malformed);
    EXPECT_NE(result.error.find("registry.reg:11: "), std::string::npos) << result.error;
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    // A change is refused too and leaves the file as it was.
    std::string before = ReadRegistry();
    auto update = tarn::registry::UpdateRegistryFile(win32host::RegistryFilePath(), [](tarn::registry::Key &) { return true; });
    EXPECT_EQ(update.status, tarn::registry::FileStatus::Malformed);
    EXPECT_EQ(ReadRegistry(), before);
}

TEST_F(Win32CallsTest, WritingNeedsRights)
{
    WriteRegistry(kKey);
    HKEY key = nullptr;
    win32host::SetAdministrator(false);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(manager, nullptr);
    CloseServiceHandle(manager);
    win32host::SetAdministrator(true);
    if (::geteuid() != 0) {
        // A file the caller cannot write, as a non-administrator sees it.
        ::chmod(win32host::RegistryFilePath().c_str(), 0444);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    }
}

TEST_F(Win32CallsTest, RegistryWrites)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    DWORD number = 42;
    EXPECT_EQ(RegSetValueExA(key, "N", 0, REG_DWORD, reinterpret_cast<BYTE *>(&number), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "S", 0, REG_SZ, reinterpret_cast<const BYTE *>("abc"), 3), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_NE(ReadRegistry().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n\"N\"=dword:0000002a\r\n\"S\"=\"abc\"\r\n"),
              std::string::npos)
        << ReadRegistry();
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Path("system32/config"))) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // registry.reg and its lock file
}

TEST_F(Win32CallsTest, VersionFromTheRegistry)
{
    struct Case {
        const char *registry;
        DWORD major;
        DWORD minor;
    };
    const Case cases[] = {
        {"", 5, 0},
        {"\"CurrentVersion\"=\"4.0\"\r\n", 4, 0},
        {"\"CurrentVersion\"=\"5.1\"\r\n", 5, 1},
        {"\"CurrentVersion\"=\"3.51\"\r\n", 3, 51},
    };
    for (const Case &c : cases) {
        WriteRegistry(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n") + c.registry);
        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof info;
        ASSERT_TRUE(GetVersionExA(&info));
        EXPECT_EQ(info.dwMajorVersion, c.major) << c.registry;
        EXPECT_EQ(info.dwMinorVersion, c.minor) << c.registry;
        EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    }
    OSVERSIONINFOA wrong{};
    wrong.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExA(&wrong));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(Win32CallsTest, WindowsDirectoryIsTheSystemRoot)
{
    char buffer[512];
    UINT length = GetWindowsDirectoryA(buffer, sizeof buffer);
    EXPECT_EQ(length, root_.size());
    EXPECT_EQ(std::string(buffer), root_);
    char small[4];
    EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), root_.size() + 1);
    EXPECT_EQ(GetWindowsDirectoryA(buffer, static_cast<UINT>(root_.size())), root_.size() + 1);
}

TEST_F(Win32CallsTest, ServiceManagerKeepsServicesInTheRegistry)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceA(manager, "tarn", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SC_HANDLE service = CreateServiceA(manager, "tarn", "tarn", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_BOOT_START, SERVICE_ERROR_NORMAL, "%SystemRoot%\\x.sys", "TARN", nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_EQ(CreateServiceA(manager, "TARN", "tarn", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START,
                             SERVICE_ERROR_NORMAL, "x", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    service = OpenServiceA(manager, "Tarn", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));  // no driver host runs here
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));  // not opened for starting
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(Win32CallsTest, FilesUnderTheSystemRoot)
{
    std::string path = root_ + "\\system32\\drivers\\x.txt";
    EXPECT_EQ(win32host::HostPath(path), root_ + "/system32/drivers/x.txt");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "a\r\n", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ReadFile(Path("system32/drivers/x.txt")), "a\r\n");
    EXPECT_EQ(CreateFileA((root_ + "\\nowhere\\x").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CreateFileA("\\\\.\\other", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Clock, VirtualSleepsMoveTheTickCount)
{
    win32host::UseVirtualClock(100);
    EXPECT_EQ(GetTickCount(), 100u);
    Sleep(200000);
    Sleep(5);
    EXPECT_EQ(GetTickCount(), 200105u);
    EXPECT_EQ(win32host::SleepCalls(), (std::vector<DWORD>{200000, 5}));
    win32host::UseRealClock();
}

TEST(Win32MessageBox, RecorderAnswersInTurn)
{
    win32host::MessageBoxRecorder boxes({IDCANCEL, IDNO});
    EXPECT_EQ(MessageBoxA(nullptr, "one", "c", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBoxA(nullptr, "two", nullptr, MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "three", "c", MB_OK), IDOK);
    ASSERT_EQ(boxes.calls().size(), 3u);
    EXPECT_EQ(boxes.calls()[1].caption, "Error");
    EXPECT_EQ(boxes.calls()[1].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
}

}  // namespace

namespace {

class DriverHostServiceTest : public applettest::Win32RootTest {
protected:
    void TearDown() override
    {
        win32host::SetDriverHostProgram("");
        win32host::UseRealClock();
        Win32RootTest::TearDown();
    }
};

// A driver host that does not come up leaves the service stopped, with its
// exit code; the polling runs on the virtual clock.
TEST_F(DriverHostServiceTest, AHostThatFailsToStartLeavesTheServiceStopped)
{
    struct Case {
        const char *program;
        DWORD exit_code;
    };
    const Case cases[] = {{"/bin/false", 1}, {"/nonexistent/tarnd", 127}};
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE created = CreateServiceA(manager, "tarn", "tarn", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                                       "%SystemRoot%\\System32\\DRIVERS\\tarn.sys", "TARN", nullptr, nullptr, nullptr,
                                       nullptr);
    ASSERT_NE(created, nullptr);
    CloseServiceHandle(created);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        win32host::SetDriverHostProgram(c.program);
        win32host::UseVirtualClock();
        SC_HANDLE service = OpenServiceA(manager, "tarn", SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(StartServiceA(service, 0, nullptr));
        SERVICE_STATUS status{};
        DWORD last_check_point = 0;
        for (int i = 0; i < 1000000; ++i) {
            ASSERT_TRUE(QueryServiceStatus(service, &status));
            if (status.dwCurrentState != SERVICE_START_PENDING) break;
            EXPECT_GT(status.dwCheckPoint, last_check_point);
            EXPECT_EQ(status.dwWaitHint, 10000u);
            last_check_point = status.dwCheckPoint;
            Sleep(1000);
        }
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.exit_code);
        CloseServiceHandle(service);
    }
    // Another service has no host on this machine.
    SC_HANDLE other = CreateServiceA(manager, "other", "other", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "System32\\drivers\\other.sys",
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(StartServiceA(other, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseServiceHandle(other);
    CloseServiceHandle(manager);
}

}  // namespace
