// SPDX-License-Identifier: Apache-2.0
// adapter_discovery.cpp - walks the adapter driver's instances in the
// registry on every lookup; the first instance that cannot be read fails
// the whole lookup.
#include "adapter_discovery.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace qelzan {

namespace {

static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is 148 bytes");

DWORD g_os_major = 0;

constexpr const char *kRootKey = "SYSTEM\\CurrentControlSet";
constexpr const char *kVersion4Service = "KM40615";
constexpr const char *kVersion5Service = "km40615";
constexpr const char *kVersion4NameFormat = "[%c] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter";
// "Services\KM40615" is 16 characters: the instance's number follows.
constexpr size_t kVersion4NumberPosition = 16;
// Instance indexes are 16-bit: no lookup goes beyond this many.
constexpr long kMaxInstances = 65536;

bool Version5() { return g_os_major >= 5; }

// Closes a key when it goes out of scope.
class KeyGuard {
public:
    KeyGuard() = default;
    ~KeyGuard()
    {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    KeyGuard(const KeyGuard &) = delete;
    KeyGuard &operator=(const KeyGuard &) = delete;
    HKEY *out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

bool Open(HKEY parent, const char *path, REGSAM access, KeyGuard &key)
{
    return RegOpenKeyExA(parent, path, 0, access, key.out()) == ERROR_SUCCESS;
}

// A value into a kRegistryBufferSize buffer as text; a value that does not
// fit, NUL included, fails.
bool ReadText(HKEY key, const char *name, char *buffer)
{
    DWORD size = kRegistryBufferSize;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size) != ERROR_SUCCESS)
        return false;
    if (size == 0) {
        buffer[0] = '\0';
        return true;
    }
    if (buffer[size - 1] != '\0') {
        if (size >= kRegistryBufferSize) return false;
        buffer[size] = '\0';
    }
    return true;
}

bool Format(char *buffer, const char *format, const char *argument)
{
    int length = std::snprintf(buffer, kRegistryBufferSize, format, argument);
    return length >= 0 && static_cast<DWORD>(length) < kRegistryBufferSize;
}

// Version 4: the position of the subkey named exactly `service_name` among
// the subkeys of "Services", from index 1 on (index 0 must be readable but
// is not compared); -1 when there is none or the list cannot be read.
long FindServiceKey(HKEY services, const char *service_name)
{
    char name[kRegistryBufferSize];
    DWORD size = kRegistryBufferSize;
    if (RegEnumKeyExA(services, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return -1;
    for (DWORD index = 1;; ++index) {
        size = kRegistryBufferSize;
        if (RegEnumKeyExA(services, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return -1;
        if (std::strcmp(name, service_name) == 0) return static_cast<long>(index);
    }
}

USHORT HexValue(char c)
{
    if (c >= '0' && c <= '9') return static_cast<USHORT>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<USHORT>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<USHORT>(c - 'A' + 10);
    return 0xFFFF;
}

bool ReadPortNumber(HKEY key, USHORT *port_number)
{
    char mac[kRegistryBufferSize];
    if (!ReadText(key, "MACAddress", mac)) return false;
    USHORT number = PortNumberFromMacText(mac);
    if (number == 0) return false;
    *port_number = number;
    return true;
}

}  // namespace

DWORD OsMajorVersion() { return g_os_major; }
void SetOsMajorVersion(DWORD major) { g_os_major = major; }

DWORD TakeOsMajorVersion()
{
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    g_os_major = GetVersionExA(&info) ? info.dwMajorVersion : 0;
    return g_os_major;
}

const char *AdapterServiceName(DWORD major)
{
    if (major >= 5) return kVersion5Service;
    if (major == 4) return kVersion4Service;
    return nullptr;
}

USHORT PortNumberFromMacText(const char *mac)
{
    if (mac == nullptr || std::strlen(mac) != 12) return 0;
    for (int i = 0; i < 12; ++i) {
        if (HexValue(mac[i]) == 0xFFFF) return 0;
    }
    return static_cast<USHORT>(1 + HexValue(mac[10]) * 16 + HexValue(mac[11]));
}

int GetInstanceCount(HKEY root, const char *service_name)
{
    if (Version5()) {
        char path[kRegistryBufferSize];
        if (!Format(path, "Services\\%s\\Enum", service_name)) return -1;
        KeyGuard key;
        if (!Open(root, path, KEY_ALL_ACCESS, key)) return -1;
        DWORD count = 0;
        BYTE buffer[kRegistryBufferSize];
        DWORD size = kRegistryBufferSize;
        DWORD type = 0;
        if (RegQueryValueExA(key.get(), "Count", nullptr, &type, buffer, &size) != ERROR_SUCCESS) return -1;
        if (type != REG_DWORD || size != sizeof count) return -1;
        std::memcpy(&count, buffer, sizeof count);
        if (count > static_cast<DWORD>(INT_MAX)) return -1;
        return static_cast<int>(count);
    }
    KeyGuard services;
    if (!Open(root, "Services", KEY_ALL_ACCESS, services)) return -1;
    long found = FindServiceKey(services.get(), service_name);
    if (found < 0) return -1;
    int count = 0;
    char name[kRegistryBufferSize];
    for (DWORD index = static_cast<DWORD>(found) + 1;; ++index) {
        DWORD size = kRegistryBufferSize;
        LONG status = RegEnumKeyExA(services.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return -1;
        if (std::strstr(name, service_name) == nullptr) break;
        ++count;
    }
    return count;
}

int GetInstanceKey(HKEY root, const char *service_name, USHORT index, char *path)
{
    if (Version5()) {
        char enum_path[kRegistryBufferSize];
        if (!Format(enum_path, "Services\\%s\\Enum", service_name)) return -1;
        KeyGuard key;
        if (!Open(root, enum_path, KEY_READ, key)) return -1;
        char value_name[16];
        std::snprintf(value_name, sizeof value_name, "%u", static_cast<unsigned>(index));
        return ReadText(key.get(), value_name, path) ? 0 : -1;
    }
    KeyGuard services;
    if (!Open(root, "Services", KEY_READ, services)) return -1;
    long found = FindServiceKey(services.get(), service_name);
    if (found < 0) return -1;
    char name[kRegistryBufferSize];
    DWORD size = kRegistryBufferSize;
    DWORD at = static_cast<DWORD>(found) + index + 1;
    if (RegEnumKeyExA(services.get(), at, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return -1;
    return Format(path, "Services\\%s", name) ? 0 : -1;
}

int GetInstanceInfo(HKEY root, const char *instance_path, char *name, USHORT *port_number)
{
    char path[kRegistryBufferSize];
    if (Version5()) {
        char driver[kRegistryBufferSize];
        {
            if (!Format(path, "Enum\\%s", instance_path)) return -1;
            KeyGuard device;
            if (!Open(root, path, KEY_READ, device)) return -1;
            if (!ReadText(device.get(), "DeviceDesc", name)) return -1;
            if (!ReadText(device.get(), "Driver", driver)) return -1;
            char friendly[kRegistryBufferSize];
            DWORD size = 0;
            if (RegQueryValueExA(device.get(), "FriendlyName", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
                // Present: it names the adapter, and must fit like any value.
                if (!ReadText(device.get(), "FriendlyName", friendly)) return -1;
                std::memcpy(name, friendly, std::strlen(friendly) + 1);
            }
        }
        if (!Format(path, "Control\\Class\\%s", driver)) return -1;
        KeyGuard class_key;
        if (!Open(root, path, KEY_READ, class_key)) return -1;
        return ReadPortNumber(class_key.get(), port_number) ? 0 : -1;
    }
    // The instance's number is the character after "Services\KM40615".
    if (std::strlen(instance_path) <= kVersion4NumberPosition) return -1;
    std::snprintf(name, kRegistryBufferSize, kVersion4NameFormat, instance_path[kVersion4NumberPosition]);
    if (!Format(path, "%s\\Parameters", instance_path)) return -1;
    KeyGuard parameters;
    if (!Open(root, path, KEY_READ, parameters)) return -1;
    return ReadPortNumber(parameters.get(), port_number) ? 0 : -1;
}

int GetAdapterName(USHORT port_number, char *name)
{
    const char *service = AdapterServiceName(g_os_major);
    if (service == nullptr) return -1;
    KeyGuard root;
    if (!Open(HKEY_LOCAL_MACHINE, kRootKey, KEY_ALL_ACCESS, root)) return -1;
    int count = GetInstanceCount(root.get(), service);
    if (count < 0) return -1;
    char path[kRegistryBufferSize];
    for (long index = 0; index < count; ++index) {
        if (index >= kMaxInstances) return -1;
        if (GetInstanceKey(root.get(), service, static_cast<USHORT>(index), path) != 0) return -1;
        USHORT found = 0;
        if (GetInstanceInfo(root.get(), path, name, &found) != 0) return -1;
        if (found == port_number) return 1;
    }
    return -1;
}

}  // namespace qelzan
