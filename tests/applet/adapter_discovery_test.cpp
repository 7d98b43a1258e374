// SPDX-License-Identifier: Apache-2.0
// Adapter discovery on registry fixtures of both layouts and its failure
// rules: the first instance that cannot be read fails the lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_discovery.h"
#include "win32_root.h"
#include "win32standin_host.h"

namespace {

const std::string kSet = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\";
const char *const kClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

struct Instance {
    std::string path;         // below Enum
    std::string device_desc;  // empty: no value
    std::string friendly;     // empty: no value
    std::string mac;          // empty: no value
    bool driver = true;
};

std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string Version5(const std::vector<Instance> &instances, int count = -1)
{
    std::string text = kSet + "Services\\Tcpip]\r\n\r\n" + kSet + "Services\\km40615\\Enum]\r\n";
    char line[64];
    std::snprintf(line, sizeof line, "\"Count\"=dword:%08x\r\n", count < 0 ? static_cast<unsigned>(instances.size()) : static_cast<unsigned>(count));
    text += line;
    // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on "\"" + string.
    for (size_t i = 0; i < instances.size(); ++i) {
        text += '"';
        text += std::to_string(i);
        text += "\"=\"";
        text += Escape(instances[i].path);
        text += "\"\r\n";
    }
    text += "\r\n";
    for (size_t i = 0; i < instances.size(); ++i) {
        const Instance &in = instances[i];
        char number[32];
        std::snprintf(number, sizeof number, "%04zu", i);
        text += kSet + "Enum\\" + in.path + "]\r\n";
        if (!in.device_desc.empty()) text += "\"DeviceDesc\"=\"" + in.device_desc + "\"\r\n";
        if (in.driver) text += "\"Driver\"=\"" + Escape(std::string(kClass) + "\\" + number) + "\"\r\n";
        if (!in.friendly.empty()) text += "\"FriendlyName\"=\"" + in.friendly + "\"\r\n";
        text += "\r\n" + kSet + "Control\\Class\\" + kClass + "\\" + number + "]\r\n";
        if (!in.mac.empty()) text += "\"MACAddress\"=\"" + in.mac + "\"\r\n";
        text += "\r\n";
    }
    return text;
}

// Services subkeys in this order; an entry "NAME=MAC" gets Parameters\MACAddress.
std::string Version4(const std::vector<std::string> &services)
{
    std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n\"CurrentVersion\"=\"4.0\"\r\n\r\n";
    for (const std::string &entry : services) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        text += kSet + "Services\\" + name + "]\r\n\r\n";
        if (eq != std::string::npos) {
            text += kSet + "Services\\" + name + "\\Parameters]\r\n";
            if (eq + 1 < entry.size()) text += "\"MACAddress\"=\"" + entry.substr(eq + 1) + "\"\r\n";
            text += "\r\n";
        }
    }
    return text;
}

std::vector<Instance> ThreeAdapters()
{
    return {{"PCI\\VEN_1A2B&DEV_4061\\3&61AAA01&0&20", "Adapter A", "Friendly A", "020000000A2E"},
            {"PCI\\VEN_1A2B&DEV_4061\\3&61AAA01&0&28", "Adapter B", "", "020000000a04"},
            {"PCI\\VEN_1A2B&DEV_4061\\3&61AAA01&0&30", "Adapter C", "", "0200000000FF"}};
}

struct Lookup {
    USHORT port;
    int result;
    const char *name;  // when found
};

class DiscoveryTest : public applettest::Win32RootTest {
protected:
    void Expect(const std::vector<Lookup> &lookups)
    {
        qelzan::TakeOsMajorVersion();
        for (const Lookup &lookup : lookups) {
            char name[qelzan::kRegistryBufferSize] = {};
            EXPECT_EQ(qelzan::GetAdapterName(lookup.port, name), lookup.result) << "port " << lookup.port;
            // Every path closes the keys it opened.
            EXPECT_EQ(win32host::OpenHandleCount(), 0u) << "port " << lookup.port;
            if (lookup.result == 1) {
                EXPECT_STREQ(name, lookup.name) << "port " << lookup.port;
            }
        }
    }
};

TEST_F(DiscoveryTest, Version5FindsEachInstanceByItsLastOctet)
{
    WriteRegistry(Version5(ThreeAdapters()));
    Expect({{47, 1, "Friendly A"}, {5, 1, "Adapter B"}, {256, 1, "Adapter C"}, {6, -1, nullptr}, {0, -1, nullptr}});
    EXPECT_EQ(qelzan::OsMajorVersion(), 5u);
}

TEST_F(DiscoveryTest, Version5FirstInstanceOfTwoWithTheSameOctetWins)
{
    auto adapters = ThreeAdapters();
    adapters[2].mac = "02000000FF2E";
    WriteRegistry(Version5(adapters));
    Expect({{47, 1, "Friendly A"}});
}

TEST_F(DiscoveryTest, Version5AnUnreadableInstanceFailsEveryLookupThatReachesIt)
{
    struct Breakage {
        const char *name;
        void (*apply)(std::vector<Instance> &);
    };
    const Breakage breakages[] = {
        {"no MACAddress", [](std::vector<Instance> &a) { a[1].mac.clear(); }},
        {"no DeviceDesc", [](std::vector<Instance> &a) { a[1].device_desc.clear(); }},
        {"no Driver", [](std::vector<Instance> &a) { a[1].driver = false; }},
        {"MACAddress not 12 digits", [](std::vector<Instance> &a) { a[1].mac = "02000000A04"; }},
        {"MACAddress not hexadecimal", [](std::vector<Instance> &a) { a[1].mac = "02000000zz04"; }},
        {"DeviceDesc of 256 characters", [](std::vector<Instance> &a) { a[1].device_desc = std::string(256, 'x'); }},
        {"FriendlyName of 256 characters", [](std::vector<Instance> &a) { a[1].friendly = std::string(256, 'x'); }},
    };
    for (const Breakage &breakage : breakages) {
        SCOPED_TRACE(breakage.name);
        auto adapters = ThreeAdapters();
        breakage.apply(adapters);
        WriteRegistry(Version5(adapters));
        // Before the broken one: found; the broken one, after it, or none: failed.
        Expect({{47, 1, "Friendly A"}, {5, -1, nullptr}, {256, -1, nullptr}, {9, -1, nullptr}});
    }
}

