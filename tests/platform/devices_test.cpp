// SPDX-License-Identifier: Apache-2.0
// Device objects, symbolic links, the loader and the user-mode requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "testkit.h"

namespace platform_test {

// Loads a small driver into the simulated kernel and checks how device objects, symbolic links,
// opens, control requests and unloading behave. Entry creates the device and its link and
// registers Dispatch and Unload, which then serve the requests the tests make through ntsim. The
// driver routines and the tests share the global seen: the routines record there what they
// received, and the tests set its switches to make a create fail, a request stay uncompleted or an
// unload leave the device behind. SetUp must reset seen before it loads the driver, because Entry
// already writes to it.
constexpr ULONG kEcho = CTL_CODE(0x8100, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kRefuse = CTL_CODE(0x8100, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Not zero, so that Entry has real bytes to look at when it checks that the extension starts out
// cleared.
constexpr ULONG kExtensionSize = 48;

// What the small driver below saw.
struct Seen {
    std::vector<UCHAR> majors;
    std::vector<KIRQL> irqls;
    ULONG code = 0, input_length = 0, output_length = 0;
    std::vector<uint8_t> input;
    std::u16string registry_path;
    bool extension_zeroed = false;
    // From here on the fields are switches that a test sets and the driver obeys; those above are
    // what the driver recorded.
    NTSTATUS create_status = STATUS_SUCCESS;
    bool complete = true;
    bool leave_device_at_unload = false;
};
Seen seen;
PDEVICE_OBJECT control_device;

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    seen.majors.push_back(stack->MajorFunction);
    seen.irqls.push_back(KeGetCurrentIrql());
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_CREATE) irp->IoStatus.Status = seen.create_status;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        auto &p = stack->Parameters.DeviceIoControl;
        seen.code = p.IoControlCode;
        seen.input_length = p.InputBufferLength;
        seen.output_length = p.OutputBufferLength;
        auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        // Copied before any answer is written: with METHOD_BUFFERED, input and output share this
        // one system buffer.
        seen.input.assign(buffer, buffer + p.InputBufferLength);
        if (p.IoControlCode == kEcho) {
            // Answers with the input reversed, as many bytes as fit.
            ULONG n = std::min(p.InputBufferLength, p.OutputBufferLength);
            // Reversing in place and back again leaves seen.input in the order received. For input
            // 1 2 3 4 5 and room for 3 bytes, n is 3 and the buffer begins with 5 4 3.
            std::reverse(seen.input.begin(), seen.input.end());
            std::copy(seen.input.begin(), seen.input.begin() + n, buffer);
            std::reverse(seen.input.begin(), seen.input.end());
            irp->IoStatus.Information = n;
        } else {
            // Any code other than kEcho gets one byte together with an error status, so a test can
            // tell whether that byte is held back. The request must bring a buffer of at least one
            // byte.
            buffer[0] = 0xEE;
            irp->IoStatus.Information = 1;
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        }
    }
    // Read before the completion, because the IRP no longer belongs to the driver once
    // IoCompleteRequest was called.
    NTSTATUS status = irp->IoStatus.Status;
    if (seen.complete) IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// RtlInitUnicodeString copies nothing: the result points at the caller's text, which must outlive
// it. The string literals passed here last as long as the program.
UNICODE_STRING Name(PCWSTR text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

VOID NTAPI Unload(PDRIVER_OBJECT driver)
{
    // Returns with both the device and its link still present, for the test of an incomplete
    // unload.
    if (seen.leave_device_at_unload) return;
    UNICODE_STRING link = Name(u"\\DosDevices\\TARN");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    // Length counts bytes and a UNICODE_STRING need not be terminated, so the number of characters
    // is Length / 2.
    seen.registry_path.assign(registry_path->Buffer, registry_path->Length / 2);
    seen.irqls.push_back(KeGetCurrentIrql());
    UNICODE_STRING device_name = Name(u"\\Device\\tarn");
    // The TRUE makes the device exclusive, which the tests of a second open and of a failed open
    // depend on.
    NTSTATUS status = IoCreateDevice(driver, kExtensionSize, &device_name, 0x8100, 0, TRUE, &control_device);
    if (!NT_SUCCESS(status)) return status;
    auto *extension = static_cast<uint8_t *>(control_device->DeviceExtension);
    seen.extension_zeroed = std::all_of(extension, extension + kExtensionSize, [](uint8_t b) { return b == 0; });
    UNICODE_STRING link = Name(u"\\DosDevices\\TARN");
    status = IoCreateSymbolicLink(&link, &device_name);
    if (!NT_SUCCESS(status)) {
        // A driver whose entry routine fails gets no call to its unload routine, so the device has
        // to be removed here.
        IoDeleteDevice(control_device);
        return status;
    }
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_CREATE] = Dispatch;
    driver->MajorFunction[IRP_MJ_CLOSE] = Dispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    return STATUS_SUCCESS;
}

}  // namespace platform_test

using namespace platform_test;

class DevicesTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        seen = Seen{};
        ASSERT_EQ(ntsim::LoadDriver(Entry), STATUS_SUCCESS);
    }
};

