// SPDX-License-Identifier: Apache-2.0
// What the OS sets on the master's TAP reaches the port as the adapter
// driver's OS settings do, and tarn repeats it on the member: the address,
// the promiscuous flag and the multicast list.
#include <net/if.h>

#include <cstring>
#include <fstream>

#include "linux_fixture.h"

namespace linuxtest {
namespace {

// Walks the table as the driver does while the callbacks change it: an
// entry is complete before it is linked in, and one taken out stays valid.
bool TableHas(PADAPTER record, const MacAddress &address)
{
    for (PMULTICAST_ENTRY &head : record->MulticastTable) {
        for (PMULTICAST_ENTRY entry = __atomic_load_n(&head, __ATOMIC_ACQUIRE); entry != nullptr;
             entry = __atomic_load_n(&entry->pNext, __ATOMIC_ACQUIRE)) {
            if (std::memcmp(entry->Address, address.data(), 6) == 0) return true;
        }
    }
    return false;
}

// Looks for a link-layer group on an interface. The address is written as the kernel prints it, in
// lower-case hex without separators: 01:00:5e:01:02:03 is 01005e010203. The file is opened anew on
// each call, so a repeated wait sees changes.
bool Joined(const std::string &interface, const std::string &hex)
{
    std::ifstream file("/proc/net/dev_mcast");
    std::string index, name, users, global, address;
    while (file >> index >> name >> users >> global >> address) {
        if (name == interface && address == hex) return true;
    }
    return false;
}

uint32_t RxFilter(PADAPTER record)
{
    return __atomic_load_n(&record->RxFilter, __ATOMIC_RELAXED);
}

MacAddress Current(PADAPTER record)
{
    MacAddress address;
    std::memcpy(address.data(), record->CurrentAddress, 6);
    return address;
}

class OsSettingsTest : public LinuxBackendTest {
protected:
    void SetUp() override
    {
        LinuxBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartStaticPair();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Record(2)->pAggregatorAdapter, Record(1));
    }
};

TEST_F(OsSettingsTest, AnAddressSetOnTheMastersTapReachesTheMember)
{
    const MacAddress chosen{0x02, 0x00, 0x00, 0x00, 0xAA, 0x01};
    ASSERT_TRUE(Shell("ip link set tarn1 address " + Text(chosen)));
    // The monitor thread writes both records' CurrentAddress before it
    // gives the member's TAP the address, and the records are read only
    // then: Port() takes the lock the monitor took in between.
    ASSERT_TRUE(Eventually([&] { return SysfsAddress("tarn2") == chosen; }));
    EXPECT_EQ(Current(Record(1)), chosen);
    EXPECT_EQ(Current(Record(2)), chosen);
    EXPECT_EQ(Port(1).station_address, chosen);
    EXPECT_EQ(Port(2).station_address, chosen);
    // Both interfaces keep their own address and listen for the new one.
    EXPECT_TRUE(Eventually([] { return (SysfsFlags("a1").value_or(0) & IFF_PROMISC) != 0; }));
    EXPECT_EQ(SysfsAddress("a1"), PortAddress(1));
}

TEST_F(OsSettingsTest, ThePromiscuousFlagBecomesTheReceiveFilter)
{
    ASSERT_TRUE(Shell("ip link set tarn1 promisc on"));
    EXPECT_TRUE(Eventually([&] { return (RxFilter(Record(1)) & 0x20) != 0; }));
    EXPECT_TRUE(Eventually([&] { return (RxFilter(Record(2)) & 0x20) != 0; }));
    EXPECT_TRUE(Eventually([] { return (SysfsFlags("a1").value_or(0) & IFF_PROMISC) != 0; }));
    ASSERT_TRUE(Shell("ip link set tarn1 promisc off"));
    EXPECT_TRUE(Eventually([&] { return (RxFilter(Record(2)) & 0x20) == 0; }));
    EXPECT_TRUE(Eventually([] { return (SysfsFlags("a1").value_or(0) & IFF_PROMISC) == 0; }));
}

TEST_F(OsSettingsTest, TheTapsMulticastListReachesTheMembersInterface)
{
    const MacAddress group{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    ASSERT_TRUE(Shell("ip maddr add " + Text(group) + " dev tarn1"));
    EXPECT_TRUE(Eventually([&] { return TableHas(Record(1), group) && TableHas(Record(2), group); }));
    EXPECT_TRUE(Eventually([] { return Joined("a2", "01005e010203"); }));
    ASSERT_TRUE(Shell("ip maddr del " + Text(group) + " dev tarn1"));
    // An absent entry shows a removal only because the waits above saw it present; Joined also
    // returns false when the file cannot be read.
    EXPECT_TRUE(Eventually([&] { return !TableHas(Record(2), group); }));
    EXPECT_TRUE(Eventually([] { return !Joined("a2", "01005e010203"); }));
}

}  // namespace
}  // namespace linuxtest
