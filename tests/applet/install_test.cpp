// SPDX-License-Identifier: Apache-2.0
// Install against a service manager answering each way, on the virtual
// clock: the wait-hint polling costs nothing and its sleeps are counted.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "install.h"
#include "registry_file.h"
#include "win32_root.h"
#include "win32standin_host.h"

namespace {

// A service that answers the status queries from a script (the last entry
// repeats) and counts the starts it was asked for.
class ScriptedService : public win32host::ServiceHost {
public:
    struct Answer {
        DWORD state;
        DWORD check_point = 0;
        DWORD wait_hint = 0;
    };
    explicit ScriptedService(std::vector<Answer> answers) : answers_(std::move(answers)) {}

    bool Start(const std::string &name, const std::string &image_path, DWORD &) override
    {
        // Starting succeeds whatever the script says; the state a caller sees afterwards comes
        // from Query.
        starts.push_back(name + " " + image_path);
        return true;
    }
    void Query(const std::string &, SERVICE_STATUS &status) override
    {
        // The index stops at the last entry: with two answers, three queries read entries 0, 1 and
        // 1. The script must hold at least one answer, as size() - 1 wraps on an empty vector.
        const Answer &a = answers_[std::min(next_, answers_.size() - 1)];
        ++next_;
        status.dwCurrentState = a.state;
        status.dwCheckPoint = a.check_point;
        status.dwWaitHint = a.wait_hint;
    }
    std::vector<std::string> starts;

private:
    std::vector<Answer> answers_;
    size_t next_ = 0;
};

// An already installed boot-start driver. The backslashes of ImagePath are escaped twice, once for
// C++ and once for the registry text, so the path read back has single ones.
const std::string kTarnService =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarn]\r\n"
    "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000000\r\n\"ErrorControl\"=dword:00000001\r\n"
    "\"ImagePath\"=\"%SystemRoot%\\\\System32\\\\DRIVERS\\\\tarn.sys\"\r\n\r\n";

class InstallTest : public applettest::Win32RootTest {
protected:
    void SetUp() override
    {
        // The base comes first: it creates the root in which the registry file is written.
        Win32RootTest::SetUp();
        win32host::UseVirtualClock(5000);
    }
    void TearDown() override
    {
        // Every path closes the handles it opened.
        EXPECT_EQ(win32host::OpenHandleCount(), 0u);
        // The service host and the clock are set for the whole process, so they are put back
        // before the next test.
        win32host::SetServiceHost(nullptr);
        win32host::UseRealClock();
        Win32RootTest::TearDown();
    }
    std::shared_ptr<ScriptedService> Script(std::vector<ScriptedService::Answer> answers)
    {
        auto service = std::make_shared<ScriptedService>(std::move(answers));
        win32host::SetServiceHost(service);
        return service;
    }
    tarn::registry::Key Registry()
    {
        tarn::registry::Key hklm;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failed load the caller still gets a key, and its own checks fail in turn.
        EXPECT_TRUE(tarn::registry::LoadRegistryFile(win32host::RegistryFilePath(), hklm).ok());
        return hklm;
    }
    void ExpectRebootMessage(const win32host::MessageBoxRecorder &boxes)
    {
        // Guards the calls()[0] below. A failure leaves this helper but not the test that called
        // it.
        ASSERT_EQ(boxes.calls().size(), 1u);
        EXPECT_EQ(boxes.calls()[0].text, "Please REBOOT for the changes to take effect");
        EXPECT_EQ(boxes.calls()[0].caption, "Setup");
        EXPECT_EQ(boxes.calls()[0].type, static_cast<UINT>(MB_ICONINFORMATION | MB_OK));
        EXPECT_EQ(boxes.calls()[0].owner, nullptr);
    }
};

TEST_F(InstallTest, AlreadyRunningReturnsOneAndCreatesNothing)
{
    WriteRegistry(kTarnService);
    auto service = Script({{SERVICE_RUNNING}});
    // Taken after the setup, so an equal text at the end shows that the install left the registry
    // alone.
    std::string before = ReadRegistry();
    win32host::MessageBoxRecorder boxes;
    EXPECT_EQ(qelzan::InstallDriverService(), 1);
    EXPECT_TRUE(boxes.calls().empty());
    EXPECT_EQ(ReadRegistry(), before);
    EXPECT_TRUE(win32host::SleepCalls().empty());
}

