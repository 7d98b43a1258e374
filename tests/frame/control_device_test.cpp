// SPDX-License-Identifier: Apache-2.0
// DriverEntry, zanUnload and the control device, driven through the stand-in
// kernel's loader and its user-mode device calls.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "tarn_internal.h"
#include "testkit.h"
#include "zan.h"

namespace {

// This spelling differs in case from the \DosDevices\TARN link that FailedLoadTest occupies. Both
// reach the same device because Windows object names of this kind are looked up without regard to
// case.
const char kDosName[] = "\\\\.\\tarn";

// Copies the record's raw bytes into a vector, so that a test can cut the input to any length with
// resize before it is sent.
std::vector<uint8_t> Bytes(const PORT_CONFIG &record)
{
    std::vector<uint8_t> out(sizeof(record));
    std::memcpy(out.data(), &record, sizeof(record));
    return out;
}

// The integer division counts whole records only, so 56 bytes of output give two 28-byte records
// and a trailing fragment would be dropped. The empty check keeps memcpy away from the data
// pointer of an empty vector, which may be null.
std::vector<PORT_CONFIG> Records(const ntsim::DeviceRequestResult &result)
{
    std::vector<PORT_CONFIG> out(result.output.size() / sizeof(PORT_CONFIG));
    if (!out.empty()) std::memcpy(out.data(), result.output.data(), out.size() * sizeof(PORT_CONFIG));
    return out;
}

// Returns 0 when the output is too short to hold a count, the same value as a real count of zero.
// A test that expects zero must therefore check status and information as well.
ULONG CountOf(const ntsim::DeviceRequestResult &result)
{
    ULONG count = 0;
    if (result.output.size() >= sizeof(count)) std::memcpy(&count, result.output.data(), sizeof(count));
    return count;
}

// Adapter records as registration leaves them in the table, without the
// rest of registration: enough for the request paths that only read them.
class FakeAdapters {
public:
    // Each call needs a port not added before: a repeat would replace the table slot yet raise
    // AdapterCount again, and the count would no longer match the table.
    void Add(USHORT port)
    {
        auto adapter = std::make_unique<ADAPTER>();
        // Clears every byte, so LacpMode starts at 0, the value the short-buffer test expects to
        // find unchanged.
        std::memset(adapter.get(), 0, sizeof(ADAPTER));
        adapter->PortNumber = port;
        // The table gets a plain pointer while adapters_ keeps ownership. Moving the unique_ptr
        // into the vector, or growing the vector later, doesn't move the ADAPTER itself, so the
        // pointer stays valid until this object is destroyed.
        AdapterArray[port] = adapter.get();
        AdapterCount++;
        adapters_.push_back(std::move(adapter));
    }
    // Runs at the end of the test body, before the fixture's TearDown, so the driver's table holds
    // no pointer to these records by then. The slots are cleared while adapters_ still owns the
    // records, since PortNumber is read from them. The count is reset rather than lowered, so only
    // one instance may be in use at a time, and not together with real registrations.
    ~FakeAdapters()
    {
        for (auto &adapter : adapters_) AdapterArray[adapter->PortNumber] = nullptr;
        AdapterCount = 0;
    }

private:
    std::vector<std::unique_ptr<ADAPTER>> adapters_;
};

// Gives each test a loaded driver and one open handle. The device is exclusive, so a test that
// wants to open it again has to close handle_ first and store the new handle there.
class ControlDeviceTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
        handle_ = ntsim::OpenDevice(kDosName);
        ASSERT_GT(handle_, 0);
        // Drops the messages of the load and the open, so that tests can compare the whole debug
        // text with what their own requests print.
        ntsim::ClearDebug();
    }

    ntsim::DeviceRequestResult Request(ULONG code, const std::vector<uint8_t> &input, ULONG output_length)
    {
        return ntsim::DeviceIoControl(handle_, code, input, output_length);
    }

    long long handle_ = 0;
};

// Loads nothing itself, because some tests must arm an allocation failure before DriverEntry runs.
class DriverEntryTest : public testkit::VirtualKernelTest {};

