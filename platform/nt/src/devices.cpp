// SPDX-License-Identifier: Apache-2.0
// Device objects.  The extension follows the object in one zero-filled
// block; the I/O manager's memory, so not counted as the driver's pool.
#include <cstdlib>

#include "nt_names.h"
#include "object_namespace.h"

using namespace ntsim::detail;

namespace {

// The object's size is rounded up to a multiple of 16, so a 184-byte object would put the
// extension at 192 and keep it aligned for any ordinary type.
constexpr size_t kExtensionOffset = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;

}  // namespace

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, ULONG DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT *DeviceObject)
{
    RequirePassive("IoCreateDevice");
    *DeviceObject = nullptr;
    std::u16string name = FromUnicodeString(DeviceName);
    ObjectNamespace &ns = Names();
    std::lock_guard<std::mutex> guard(ns.mu);
    // Names are compared in folded form, and devices without a name never collide.
    if (!name.empty() && ns.devices.count(Folded(name)) != 0) return STATUS_OBJECT_NAME_COLLISION;
    void *block = std::calloc(1, kExtensionOffset + DeviceExtensionSize);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto *device = static_cast<PDEVICE_OBJECT>(block);
    device->Type = 3;  // IO_TYPE_DEVICE
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->DeviceExtension = DeviceExtensionSize ? static_cast<char *>(block) + kExtensionOffset : nullptr;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->Exclusive = Exclusive ? TRUE : FALSE;
    if (DriverObject != nullptr) {
        // New devices go to the head of the driver's list, so a walk along NextDevice meets the
        // newest first.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    if (!name.empty()) ns.devices[Folded(name)] = device;
    // Unnamed devices are recorded too, with an empty name, because IoDeleteDevice accepts only
    // objects it finds in this map.
    ns.names[device] = name;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    RequirePassive("IoDeleteDevice");
    ObjectNamespace &ns = Names();
    {
        std::unique_lock<std::mutex> guard(ns.mu);
        auto it = ns.names.find(DeviceObject);
        if (it == ns.names.end()) {
            guard.unlock();
            Stop("IoDeleteDevice of unknown device object " + Hex(DeviceObject),
                 "  deleted at " + DescribeSite(CaptureStack(), SiteKind::Allocation));
        }
        // The lookup key is folded again from the stored name, just as at creation; an unnamed
        // device has no entry to remove.
        if (!it->second.empty()) ns.devices.erase(Folded(it->second));
        ns.names.erase(it);
        if (PDRIVER_OBJECT driver = DeviceObject->DriverObject) {
            // p points at the link that leads to the current device, so unlinking the head and
            // unlinking a later entry are the same assignment.
            for (PDEVICE_OBJECT *p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
                if (*p == DeviceObject) {
                    *p = DeviceObject->NextDevice;
                    break;
                }
            }
        }
    }
    // This comes before the free, while the address still belongs to this device; afterwards
    // calloc could give it to a new one.
    OrphanUserHandles(DeviceObject);
    std::free(DeviceObject);
}