TEST_F(InstallTest, NoServiceYetCreatesBootStartDriverAndStartsIt)
{
    auto service = Script({{SERVICE_RUNNING}});
    win32host::MessageBoxRecorder boxes;
    // Tried before the install to get the code for a missing service. The single entry in `starts`
    // further down shows that this attempt did not reach the host.
    EXPECT_EQ(qelzan::StartDriverService(), qelzan::kServiceDoesNotExist);
    EXPECT_EQ(qelzan::InstallDriverService(), 1);
    EXPECT_TRUE(boxes.calls().empty());
    ASSERT_EQ(service->starts.size(), 1u);
    EXPECT_EQ(service->starts[0], "tarn %SystemRoot%\\System32\\DRIVERS\\tarn.sys");
    tarn::registry::Key hklm = Registry();
    tarn::registry::Key *key = hklm.Find("SYSTEM\\CurrentControlSet\\Services\\tarn");
    ASSERT_NE(key, nullptr);
    auto dword = [&](const char *name) {
        const tarn::registry::Value *value = key->FindValue(name);
        EXPECT_NE(value, nullptr) << name;
        // The lowest byte is enough for the expected values, which are 0 and 1. A missing value
        // gives 99, which matches neither, instead of a null access.
        return value ? static_cast<DWORD>(value->data[0]) : 99u;
    };
    EXPECT_EQ(dword("Type"), static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(dword("Start"), static_cast<DWORD>(SERVICE_BOOT_START));
    EXPECT_EQ(dword("ErrorControl"), static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(tarn::registry::ValueText(*key->FindValue("Group")), "TARN");
    EXPECT_EQ(tarn::registry::ValueText(*key->FindValue("DisplayName")), "tarn");
    EXPECT_EQ(key->FindValue("ImagePath")->type, static_cast<uint32_t>(REG_EXPAND_SZ));
    EXPECT_EQ(tarn::registry::ValueText(*key->FindValue("ImagePath")), "%SystemRoot%\\System32\\DRIVERS\\tarn.sys");
    EXPECT_EQ(qelzan::CreateDriverService(), qelzan::kServiceCallFailed) << "the service exists now";
}

TEST_F(InstallTest, ServiceThatStaysStoppedAsksForAReboot)
{
    WriteRegistry(kTarnService);
    auto service = Script({{SERVICE_STOPPED}});
    win32host::MessageBoxRecorder boxes;
    // An existing service is reported by its state, here SERVICE_STOPPED, and not by one of the
    // error codes.
    EXPECT_EQ(qelzan::StartDriverService(), static_cast<int>(SERVICE_STOPPED));
    EXPECT_EQ(qelzan::InstallDriverService(), 0);
    ExpectRebootMessage(boxes);
}

TEST_F(InstallTest, ServiceManagerUnreachableAsksForAReboot)
{
    Script({{SERVICE_RUNNING}});
    // Without administrator rights both calls fail, although the script would report a running
    // service. The base SetUp turns the rights on again for the next test.
    win32host::SetAdministrator(false);
    win32host::MessageBoxRecorder boxes;
    EXPECT_EQ(qelzan::StartDriverService(), qelzan::kServiceCallFailed);
    EXPECT_EQ(qelzan::CreateDriverService(), qelzan::kServiceCallFailed);
    EXPECT_EQ(qelzan::InstallDriverService(), 0);
    ExpectRebootMessage(boxes);
}

TEST_F(InstallTest, PendingPolling)
{
    struct Case {
        const char *name;
        std::vector<ScriptedService::Answer> answers;
        int state;
        std::vector<DWORD> sleeps;
    };
    const DWORD pending = SERVICE_START_PENDING;
    // 21 sleeps of 10000 ms make 210000 ms, the first multiple of the interval that lies past the
    // 200000 ms hint; 20 sleeps would only reach it.
    std::vector<DWORD> twenty_one(21, 10000);
    // Each row gives the script, the state returned and the exact sleeps. A hint of 30000 ms gives
    // sleeps of 3000; 200000 gives 20000, cut to 10000; 5000 gives 500, raised to 1000.
    const Case cases[] = {
        // Polled every 1000 ms and given up after the first poll without progress.
        {"wait hint 0", {{pending, 1, 0}}, SERVICE_START_PENDING, {1000}},
        {"wait hint 0 with progress", {{pending, 1, 0}, {pending, 2, 0}, {pending, 3, 0}, {pending, 3, 0}},
         SERVICE_START_PENDING, {1000, 1000, 1000}},
        // A tenth of the hint, at least 1000 and at most 10000 ms.
        {"wait hint 200 s", {{pending, 1, 200000}, {pending, 2, 200000}, {SERVICE_RUNNING}}, SERVICE_RUNNING, {10000, 10000}},
        {"wait hint 200 s without progress", {{pending, 1, 200000}}, SERVICE_START_PENDING, twenty_one},
        {"wait hint 30 s", {{pending, 1, 30000}, {pending, 1, 30000}, {SERVICE_RUNNING}}, SERVICE_RUNNING, {3000, 3000}},
        {"pending then stopped", {{pending, 1, 5000}, {SERVICE_STOPPED}}, SERVICE_STOPPED, {1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteRegistry(kTarnService);
        Script(c.answers);
        // Set again for each case, since the whole list of sleeps is compared and those of the
        // case before must not count.
        win32host::UseVirtualClock(1000);
        EXPECT_EQ(qelzan::StartDriverService(), c.state);
        EXPECT_EQ(win32host::SleepCalls(), c.sleeps);
        EXPECT_EQ(win32host::OpenHandleCount(), 0u);
    }
}

TEST_F(InstallTest, PendingAfterCreationCountsAsStarted)
{
    // Created now and still coming up: Install trusts it (no reboot).
    Script({{SERVICE_START_PENDING, 1, 0}});
    win32host::MessageBoxRecorder boxes;
    // No registry text was written here, so the install has to create the service first. That sets
    // this pending answer apart from the ones polled above.
    EXPECT_EQ(qelzan::InstallDriverService(), 1);
    EXPECT_TRUE(boxes.calls().empty());
}

TEST(StartPollInterval, ATenthOfTheHintWithinOneAndTenSeconds)
{
    // The rows lie on both sides of the limits: 9999 gives 999, raised to 1000; 15000 gives 1500,
    // kept; 200000 gives 20000, cut to 10000. The last row is the largest DWORD.
    const std::pair<DWORD, DWORD> table[] = {{0, 1000},      {9999, 1000},   {10000, 1000},  {15000, 1500},
                                             {100000, 10000}, {200000, 10000}, {0xFFFFFFFF, 10000}};
    for (auto [hint, wait] : table) EXPECT_EQ(qelzan::StartPollInterval(hint), wait) << hint;
}

}  // namespace
