// SPDX-License-Identifier: Apache-2.0
// The user-mode side of a device: open, close and buffered control
// requests, each sent in the caller's thread at PASSIVE_LEVEL.
#include <algorithm>
#include <cstring>

#include "nt_names.h"
#include "object_namespace.h"

namespace ntsim {
namespace detail {
namespace {

// Maps numeric handles to devices and turns open, close and control calls into IRPs passed to
// SendRequest. This table has its own mutex, while each device's OpenHandles count is guarded by
// the namespace mutex. Neither mutex is held while a request is in the driver, and the two are
// never held together here. A handle enters the table only after the driver has accepted the
// create.
struct UserHandles {
    std::mutex mu;
    // Incremented before use, so the first handle is 1. Handles stay positive and cannot be
    // mistaken for the negative failure statuses OpenDevice returns through the same type.
    long long next = 0;
    std::map<long long, PDEVICE_OBJECT> open;  // null once the device is gone
};

UserHandles &Handles()
{
    static UserHandles &handles = *new UserHandles;  // never destroyed: used until exit
    return handles;
}

// A severity "error" status: nothing is copied back to the caller.
bool IsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// Returns null both for a handle not in the table and for one whose device is gone; `known` tells
// the two apart.
PDEVICE_OBJECT DeviceOf(long long handle, bool &known)
{
    UserHandles &h = Handles();
    std::lock_guard<std::mutex> guard(h.mu);
    auto it = h.open.find(handle);
    known = it != h.open.end();
    return known ? it->second : nullptr;
}

}  // namespace

// Entries are nulled, not erased, so an orphaned handle still counts as open until it is closed,
// and closing it sends nothing to the driver.
void OrphanUserHandles(PDEVICE_OBJECT device)
{
    UserHandles &h = Handles();
    std::lock_guard<std::mutex> guard(h.mu);
    for (auto &[handle, d] : h.open) {
        if (d == device) d = nullptr;
    }
}

// The counter is not reset, so a handle from before the reset does not come to name a later open.
void ResetUserHandles()
{
    UserHandles &h = Handles();
    std::lock_guard<std::mutex> guard(h.mu);
    h.open.clear();
}

size_t OpenUserHandles()
{
    UserHandles &h = Handles();
    std::lock_guard<std::mutex> guard(h.mu);
    return h.open.size();
}

}  // namespace detail

long long OpenDevice(const std::string &dos_name)
{
    using namespace detail;
    ObjectNamespace &ns = Names();
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(ns.mu);
        device = ResolveLocked(Utf16(dos_name));
        if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        // An exclusive device admits one handle; the slot is taken before
        // the driver sees the create, so two racing opens cannot both pass.
        if (device->Exclusive && device->OpenHandles > 0) return STATUS_ACCESS_DENIED;
        ++device->OpenHandles;
    }
    // Sent with the namespace mutex released; the slot counted above keeps a second exclusive open
    // out meanwhile.
    IRP irp{};
    irp.CurrentStackLocation.MajorFunction = IRP_MJ_CREATE;
    NTSTATUS status = SendRequest(device, &irp);
    if (!NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(ns.mu);
        // The driver refused the create, so the slot is given back.
        --device->OpenHandles;
        return status;
    }
    UserHandles &h = Handles();
    std::lock_guard<std::mutex> guard(h.mu);
    long long handle = ++h.next;
    h.open[handle] = device;
    return handle;
}

void CloseDevice(long long handle)
{
    using namespace detail;
    PDEVICE_OBJECT device;
    {
        UserHandles &h = Handles();
        std::lock_guard<std::mutex> guard(h.mu);
        auto it = h.open.find(handle);
        if (it == h.open.end()) return;
        device = it->second;
        // Erased before any request is sent, so a second close of the same handle finds nothing
        // and returns.
        h.open.erase(it);
    }
    if (device == nullptr) return;
    // Cleanup goes before close. A driver without a cleanup routine is not sent that request, but
    // close is sent regardless.
    for (UCHAR major : {static_cast<UCHAR>(IRP_MJ_CLEANUP), static_cast<UCHAR>(IRP_MJ_CLOSE)}) {
        PDRIVER_OBJECT driver = device->DriverObject;
        if (major == IRP_MJ_CLEANUP && (driver == nullptr || driver->MajorFunction[major] == nullptr)) continue;
        IRP irp{};
        irp.CurrentStackLocation.MajorFunction = major;
        SendRequest(device, &irp);
    }
    // The slot is freed only after the close request returns, so an exclusive device cannot be
    // reopened while its close is still running.
    std::lock_guard<std::mutex> guard(Names().mu);
    --device->OpenHandles;
}

DeviceRequestResult DeviceIoControl(long long handle, ULONG code, const std::vector<uint8_t> &input,
                                    ULONG output_length)
{
    using namespace detail;
    DeviceRequestResult result;
    bool known = false;
    PDEVICE_OBJECT device = DeviceOf(handle, known);
    if (device == nullptr) {
        result.status = STATUS_INVALID_HANDLE;
        return result;
    }
    // The low two bits of a control code hold its transfer method.
    if ((code & 3) != METHOD_BUFFERED) {
        result.status = STATUS_NOT_IMPLEMENTED;  // only buffered requests are modelled
        return result;
    }
    auto input_length = static_cast<ULONG>(input.size());
    // One buffer serves both directions, so it takes the larger size. With 4 bytes in and 16 out
    // it holds 16: the input, then 12 bytes of 0xCD, which show up in the output if the driver
    // claims them without writing them.
    std::vector<uint8_t> system_buffer(std::max(input_length, output_length), 0xCD);
    if (!input.empty()) std::memcpy(system_buffer.data(), input.data(), input.size());
    IRP irp{};
    irp.AssociatedIrp.SystemBuffer = system_buffer.empty() ? nullptr : system_buffer.data();
    IO_STACK_LOCATION &stack = irp.CurrentStackLocation;
    stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack.Parameters.DeviceIoControl.OutputBufferLength = output_length;
    stack.Parameters.DeviceIoControl.InputBufferLength = input_length;
    stack.Parameters.DeviceIoControl.IoControlCode = code;
    stack.Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
    result.status = SendRequest(device, &irp);
    // Must come before the copy below, which trusts Information as a length within system_buffer.
    if (irp.IoStatus.Information > output_length && !IsError(result.status)) {
        Stop("control request " + Hex(code) + " completed with " +
                 std::to_string(irp.IoStatus.Information) + " bytes of output for a buffer of " +
                 std::to_string(output_length),
             "  the I/O manager would copy past the caller's output buffer");
    }
    result.information = static_cast<ULONG>(irp.IoStatus.Information);
    // Warnings still return data: 0x80000005 has top bits 2 and is copied, while a 0xC... status
    // has 3 and is not. Information is reported in both cases.
    if (!IsError(result.status)) {
        result.output.assign(system_buffer.begin(), system_buffer.begin() + result.information);
    }
    return result;
}

}  // namespace ntsim