TEST_F(DriverEntryTest, CreatesTheExclusiveControlDeviceAndRegistersTheRoutines)
{
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: entering DriverEntry\n");

    PDRIVER_OBJECT driver = ntsim::LoadedDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->DriverUnload, &zanUnload);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], &zanDispatch);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLOSE], &zanDispatch);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], &zanDispatch);

    PDEVICE_OBJECT device = driver->DeviceObject;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType, 0x8100u);
    EXPECT_EQ(device->Characteristics, 0u);
    EXPECT_TRUE(device->Exclusive);
    EXPECT_EQ(static_cast<PVOID>(GlobalDeviceExtension), device->DeviceExtension);
    // The event has to start out signalled: requests take turns on it, and the first one has no
    // predecessor that could signal it.
    EXPECT_EQ(KeReadStateEvent(&GlobalDeviceExtension->RequestEvent), 1);
}

TEST_F(DriverEntryTest, DeviceAdmitsOnlySystemAndAdministrators)
{
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    ntsim::DeviceSecurity security = ntsim::DeviceDacl(ntsim::LoadedDriver()->DeviceObject);
    // Presence and null are checked before the entries because Windows treats a missing or null
    // DACL as full access for everyone, which an empty list of entries alone would not reveal.
    ASSERT_TRUE(security.dacl_present);
    EXPECT_FALSE(security.null_dacl);
    ASSERT_EQ(security.allowed.size(), 2u);
    // These are the well-known identifiers of the local system account and, below, of the built-in
    // Administrators group. The size check above rules out a third entry.
    EXPECT_EQ(security.allowed[0].sid, "S-1-5-18");
    EXPECT_EQ(security.allowed[0].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(security.allowed[1].sid, "S-1-5-32-544");
    EXPECT_EQ(security.allowed[1].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    ntsim::UnloadDriver();  // the descriptor's scratch blocks are gone: no leak
}

TEST_F(DriverEntryTest, UnsecurableDeviceFailsTheLoad)
{
    ntsim::FailNthAllocation(1);  // the DACL's block
    EXPECT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_INSUFFICIENT_RESOURCES);
    // Shows that the armed failure was really hit, so the status above comes from it and not from
    // some other cause.
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    // The allocator's message has no line end, so the next message follows it directly in the
    // expected text.
    EXPECT_EQ(ntsim::DebugText(),
              "TARN.SYS: entering DriverEntry\n"
              "ZANMalloc : Not able to allocate memory "
              "TARN.SYS: securing the control device failed\n");
    EXPECT_EQ(GlobalDeviceExtension, nullptr);
    EXPECT_LT(ntsim::OpenDevice(kDosName), 0);
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

// Every allocation DriverEntry makes, failed in turn: the load either fails
// and leaves nothing behind, or succeeds in full.
TEST_F(DriverEntryTest, AllocationFailuresLeaveNothingBehind)
{
    // Raises n until a load succeeds without the failure having been hit. If a load made three
    // allocations, n = 1 to 3 would each fail one of them, and n = 4 would inject nothing and end
    // the loop.
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        // Every round starts from a fresh boot, so nothing a previous round did can affect the
        // next one.
        ntsim::Boot({});
        ntsim::FailNthAllocation(n);
        NTSTATUS status = ntsim::LoadDriver(DriverEntry);
        uint64_t injected = ntsim::InjectedFailures();
        // Disarmed before the device is opened, so that a failure not yet used up can't strike the
        // open or the unload. The number read just above thus covers the load alone.
        ntsim::ClearFaultInjection();
        if (NT_SUCCESS(status)) {
            long long handle = ntsim::OpenDevice(kDosName);
            EXPECT_GT(handle, 0);
            ntsim::CloseDevice(handle);
            ntsim::UnloadDriver();
            if (injected == 0) break;  // past the last allocation of the load
            // The load got through despite a failed allocation. The open and unload above have
            // shown that it is usable, and later allocations are still to be tried.
            continue;
        }
        EXPECT_EQ(injected, 1u);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(GlobalDeviceExtension, nullptr);
        EXPECT_LT(ntsim::OpenDevice(kDosName), 0);
        EXPECT_EQ(ntsim::UnloadReport(), "");
        // Only failed loads get this far. The limit stops the loop if the load fails for every n,
        // since the break above would then never be reached.
        ASSERT_LT(n, 50u) << "DriverEntry keeps failing";
    }
}

TEST_F(ControlDeviceTest, CreateAndCloseAreAnnounced)
{
    // The close must come first, because the exclusive device would refuse a second handle.
    ntsim::CloseDevice(handle_);
    long long again = ntsim::OpenDevice(kDosName);
    ASSERT_GT(again, 0);
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: IRP_MJ_CLOSE\nTARN.SYS: IRP_MJ_CREATE\n");
    handle_ = again;
}

TEST_F(ControlDeviceTest, SecondOpenFailsWhileAHandleIsHeld)
{
    long long second = ntsim::OpenDevice(kDosName);
    EXPECT_LT(second, 0);
    // The exclusive flag is enforced before the create request is dispatched, so zanDispatch
    // prints nothing.
    EXPECT_EQ(ntsim::DebugText(), "") << "a refused open must not reach the driver";

    ntsim::CloseDevice(handle_);
    handle_ = ntsim::OpenDevice(kDosName);
    EXPECT_GT(handle_, 0) << "the device is free again once the handle is closed";
}

TEST_F(ControlDeviceTest, NoAdapterGivesCountZeroAndNoRecords)
{
    auto count = Request(IOCTL_GET_PORT_COUNT, {}, 4);
    EXPECT_EQ(count.status, STATUS_SUCCESS);
    EXPECT_EQ(count.information, 4u);
    EXPECT_EQ(CountOf(count), 0u);

    // There is room for four records, yet information must be 0: it reports the bytes written, not
    // the size of the buffer.
    auto all = Request(IOCTL_READ_ALL_PORTS, {}, 28 * 4);
    EXPECT_EQ(all.status, STATUS_SUCCESS);
    EXPECT_EQ(all.information, 0u);
    EXPECT_TRUE(all.output.empty());

    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nTARN.SYS: IRP_MJ_DEVICE_CONTROL\n");
    EXPECT_EQ(ntsim::Stats().outstanding, 0u) << "no scratch buffer may stay behind";
}

TEST_F(ControlDeviceTest, RegisteredPortsAreCountedAndReadInPortOrder)
{
    FakeAdapters adapters;
    // Added in descending order, so that a reply in order of registration would fail the
    // comparisons below.
    adapters.Add(9);
    adapters.Add(2);

    auto count = Request(IOCTL_GET_PORT_COUNT, {}, 4);
    EXPECT_EQ(count.status, STATUS_SUCCESS);
    EXPECT_EQ(CountOf(count), 2u);

    // A larger buffer than needed is fine; only the records come back.
    auto all = Request(IOCTL_READ_ALL_PORTS, {}, 28 * 5);
    EXPECT_EQ(all.status, STATUS_SUCCESS);
    // Two records of 28 bytes, not the 140 bytes offered.
    EXPECT_EQ(all.information, 56u);
    auto records = Records(all);
    ASSERT_EQ(records.size(), 2u);
    PORT_CONFIG expected_first{};
    expected_first.portnumber = 2;
    PORT_CONFIG expected_second{};
    expected_second.portnumber = 9;
    // Unconfigured ports: nothing but the port number is set.
    EXPECT_EQ(std::memcmp(&records[0], &expected_first, sizeof(PORT_CONFIG)), 0);
    EXPECT_EQ(std::memcmp(&records[1], &expected_second, sizeof(PORT_CONFIG)), 0);
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
}

TEST_F(ControlDeviceTest, UnknownCodesFailWithoutData)
{
    // A control code holds the device type from bit 16 up and the function number in bits 2 to 13.
    // The first two codes are thus functions 0x814 and 0x80F, and the third has device type 0x8101
    // instead of 0x8100.
    const ULONG codes[] = {
        0x81002050u,  // the function after the last one
        0x8100203Cu,  // the function before the first one
        0x81012040u,  // another device type
        0x8100C040u,  // read-all function asking for read and write access
        0x00000000u,
    };
    for (ULONG code : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << code);
        ntsim::ClearDebug();
        // Input and output are both long enough for any of the known requests here, so the refusal
        // must come from the code and not from a length check.
        auto result = Request(code, std::vector<uint8_t>(28, 0x11), 64);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.information, 0u);
        EXPECT_TRUE(result.output.empty());
        EXPECT_EQ(ntsim::DebugText(),
                  "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nTARN.SYS: unknown IRP_MJ_DEVICE_CONTROL\n");
    }
    // The request event was signalled each time: the device still answers.
    EXPECT_EQ(Request(IOCTL_GET_PORT_COUNT, {}, 4).status, STATUS_SUCCESS);
}

