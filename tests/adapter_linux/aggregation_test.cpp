// SPDX-License-Identifier: Apache-2.0
// A static aggregation of ports 1 (master) and 2: the OS sees one carrier,
// on the master's TAP, while any member link is up; the member carries the
// master's address (its TAP shows it, its interface listens promiscuously);
// what the member receives reaches the master's TAP; what the OS sends on
// the master's TAP is spread over both links.
#include <net/if.h>

#include <algorithm>
#include <set>

#include "linux_fixture.h"
#include "ntstandin_host.h"

namespace linuxtest {
namespace {

constexpr uint16_t kTestType = 0x88B5;

class StaticAggregationTest : public LinuxBackendTest {
protected:
    void SetUp() override
    {
        LinuxBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StartStaticPair();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Record(1)->LacpMode, 1);
        ASSERT_EQ(Record(2)->LacpMode, 1);
        ASSERT_EQ(Record(2)->pAggregatorAdapter, Record(1));
    }
};

TEST_F(StaticAggregationTest, TheOsSeesTheAggregationOnTheMastersTap)
{
    EXPECT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    EXPECT_TRUE(Eventually([] { return SysfsCarrier("tarn2") == false; }));
    EXPECT_TRUE(Eventually([] { return SysfsAddress("tarn2") == PortAddress(1); }));
    EXPECT_TRUE(Eventually([] { return (SysfsFlags("a2").value_or(0) & IFF_PROMISC) != 0; }));
    EXPECT_EQ(SysfsFlags("a1").value_or(0) & IFF_PROMISC, 0u);
    EXPECT_TRUE(Port(2).promiscuous);
}

TEST_F(StaticAggregationTest, MemberTrafficReachesTheMastersTap)
{
    RawEnd tap1("tarn1");
    RawEnd peer2("b2");
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    const MacAddress far{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    peer2.Send(EthernetFrame(PortAddress(1), far, kTestType, Payload("via-the-member")));
    EXPECT_TRUE(tap1.Await([](const Frame &f) { return Carries(f, "via-the-member"); }));
}

TEST_F(StaticAggregationTest, TheMastersTrafficIsSpreadOverTheLinks)
{
    RawEnd tap1("tarn1");
    RawEnd peer1("b1");
    RawEnd peer2("b2");
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    // One frame per class, one after the other: each new class goes to the
    // least loaded link, so both carry some.
    constexpr int kClasses = 16;
    for (int c = 0; c < kClasses; ++c) {
        MacAddress destination{0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(c)};
        tap1.Send(EthernetFrame(destination, PortAddress(1), kTestType, {0x42}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::multiset<int> classes;
    size_t on_link[2] = {0, 0};
    for (int link = 0; link < 2; ++link) {
        for (const Frame &f : (link == 0 ? peer1 : peer2).Collect(std::chrono::milliseconds(500))) {
            if (f.bytes.size() < 15 || f.bytes[12] != (kTestType >> 8) ||
                f.bytes[13] != (kTestType & 0xFF))
                continue;
            classes.insert(f.bytes[5]);
            ++on_link[link];
        }
    }
    EXPECT_EQ(classes.size(), size_t{kClasses}) << "every frame left exactly once";
    for (int c = 0; c < kClasses; ++c) EXPECT_EQ(classes.count(c), 1u) << "class " << c;
    EXPECT_GT(on_link[0], 0u);
    EXPECT_GT(on_link[1], 0u);
}

// A burst of four interleaved classes, read from the TAP and sent in
// batches: every frame leaves once, each class on one link, in order.
TEST_F(StaticAggregationTest, ABurstOfSeveralClassesKeepsEachClassInOrder)
{
    RawEnd tap1("tarn1");
    RawEnd peer1("b1");
    RawEnd peer2("b2");
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    constexpr int kClasses = 4;
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; ++i) {
        MacAddress destination{0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(0x40 + i % kClasses)};
        tap1.Send(EthernetFrame(destination, PortAddress(1), kTestType,
                                {0x42, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
    }
    std::vector<int> order[kClasses];
    std::set<int> links[kClasses];
    size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (total < size_t{kBurst} && std::chrono::steady_clock::now() < deadline) {
        for (int link = 0; link < 2; ++link) {
            for (const Frame &f : (link == 0 ? peer1 : peer2).Collect(std::chrono::milliseconds(100))) {
                if (f.bytes.size() < 17 || f.bytes[12] != (kTestType >> 8) ||
                    f.bytes[13] != (kTestType & 0xFF) || f.bytes[14] != 0x42)
                    continue;
                int c = f.bytes[5] - 0x40;
                if (c < 0 || c >= kClasses) continue;
                order[c].push_back(f.bytes[15] << 8 | f.bytes[16]);
                links[c].insert(link);
                ++total;
            }
        }
    }
    EXPECT_EQ(total, size_t{kBurst}) << "every frame left exactly once";
    for (int c = 0; c < kClasses; ++c) {
        SCOPED_TRACE("class " + std::to_string(c));
        EXPECT_EQ(links[c].size(), 1u) << "a class left on both links";
        ASSERT_EQ(order[c].size(), size_t{kBurst / kClasses});
        for (size_t k = 0; k < order[c].size(); ++k) EXPECT_EQ(order[c][k], c + static_cast<int>(k) * kClasses);
    }
    // (The OS's own frames on the member's TAP have no way out: those count
    // as dropped by the driver on port 2.)
    EXPECT_EQ(Port(1).counters.send_dropped, 0u);
    EXPECT_EQ(Port(1).counters.socket_send_dropped + Port(2).counters.socket_send_dropped, 0u);
}

TEST_F(StaticAggregationTest, TheCarrierStaysUpWhileAnyLinkIs)
{
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    ASSERT_TRUE(Shell("ip link set b1 down"));
    EXPECT_TRUE(Eventually(
        [] { return ntsim::DebugContains("LacpAdapterStatusCheck : Link is down, Port 0x1"); }));
    EXPECT_EQ(SysfsCarrier("tarn1"), true);
    ASSERT_TRUE(Shell("ip link set b2 down"));
    EXPECT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == false; }));
    ASSERT_TRUE(Shell("ip link set b2 up"));
    EXPECT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    EXPECT_TRUE(ntsim::DebugContains("LacpAdapterStatusCheck : Link is up, Port 0x2"));
}

}  // namespace
}  // namespace linuxtest
