// SPDX-License-Identifier: Apache-2.0
// The loader: plays the service control manager starting and stopping the
// driver's service.  DriverEntry and the unload routine run at
// PASSIVE_LEVEL in the caller's thread; unload ends with the leak check.
#include <memory>

#include "nt_names.h"
#include "object_namespace.h"

namespace ntsim {
namespace detail {
namespace {

// Keeps at most one driver image in a process-wide slot. LoadDriver fills the slot before it calls
// the entry routine, so code running inside that routine already finds the driver object through
// LoadedDriver; a failing status empties the slot again. RunUnload is the shared first part of
// both unload functions, which differ in the leak check that follows it.
struct LoadedImage {
    DRIVER_OBJECT object{};
    std::u16string driver_name;
    std::u16string registry_path;
    UNICODE_STRING registry_path_string{};
};

std::unique_ptr<LoadedImage> &Loaded()
{
    static std::unique_ptr<LoadedImage> &image = *new std::unique_ptr<LoadedImage>;  // never destroyed: used until exit
    return image;
}

// Reads the calling thread's own state, so it must run while the caller's IrqlScope is still open:
// the scope's destructor restores the saved level and would hide a raise that the driver never
// lowered.
void CheckReturnedAtPassive(const char *what)
{
    if (Thread().irql != PASSIVE_LEVEL || !Thread().held.empty()) {
        Stop(std::string(what) + " returned at IRQL " + std::to_string(Thread().irql) + " holding " +
             std::to_string(Thread().held.size()) + " spin lock(s)");
    }
}

std::string DevicesLeft(PDRIVER_OBJECT driver)
{
    std::string text;
    std::lock_guard<std::mutex> guard(Names().mu);
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        // A device with no entry in the map gets an empty name here and prints as "".
        text += "  device object " + Hex(d) + " \"" + Utf8(Names().names[d]) + "\" still exists\n";
    }
    // Links record no owner, so each one still in the namespace is reported, whichever code
    // created it.
    for (const auto &[link, target] : Names().links) {
        text += "  symbolic link \"" + Utf8(link) + "\" -> \"" + Utf8(target) + "\" still exists\n";
    }
    return text;
}

}  // namespace

// A new boot forgets the image; its driver object is not freed, since
// nothing calls the driver's unload routine for it.
void ResetLoader() { (void)Loaded().release(); }

}  // namespace detail

NTSTATUS LoadDriver(DriverEntryRoutine entry, const std::string &service_name)
{
    using namespace detail;
    if (Loaded()) Stop("LoadDriver while a driver is loaded");
    RequirePassive("LoadDriver");
    auto image = std::make_unique<LoadedImage>();
    image->driver_name = u"\\Driver\\" + Utf16(service_name);
    image->registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Utf16(service_name);
    DRIVER_OBJECT &d = image->object;
    d.Type = 4;  // IO_TYPE_DRIVER
    d.Size = sizeof(DRIVER_OBJECT);
    d.DriverInit = entry;
    // The counted strings borrow the buffers of the image's own strings. The image lives on the
    // heap, so moving the unique_ptr below leaves these pointers valid; changing either string
    // afterwards could leave them dangling.
    d.DriverName.Buffer = image->driver_name.data();
    // Lengths are in bytes without a terminator: "\Driver\tarn" has 12 characters, so Length is
    // 24.
    d.DriverName.Length = static_cast<USHORT>(image->driver_name.size() * sizeof(WCHAR));
    d.DriverName.MaximumLength = d.DriverName.Length;
    image->registry_path_string.Buffer = image->registry_path.data();
    image->registry_path_string.Length = static_cast<USHORT>(image->registry_path.size() * sizeof(WCHAR));
    image->registry_path_string.MaximumLength = image->registry_path_string.Length;
    Loaded() = std::move(image);
    NTSTATUS status;
    {
        IrqlScope level(PASSIVE_LEVEL);
        status = entry(&Loaded()->object, &Loaded()->registry_path_string);
        CheckReturnedAtPassive("DriverEntry");
    }
    if (!NT_SUCCESS(status)) {
        std::string left;
        {
            std::lock_guard<std::mutex> guard(Names().mu);
            // The list hangs off the driver object inside the image, so it is walked before the
            // reset below frees that object.
            for (PDEVICE_OBJECT dev = Loaded()->object.DeviceObject; dev != nullptr; dev = dev->NextDevice) {
                left += "  device object " + Hex(dev) + " still exists\n";
            }
        }
        if (!left.empty()) Stop("DriverEntry failed and left device objects behind", left);
        Loaded().reset();
    }
    return status;
}

NTSTATUS LoadDriver(DriverEntryRoutine entry) { return LoadDriver(entry, "tarn"); }

namespace {

// The service stop up to the leak check.
void RunUnload()
{
    using namespace detail;
    if (!Loaded()) Stop("UnloadDriver with no driver loaded");
    RequirePassive("UnloadDriver");
    PDRIVER_OBJECT driver = &Loaded()->object;
    if (driver->DriverUnload == nullptr) Stop("UnloadDriver: the driver registered no unload routine");
    if (size_t open = OpenUserHandles()) {
        Stop("UnloadDriver with " + std::to_string(open) + " device handle(s) open",
             "  the kernel unloads a driver only after every handle on its devices is closed");
    }
    {
        IrqlScope level(PASSIVE_LEVEL);
        driver->DriverUnload(driver);
        CheckReturnedAtPassive("the unload routine");
    }
    // Must precede the reset, because `driver` points into the image. The lock in DevicesLeft is
    // released before Stop is called.
    std::string left = DevicesLeft(driver);
    if (!left.empty()) Stop("driver unloaded with device objects or links left", left);
    Loaded().reset();
}

}  // namespace

void UnloadDriver()
{
    RunUnload();
    CheckUnloadClean();
}

std::string UnloadDriverWithReport()
{
    RunUnload();
    return UnloadReport();
}

// The pointer stays valid only until the driver is unloaded or its entry routine fails; with no
// image loaded the result is null.
PDRIVER_OBJECT LoadedDriver() { return detail::Loaded() ? &detail::Loaded()->object : nullptr; }

}  // namespace ntsim