// One request with a buffer that is too short; input_length is the length to which a full record
// is cut.
struct ShortBufferCase {
    const char *name;
    ULONG code;
    size_t input_length;
    ULONG output_length;
};

// The lengths sit right at the limits: 3 is one below the 4-byte count, 55 one below two records,
// and 27 one below a single record. The 28-byte case shows that a buffer with room for just one of
// two records gets none, rather than a partial list.
TEST_F(ControlDeviceTest, ShortBuffersAreRefusedAndChangeNothing)
{
    FakeAdapters adapters;
    adapters.Add(3);
    adapters.Add(4);

    const ShortBufferCase cases[] = {
        {"count into 3 bytes", IOCTL_GET_PORT_COUNT, 0, 3},
        {"count into nothing", IOCTL_GET_PORT_COUNT, 0, 0},
        {"two records into 55 bytes", IOCTL_READ_ALL_PORTS, 0, 55},
        {"two records into one", IOCTL_READ_ALL_PORTS, 0, 28},
        {"record of 27 bytes", IOCTL_SET_PORT, 27, 0},
        {"no record", IOCTL_SET_PORT, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::ClearDebug();
        // A record that would make port 3 a static master, cut short.
        PORT_CONFIG record{};
        // The values form a usable configuration, so a record that slipped past the length check
        // would show up in LACPPortp[3] or LacpMode below.
        record.portnumber = 3;
        record.aggregationEnabled = 1;
        record.AggregatorPort = 1;
        record.AggregatorIdentifier = 3;
        auto input = Bytes(record);
        input.resize(c.input_length);

        auto result = Request(c.code, input, c.output_length);
        EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result.information, 0u);
        EXPECT_TRUE(result.output.empty());
        EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: IRP_MJ_DEVICE_CONTROL\n")
            << "the record must not reach the configuration engine";
        EXPECT_EQ(LACPPortp[3], nullptr);
        EXPECT_EQ(AdapterArray[3]->LacpMode, 0);
    }
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);
}