TEST_F(DiscoveryTest, Version5NamesOf255CharactersFit)
{
    auto adapters = ThreeAdapters();
    adapters[1].device_desc = std::string(255, 'd');
    adapters[0].friendly = std::string(255, 'f');
    WriteRegistry(Version5(adapters));
    Expect({{5, 1, adapters[1].device_desc.c_str()}, {47, 1, adapters[0].friendly.c_str()}});
}

TEST_F(DiscoveryTest, Version5CountRules)
{
    WriteRegistry(Version5(ThreeAdapters(), 0));
    Expect({{47, -1, nullptr}});
    // A count beyond the listed instances fails once it reaches a missing one.
    WriteRegistry(Version5(ThreeAdapters(), 5));
    Expect({{256, 1, "Adapter C"}, {9, -1, nullptr}});
    WriteRegistry(kSet + "Services\\km40615]\r\n\r\n");
    Expect({{47, -1, nullptr}});
}

TEST_F(DiscoveryTest, Version4NamesInstancesByTheirNumber)
{
    WriteRegistry(Version4({"Abiosdsk", "KM40615", "KM406151=02000000000A", "KM406152=02000000000b", "Kbdclass"}));
    Expect({{11, 1, "[1] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter"},
            {12, 1, "[2] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter"},
            {13, -1, nullptr}});
    EXPECT_EQ(qelzan::OsMajorVersion(), 4u);
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);
    EXPECT_EQ(qelzan::GetInstanceCount(root, "KM40615"), 2);
    char path[qelzan::kRegistryBufferSize];
    ASSERT_EQ(qelzan::GetInstanceKey(root, "KM40615", 1, path), 0);
    EXPECT_STREQ(path, "Services\\KM406152");
    // Beyond the instances the search still steps forward.
    ASSERT_EQ(qelzan::GetInstanceKey(root, "KM40615", 2, path), 0);
    EXPECT_STREQ(path, "Services\\Kbdclass");
    EXPECT_EQ(qelzan::GetInstanceKey(root, "KM40615", 3, path), -1);
    RegCloseKey(root);
}

TEST_F(DiscoveryTest, Version4SearchRules)
{
    struct Case {
        const char *name;
        std::vector<std::string> services;
        std::vector<Lookup> lookups;
    };
    const Case cases[] = {
        {"no key named exactly KM40615", {"Abiosdsk", "KM406151=02000000000A", "KM406152=02000000000B"}, {{11, -1, nullptr}}},
        {"the exact name compared with case", {"Abiosdsk", "km40615", "KM406151=02000000000A"}, {{11, -1, nullptr}}},
        {"KM40615 at index 0 is not compared", {"KM40615", "KM406151=02000000000A"}, {{11, -1, nullptr}}},
        {"instances end at the first other name",
         {"Abiosdsk", "KM40615", "KM406151=02000000000A", "Kbdclass", "KM406152=02000000000B"},
         {{11, 1, "[1] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter"}, {12, -1, nullptr}}},
        {"an instance without MACAddress",
         {"Abiosdsk", "KM40615", "KM406151=02000000000A", "KM406152=", "KM406153=02000000000C"},
         {{11, 1, "[1] Halvoran Devices Corp. KM40615 10/100/1000 LinkForge PCI Adapter"}, {13, -1, nullptr}}},
        {"an instance without Parameters", {"Abiosdsk", "KM40615", "KM406151", "KM406152=02000000000B"}, {{12, -1, nullptr}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteRegistry(Version4(c.services));
        Expect(c.lookups);
    }
}

TEST_F(DiscoveryTest, VersionsBelowFourFindNothing)
{
    WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n\"CurrentVersion\"=\"3.51\"\r\n\r\n" +
                  Version5(ThreeAdapters()));
    Expect({{47, -1, nullptr}});
    EXPECT_EQ(qelzan::OsMajorVersion(), 3u);
}

TEST_F(DiscoveryTest, AUserWithoutAdministrativeRightsFindsNothing)
{
    WriteRegistry(Version5(ThreeAdapters()));
    win32host::SetAdministrator(false);
    Expect({{47, -1, nullptr}});
}

TEST_F(DiscoveryTest, AMalformedRegistryFindsNothing)
{
    WriteRegistry(Version5(ThreeAdapters()) + "\"Count\"=dword:1\r\n");
    Expect({{47, -1, nullptr}});
}

TEST(PortNumberFromMacText, LastOctetPlusOne)
{
    EXPECT_EQ(qelzan::PortNumberFromMacText("020000000A2E"), 47);
    EXPECT_EQ(qelzan::PortNumberFromMacText("020000000a2e"), 47);
    EXPECT_EQ(qelzan::PortNumberFromMacText("0200000000FF"), 256);
    EXPECT_EQ(qelzan::PortNumberFromMacText("020000000000"), 1);
    EXPECT_EQ(qelzan::PortNumberFromMacText("02-00-00-00-0A-2E"), 0);
    EXPECT_EQ(qelzan::PortNumberFromMacText(""), 0);
}

}  // namespace
