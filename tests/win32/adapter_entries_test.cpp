// SPDX-License-Identifier: Apache-2.0
// The adapter driver's entries as tarnd writes them: both layouts, a layout
// replaced by the other, and the driver host's arguments read back.
#include <gtest/gtest.h>

#include "adapter_entries.h"
#include "registry_file.h"
#include "win32_root.h"
#include "win32standin_host.h"

namespace {

using tarn::registry::AdapterEntry;
using tarn::registry::Key;

std::vector<AdapterEntry> Adapters()
{
    return {{{0x02, 0x54, 0x41, 0x52, 0x4E, 0x02}, ""},
            {{0x02, 0x54, 0x41, 0x52, 0x4E, 0x03}, ""},
            {{0x52, 0x54, 0x00, 0x12, 0x34, 0x09}, "eth1"}};
}

std::vector<uint16_t> Ports(const std::vector<AdapterEntry> &entries)
{
    std::vector<uint16_t> ports;
    for (const auto &entry : entries) ports.push_back(entry.PortNumber());
    return ports;
}

void SetVersion(Key &hklm, const char *version)
{
    hklm.Create("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")
        .SetValue(tarn::registry::StringValue("CurrentVersion", version));
}

TEST(AdapterEntries, Version5Layout)
{
    Key hklm;
    tarn::registry::WriteAdapterEntries(hklm, 5, Adapters());
    Key *set = hklm.Find("SYSTEM\\CurrentControlSet");
    Key *enum_key = set->Find("Services\\km40615\\Enum");
    ASSERT_NE(enum_key, nullptr);
    EXPECT_EQ(enum_key->FindValue("Count")->data, (std::vector<uint8_t>{3, 0, 0, 0}));
    std::string path = tarn::registry::ValueText(*enum_key->FindValue("1"));
    Key *device = set->Find("Enum\\" + path);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(tarn::registry::ValueText(*device->FindValue("DeviceDesc")), tarn::registry::kAdapterDescription);
    std::string driver = tarn::registry::ValueText(*device->FindValue("Driver"));
    Key *class_key = set->Find("Control\\Class\\" + driver);
    ASSERT_NE(class_key, nullptr);
    EXPECT_EQ(tarn::registry::ValueText(*class_key->FindValue("MACAddress")), "025441524E03");
    EXPECT_EQ(Ports(tarn::registry::ReadAdapterEntries(hklm)), (std::vector<uint16_t>{3, 4, 10}));
    EXPECT_EQ(tarn::registry::ReadAdapterEntries(hklm)[2].interface, "eth1");
}

TEST(AdapterEntries, Version4InstancesFollowTheDriversKey)
{
    Key hklm;
    SetVersion(hklm, "4.0");
    Key &services = hklm.Create("SYSTEM\\CurrentControlSet\\Services");
    services.CreateSubkey("tarn");
    tarn::registry::WriteAdapterEntries(hklm, 4, Adapters());
    services.CreateSubkey("Later");
    std::vector<std::string> names;
    for (const auto &key : services.subkeys()) names.push_back(key->name());
    EXPECT_EQ(names, (std::vector<std::string>{"tarn", "KM40615", "KM406151", "KM406152", "KM406153", "Later"}));
    EXPECT_EQ(tarn::registry::ValueText(*services.Find("KM406152\\Parameters")->FindValue("MACAddress")),
              "025441524E03");
    // Written again with fewer adapters: the old instances go.
    tarn::registry::WriteAdapterEntries(hklm, 4, {Adapters()[1]});
    names.clear();
    for (const auto &key : services.subkeys()) names.push_back(key->name());
    EXPECT_EQ(names, (std::vector<std::string>{"tarn", "KM40615", "KM406151", "Later"}));
    EXPECT_EQ(Ports(tarn::registry::ReadAdapterEntries(hklm)), (std::vector<uint16_t>{4}));
}

TEST(AdapterEntries, Version4InstanceKeyBeforeTheDriversKeyIsMovedBehindIt)
{
    Key hklm;
    SetVersion(hklm, "4.0");
    Key &services = hklm.Create("SYSTEM\\CurrentControlSet\\Services");
    services.CreateSubkey("KM406152").CreateSubkey("Parameters").SetValue(
        tarn::registry::StringValue("MACAddress", "0254415200FF"));
    services.CreateSubkey("KM40615");
    tarn::registry::WriteAdapterEntries(hklm, 4, Adapters());
    std::vector<std::string> names;
    for (const auto &key : services.subkeys()) names.push_back(key->name());
    EXPECT_EQ(names, (std::vector<std::string>{"KM40615", "KM406151", "KM406152", "KM406153"}));
    EXPECT_EQ(Ports(tarn::registry::ReadAdapterEntries(hklm)), (std::vector<uint16_t>{3, 4, 10}));
}

TEST(AdapterEntries, Version4OverTheLaterLayoutsKeyDropsTheKeysThatFollowedIt)
{
    Key hklm;
    SetVersion(hklm, "4.0");
    Key &services = hklm.Create("SYSTEM\\CurrentControlSet\\Services");
    services.CreateSubkey("km40615");
    services.CreateSubkey("KM406154").CreateSubkey("Parameters").SetValue(
        tarn::registry::StringValue("MACAddress", "025441524E05"));
    services.CreateSubkey("Later");
    ASSERT_TRUE(tarn::registry::ReadAdapterEntries(hklm).empty());
    tarn::registry::WriteAdapterEntries(hklm, 4, {});
    std::vector<std::string> names;
    for (const auto &key : services.subkeys()) names.push_back(key->name());
    EXPECT_EQ(names, (std::vector<std::string>{"KM40615", "Later"}));
    EXPECT_TRUE(tarn::registry::ReadAdapterEntries(hklm).empty());
}

TEST(AdapterEntries, Version4OnAnEmptyRegistryIsNotTheFirstKey)
{
    Key hklm;
    SetVersion(hklm, "4.0");
    tarn::registry::WriteAdapterEntries(hklm, 4, Adapters());
    Key *services = hklm.Find("SYSTEM\\CurrentControlSet\\Services");
    EXPECT_EQ(services->IndexOfSubkey("KM40615"), 1);
}

TEST(AdapterEntries, OneLayoutReplacesTheOther)
{
    Key hklm;
    tarn::registry::WriteAdapterEntries(hklm, 5, Adapters());
    SetVersion(hklm, "4.0");
    tarn::registry::WriteAdapterEntries(hklm, 4, Adapters());
    Key *set = hklm.Find("SYSTEM\\CurrentControlSet");
    EXPECT_EQ(set->Find("Services\\km40615\\Enum"), nullptr);
    EXPECT_EQ(set->Find("Enum\\ROOT\\KM40615\\0000"), nullptr);
    EXPECT_EQ(set->Find("Services")->FindSubkey("KM40615")->name(), "KM40615");
    EXPECT_EQ(Ports(tarn::registry::ReadAdapterEntries(hklm)), (std::vector<uint16_t>{3, 4, 10}));
    SetVersion(hklm, "5.0");
    tarn::registry::WriteAdapterEntries(hklm, 5, {Adapters()[0]});
    EXPECT_EQ(set->Find("Services\\KM406151"), nullptr);
    EXPECT_EQ(Ports(tarn::registry::ReadAdapterEntries(hklm)), (std::vector<uint16_t>{3}));
}

class DriverHostArgumentsTest : public applettest::Win32RootTest {};

TEST_F(DriverHostArgumentsTest, SimulatedPortsAndInterfacesInInstanceOrder)
{
    EXPECT_TRUE(win32host::DriverHostArguments().empty());
    auto result = tarn::registry::UpdateRegistryFile(win32host::RegistryFilePath(), [](Key &hklm) {
        tarn::registry::WriteAdapterEntries(hklm, 5, Adapters());
        return true;
    });
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(win32host::DriverHostArguments(),
              (std::vector<std::string>{"--sim", "3,4", "--interfaces", "eth1"}));
}

}  // namespace