TEST_F(ControlDeviceTest, ReadAllWithoutScratchMemoryReturnsNoData)
{
    FakeAdapters adapters;
    adapters.Add(5);

    // The count starts here, not at the load, so this fails the first allocation the request
    // makes.
    ntsim::FailNthAllocation(1);
    auto result = Request(IOCTL_READ_ALL_PORTS, {}, 28);
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(ntsim::DebugText(),
              "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nZANMalloc : Not able to allocate memory ");

    ntsim::ClearFaultInjection();
    // Succeeding on the same handle also shows that the failed request let the next one have its
    // turn.
    auto again = Request(IOCTL_READ_ALL_PORTS, {}, 28);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.information, 28u);
}

// ---- concurrency on the real clock ----------------------------------------------

TEST(RealClockControlDeviceTest, ConcurrentRequestsRunOneAfterTheOther)
{
    // Real threads block and time out here, so this test uses the real clock. It has no fixture,
    // and therefore boots the kernel and shuts it down itself.
    ntsim::BootOptions options;
    options.clock = ntsim::ClockMode::Real;
    ntsim::Boot(options);
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    long long handle = ntsim::OpenDevice(kDosName);
    ASSERT_GT(handle, 0);
    ntsim::ClearDebug();

    // The first request to announce itself is held inside the dispatcher
    // until the second one either shows up there too (not serialised) or has
    // had a fair chance to.  The verdict comes from the order of the
    // messages, never from how long anything took.
    std::mutex mu;
    std::condition_variable changed;
    bool first_inside = false;
    bool second_sent = false;
    bool second_inside = false;
    // The sink runs on the thread that prints the message, so waiting in it holds that request
    // inside the dispatcher. Messages other than the announcement pass straight through.
    ntsim::SetDebugSink([&](const std::string &message) {
        if (message != "TARN.SYS: IRP_MJ_DEVICE_CONTROL\n") return;
        std::unique_lock<std::mutex> lock(mu);
        if (!first_inside) {
            first_inside = true;
            changed.notify_all();
            // Waiting releases mu, which lets the second thread set second_sent.
            changed.wait(lock, [&] { return second_sent; });
            // With requests taking turns, the second can't announce itself while the first is held
            // here, so this wait has to be bounded: it runs out and the first goes on. Without
            // turns, second_inside ends it early and both announcements stand next to each other
            // in the log.
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_inside; });
        } else {
            second_inside = true;
            changed.notify_all();
        }
    });

    // An unknown code makes each request print two messages, one on entry and one when it is
    // refused, so the log shows where each begins and ends.
    const ULONG unknown = 0x81002050u;
    ntsim::DeviceRequestResult first_result;
    ntsim::DeviceRequestResult second_result;
    std::thread first([&] { first_result = ntsim::DeviceIoControl(handle, unknown, {}, 0); });
    {
        std::unique_lock<std::mutex> lock(mu);
        // The second thread starts only once the first request is inside, which fixes which of the
        // two is held.
        changed.wait(lock, [&] { return first_inside; });
    }
    std::thread second([&] {
        {
            std::lock_guard<std::mutex> lock(mu);
            // Set before the device call, because that call may block until the first request is
            // done. Setting it afterwards would deadlock, as the first waits for this flag without
            // a time limit.
            second_sent = true;
            changed.notify_all();
        }
        second_result = ntsim::DeviceIoControl(handle, unknown, {}, 0);
    });
    first.join();
    second.join();
    // The sink refers to local variables of this test, so it is removed before they go out of
    // scope.
    ntsim::SetDebugSink(nullptr);

    EXPECT_EQ(first_result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second_result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ntsim::DebugText(),
              "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nTARN.SYS: unknown IRP_MJ_DEVICE_CONTROL\n"
              "TARN.SYS: IRP_MJ_DEVICE_CONTROL\nTARN.SYS: unknown IRP_MJ_DEVICE_CONTROL\n");

    ntsim::CloseDevice(handle);
    ntsim::UnloadDriver();
    ntsim::Shutdown();
}

