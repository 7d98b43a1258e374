// SPDX-License-Identifier: Apache-2.0
// adapter_entries.cpp - writing and reading the adapter driver's instances.
#include "adapter_entries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::registry {

namespace {

constexpr const char *kControlSet = "SYSTEM\\CurrentControlSet";
constexpr const char *kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char *kVersion4Service = "KM40615";
constexpr const char *kVersion5Service = "km40615";
// The network adapters' setup class.
constexpr const char *kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Instances of the adapter's installation are enumerated below this.
constexpr const char *kEnumeratorPath = "ROOT\\KM40615";
constexpr const char *kInterfaceValue = "Interface";

uint32_t DwordOf(const Value *value)
{
    if (value == nullptr || value->type != kTypeDword || value->data.size() != 4) return 0;
    uint32_t number = 0;
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

std::string TextOf(const Key *key, const char *name)
{
    if (key == nullptr) return {};
    const Value *value = key->FindValue(name);
    return value ? ValueText(*value) : std::string();
}

bool Contains(const std::string &name, const char *part) { return name.find(part) != std::string::npos; }

void RemoveVersion5(Key &set)
{
    Key *enum_key = set.Find(std::string("Services\\") + kVersion5Service + "\\Enum");
    if (enum_key == nullptr) return;
    uint32_t count = DwordOf(enum_key->FindValue("Count"));
    for (uint32_t i = 0; i < count && i < 65536; ++i) {
        std::string path = TextOf(enum_key, std::to_string(i).c_str());
        if (path.empty()) continue;
        Key *device = set.Find("Enum\\" + path);
        std::string driver = TextOf(device, "Driver");
        if (!driver.empty()) {
            auto slash = driver.find_last_of('\\');
            if (Key *parent = set.Find("Control\\Class\\" + driver.substr(0, slash == std::string::npos ? 0 : slash)))
                parent->DeleteSubkey(driver.substr(slash + 1));
        }
        auto slash = path.find_last_of('\\');
        if (slash != std::string::npos) {
            if (Key *parent = set.Find("Enum\\" + path.substr(0, slash))) parent->DeleteSubkey(path.substr(slash + 1));
        }
    }
    set.Find(std::string("Services\\") + kVersion5Service)->DeleteSubkey("Enum");
}

void RemoveVersion4(Key &set)
{
    Key *services = set.Find("Services");
    if (services == nullptr) return;
    long at = -1;
    for (size_t i = 0; i < services->subkeys().size(); ++i) {
        if (services->subkeys()[i]->name() == kVersion4Service) {
            at = static_cast<long>(i);
            break;
        }
    }
    if (at < 0) return;
    while (static_cast<size_t>(at + 1) < services->subkeys().size() &&
           Contains(services->subkeys()[static_cast<size_t>(at + 1)]->name(), kVersion4Service)) {
        services->DeleteSubkey(services->subkeys()[static_cast<size_t>(at + 1)]->name());
    }
}

void SetAdapterValues(Key &key, const AdapterEntry &adapter)
{
    key.SetValue(StringValue("MACAddress", MacText(adapter.mac)));
    if (adapter.interface.empty()) {
        key.DeleteValue(kInterfaceValue);
    } else {
        key.SetValue(StringValue(kInterfaceValue, adapter.interface));
    }
}

void WriteVersion5(Key &set, const std::vector<AdapterEntry> &adapters)
{
    Key &service = set.Create(std::string("Services\\") + kVersion5Service);
    service.SetValue(DwordValue("Type", 1));
    service.SetValue(DwordValue("Start", 3));
    service.SetValue(DwordValue("ErrorControl", 1));
    Key &enum_key = service.CreateSubkey("Enum");
    enum_key.SetValue(DwordValue("Count", static_cast<uint32_t>(adapters.size())));
    enum_key.SetValue(DwordValue("NextInstance", static_cast<uint32_t>(adapters.size())));
    Key &classes = set.Create(std::string("Control\\Class\\") + kNetClass);
    unsigned next_class = 0;
    for (size_t i = 0; i < adapters.size(); ++i) {
        char instance[32];
        std::snprintf(instance, sizeof instance, "%04zu", i);
        std::string path = std::string(kEnumeratorPath) + "\\" + instance;
        enum_key.SetValue(StringValue(std::to_string(i), path));
        char class_instance[32];
        do {
            std::snprintf(class_instance, sizeof class_instance, "%04u", next_class++);
        } while (classes.FindSubkey(class_instance) != nullptr);
        std::string driver = std::string(kNetClass) + "\\" + class_instance;
        Key &device = set.Create("Enum\\" + path);
        device.SetValue(StringValue("DeviceDesc", kAdapterDescription));
        device.SetValue(StringValue("Driver", driver));
        device.SetValue(StringValue("Service", kVersion5Service));
        // Windows tells equal adapters apart by a number after the first.
        std::string friendly = kAdapterDescription;
        if (i > 0) friendly += " #" + std::to_string(i + 1);
        device.SetValue(StringValue("FriendlyName", friendly));
        Key &class_key = classes.CreateSubkey(class_instance);
        class_key.SetValue(StringValue("DriverDesc", kAdapterDescription));
        SetAdapterValues(class_key, adapters[i]);
    }
}

}  // namespace

namespace {

void WriteVersion4(Key &set, const std::vector<AdapterEntry> &adapters)
{
    Key &services = set.Create("Services");
    long at = services.IndexOfSubkey(kVersion4Service);
    if (at < 0) {
        // The adapter driver needs NDIS, whose key comes first on every
        // installed system; without it the adapter's would be the first key.
        if (services.subkeys().empty()) services.CreateSubkey("NDIS").SetValue(DwordValue("Type", 1));
        services.CreateSubkey(kVersion4Service);
        at = services.IndexOfSubkey(kVersion4Service);
    }
    if (services.subkeys()[static_cast<size_t>(at)]->name() != kVersion4Service) {
        // The later layout's "km40615": the earlier one's lookup matches the
        // name exactly.  Keys that followed it would read as this layout's
        // instances once it is renamed: they go with it.
        services.DeleteSubkey(kVersion4Service);
        while (static_cast<size_t>(at) < services.subkeys().size() &&
               Contains(services.subkeys()[static_cast<size_t>(at)]->name(), kVersion4Service)) {
            services.DeleteSubkey(services.subkeys()[static_cast<size_t>(at)]->name());
        }
        services.InsertSubkey(kVersion4Service, static_cast<size_t>(at));
    }
    Key &driver = *services.subkeys()[static_cast<size_t>(at)];
    driver.SetValue(DwordValue("Type", 1));
    driver.SetValue(DwordValue("Start", 3));
    driver.SetValue(DwordValue("ErrorControl", 1));
    // The instances follow their driver's key directly: the lookup takes
    // them from there only, so a key of an instance's name standing
    // elsewhere (before the driver's, say) is replaced, not kept.
    for (size_t i = 0; i < adapters.size(); ++i) {
        std::string name = std::string(kVersion4Service) + std::to_string(i + 1);
        if (services.IndexOfSubkey(name) != at + 1 + static_cast<long>(i)) {
            services.DeleteSubkey(name);
            at = services.IndexOfSubkey(kVersion4Service);
        }
        Key &instance = services.InsertSubkey(name, static_cast<size_t>(at) + 1 + i);
        instance.SetValue(DwordValue("Type", 1));
        instance.SetValue(DwordValue("Start", 3));
        instance.SetValue(DwordValue("ErrorControl", 1));
        SetAdapterValues(instance.CreateSubkey("Parameters"), adapters[i]);
    }
}

bool ReadEntry(const Key *key, AdapterEntry &entry)
{
    if (key == nullptr) return false;
    if (!ParseMacText(TextOf(key, "MACAddress"), entry.mac)) return false;
    entry.interface = TextOf(key, kInterfaceValue);
    return true;
}

}  // namespace

uint32_t ConfiguredMajorVersion(const Key &hklm)
{
    Key *key = const_cast<Key &>(hklm).Find(kVersionKey);
    std::string text = TextOf(key, "CurrentVersion");
    if (text.empty()) return 5;
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

void WriteAdapterEntries(Key &hklm, uint32_t major, const std::vector<AdapterEntry> &adapters)
{
    Key &set = hklm.Create(kControlSet);
    RemoveVersion5(set);
    RemoveVersion4(set);
    if (major >= 5) {
        WriteVersion5(set, adapters);
    } else {
        WriteVersion4(set, adapters);
    }
}

std::vector<AdapterEntry> ReadAdapterEntries(const Key &hklm)
{
    std::vector<AdapterEntry> adapters;
    Key *set = const_cast<Key &>(hklm).Find(kControlSet);
    if (set == nullptr) return adapters;
    if (ConfiguredMajorVersion(hklm) >= 5) {
        Key *enum_key = set->Find(std::string("Services\\") + kVersion5Service + "\\Enum");
        if (enum_key == nullptr) return adapters;
        uint32_t count = DwordOf(enum_key->FindValue("Count"));
        for (uint32_t i = 0; i < count && i < 65536; ++i) {
            std::string path = TextOf(enum_key, std::to_string(i).c_str());
            std::string driver = TextOf(path.empty() ? nullptr : set->Find("Enum\\" + path), "Driver");
            AdapterEntry entry;
            if (!driver.empty() && ReadEntry(set->Find("Control\\Class\\" + driver), entry)) adapters.push_back(entry);
        }
        return adapters;
    }
    Key *services = set->Find("Services");
    if (services == nullptr) return adapters;
    long at = -1;
    for (size_t i = 0; i < services->subkeys().size(); ++i) {
        if (services->subkeys()[i]->name() == kVersion4Service) {
            at = static_cast<long>(i);
            break;
        }
    }
    if (at < 0) return adapters;
    for (size_t i = static_cast<size_t>(at) + 1; i < services->subkeys().size(); ++i) {
        const Key &instance = *services->subkeys()[i];
        if (!Contains(instance.name(), kVersion4Service)) break;
        AdapterEntry entry;
        if (ReadEntry(const_cast<Key &>(instance).Find("Parameters"), entry)) adapters.push_back(entry);
    }
    return adapters;
}

std::string MacText(const std::array<uint8_t, 6> &mac)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool ParseMacText(const std::string &text, std::array<uint8_t, 6> &mac)
{
    if (text.size() != 12) return false;
    for (size_t i = 0; i < 6; ++i) {
        unsigned byte = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = text[2 * i + j];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            byte = byte * 16 + digit;
        }
        mac[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

}  // namespace tarn::registry