TEST_F(DevicesTest, LoadCreatesTheDeviceAndUnloadRemovesIt)
{
    PDRIVER_OBJECT driver = ntsim::LoadedDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->DeviceObject, control_device);
    EXPECT_EQ(control_device->DriverObject, driver);
    EXPECT_EQ(control_device->DeviceType, 0x8100u);
    EXPECT_TRUE(control_device->Exclusive);
    EXPECT_TRUE(seen.extension_zeroed);
    EXPECT_EQ(seen.registry_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarn");
    // Exactly one entry: Entry has run, and no request has reached Dispatch yet.
    EXPECT_EQ(seen.irqls, std::vector<KIRQL>{PASSIVE_LEVEL});

    ntsim::UnloadDriver();
    EXPECT_EQ(ntsim::LoadedDriver(), nullptr);
    // Unload deleted the link, so the name no longer leads to a device.
    EXPECT_EQ(ntsim::OpenDevice("\\\\.\\tarn"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DevicesTest, ExclusiveDeviceAdmitsOneHandleWithoutAskingTheDriver)
{
    long long first = ntsim::OpenDevice("\\\\.\\tarn");
    ASSERT_GT(first, 0);
    // The name differs from the first only in case, so the refusal comes from the open handle and
    // not from an unknown name.
    long long second = ntsim::OpenDevice("\\\\.\\TARN");
    EXPECT_LT(second, 0);
    EXPECT_EQ(seen.majors, std::vector<UCHAR>{IRP_MJ_CREATE}) << "the refused open never reached the driver";
    ntsim::CloseDevice(first);
    EXPECT_EQ(seen.majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLOSE}));
    long long third = ntsim::OpenDevice("\\\\.\\Tarn");
    EXPECT_GT(third, 0);
    ntsim::CloseDevice(third);
    for (KIRQL irql : seen.irqls) EXPECT_EQ(irql, PASSIVE_LEVEL);
    // The first handle stays invalid after its close, even though another open succeeded in
    // between.
    EXPECT_EQ(ntsim::DeviceIoControl(first, kEcho, {}, 0).status, STATUS_INVALID_HANDLE);
}

TEST_F(DevicesTest, AFailedCreateGivesNoHandle)
{
    seen.create_status = STATUS_ACCESS_DENIED;
    EXPECT_EQ(ntsim::OpenDevice("\\\\.\\tarn"), STATUS_ACCESS_DENIED);
    seen.create_status = STATUS_SUCCESS;
    // The device is exclusive, so this open would be refused if the failed one still counted as a
    // handle.
    long long handle = ntsim::OpenDevice("\\\\.\\tarn");
    EXPECT_GT(handle, 0) << "the failed open left no handle counted";
    ntsim::CloseDevice(handle);
    EXPECT_EQ(ntsim::OpenDevice("\\\\.\\nosuch"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DevicesTest, BufferedControlRequestsCopyInputInAndInformationBytesOut)
{
    long long handle = ntsim::OpenDevice("\\\\.\\tarn");
    ASSERT_GT(handle, 0);
    ntsim::DeviceRequestResult r = ntsim::DeviceIoControl(handle, kEcho, {1, 2, 3, 4, 5}, 3);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.code, kEcho);
    EXPECT_EQ(seen.input_length, 5u);
    EXPECT_EQ(seen.output_length, 3u);
    EXPECT_EQ(seen.input, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(r.information, 3u);
    EXPECT_EQ(r.output, (std::vector<uint8_t>{5, 4, 3}));

    // With no input n is min(0, 28) = 0, so the request succeeds and returns no bytes despite the
    // room offered.
    r = ntsim::DeviceIoControl(handle, kEcho, {}, 28);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(r.output.empty());

    // Dispatch reports one byte of information here, but the error status keeps it from the
    // caller.
    r = ntsim::DeviceIoControl(handle, kRefuse, {9}, 4);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(r.output.empty()) << "nothing is copied back for an error status";
    ntsim::CloseDevice(handle);
}

TEST_F(DevicesTest, NamesAndLinksCollideAndMissingLinksAreReported)
{
    // Both names are spelled in another case than the ones Entry used, so the collisions also show
    // that case is ignored.
    UNICODE_STRING device_name = Name(u"\\DEVICE\\TARN");
    UNICODE_STRING link = Name(u"\\DosDevices\\tarn");
    UNICODE_STRING missing = Name(u"\\DosDevices\\other");
    PDEVICE_OBJECT device;
    EXPECT_EQ(IoCreateDevice(ntsim::LoadedDriver(), 0, &device_name, 0, 0, FALSE, &device),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device_name), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DevicesTest, UnloadWithAHandleOpenIsAStop)
{
    long long handle = ntsim::OpenDevice("\\\\.\\tarn");
    ASSERT_GT(handle, 0);
    // The death statement runs in a child process, so in this process the driver is still loaded
    // and the handle still has to be closed.
    EXPECT_DEATH(ntsim::UnloadDriver(), "VERIFIER STOP: UnloadDriver with 1 device handle\\(s\\) open");
    ntsim::CloseDevice(handle);
}

TEST_F(DevicesTest, UnloadLeavingTheDeviceIsAStop)
{
    seen.leave_device_at_unload = true;
    // Four backslashes in the source are two in the pattern, which match a single one in the
    // device's name.
    EXPECT_DEATH(ntsim::UnloadDriver(),
                 "VERIFIER STOP: driver unloaded with device objects or links left.*"
                 "device object .*\\\\Device\\\\tarn.*symbolic link");
}

TEST_F(DevicesTest, RequestNotCompletedIsAStop)
{
    // Dispatch still returns a success status, so the stop depends on the missing
    // IoCompleteRequest alone.
    seen.complete = false;
    EXPECT_DEATH(ntsim::OpenDevice("\\\\.\\tarn"), "VERIFIER STOP: dispatch routine returned without completing IRP");
}