// ---- unload ------------------------------------------------------------------

class UnloadTest : public testkit::VirtualKernelTest {
protected:
    // Opens no handle, so the tests can unload at once and the debug text holds just the unload's
    // own message.
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
        ntsim::ClearDebug();
    }
};

TEST_F(UnloadTest, WithNothingRegisteredOnlyTheLinkAndDeviceGo)
{
    ntsim::UnloadDriver();  // includes the leak check
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: unloading\n");
    EXPECT_EQ(GlobalDeviceExtension, nullptr);
    EXPECT_LT(ntsim::OpenDevice(kDosName), 0);
    EXPECT_EQ(ntsim::Stats().outstanding, 0u);

    // Both names are free again: a second load creates them anew.
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    long long handle = ntsim::OpenDevice(kDosName);
    EXPECT_GT(handle, 0);
    ntsim::CloseDevice(handle);
    ntsim::UnloadDriver();
}

TEST_F(UnloadTest, FreesGlobalLockAndEveryDeferredRecord)
{
    ZANInitializeLock(&GlobalLock, 0);
    // The first, an inner and the last valid index, so that a cleanup loop that starts late or
    // stops early leaves a record behind.
    const ULONG slots[] = {0, 17, MAX_PORTS - 1};
    for (ULONG slot : slots) {
        // The record comes from the driver's own allocator because the unload is what frees it;
        // the test must not free it as well.
        DeferPortInfoList[slot] = static_cast<PPORT_CONFIG>(ZANMalloc(PORT_CONFIG_SIZE, ZAN_MALLOC_ZERO));
        ASSERT_NE(DeferPortInfoList[slot], nullptr);
    }

    ntsim::UnloadDriver();  // a leak here is a verifier stop
    EXPECT_EQ(ntsim::UnloadReport(), "");
    EXPECT_EQ(GlobalLock, nullptr);
    for (ULONG slot = 0; slot < MAX_PORTS; slot++) EXPECT_EQ(DeferPortInfoList[slot], nullptr);
    EXPECT_EQ(ntsim::DebugText(), "TARN.SYS: unloading\n");
}

// ---- failed loads ----------------------------------------------------------------

class FailedLoadTest : public testkit::VirtualKernelTest {};

TEST_F(FailedLoadTest, TakenLinkNameFailsTheLoadAndRemovesTheDevice)
{
    UNICODE_STRING link;
    UNICODE_STRING target;
    // This is the link name DriverEntry creates, so its own attempt collides. The target is a mere
    // name and needs no device behind it.
    RtlInitUnicodeString(&link, u"\\DosDevices\\TARN");
    RtlInitUnicodeString(&target, u"\\Device\\somethingelse");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

    NTSTATUS status = ntsim::LoadDriver(DriverEntry);
    // The load returns the status of the failed link creation itself.
    EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(ntsim::DebugText(),
              "TARN.SYS: entering DriverEntry\nTARN.SYS: IoCreateSymbolicLink failed\n");
    EXPECT_EQ(GlobalDeviceExtension, nullptr);
    EXPECT_EQ(ntsim::UnloadReport(), "");

    // The device name was released with the device.
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    ntsim::ClearDebug();
    // This load runs on the same boot, so a device left over from the failed one would still hold
    // the name and make it fail.
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    long long handle = ntsim::OpenDevice(kDosName);
    EXPECT_GT(handle, 0);
    ntsim::CloseDevice(handle);
    ntsim::UnloadDriver();
}

}  // namespace
