// SPDX-License-Identifier: Apache-2.0
// A port that is not configured works on its own: frames cross between its
// interface and its TAP unchanged (VLAN tags included), slow-protocol
// frames go to tarn instead of the OS, and the link state of the record and
// of the TAP follows the interface's carrier.
#include "linux_fixture.h"

namespace linuxtest {
namespace {

constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType
const MacAddress kFar{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

class SinglePortTest : public LinuxBackendTest {
protected:
    void SetUp() override
    {
        LinuxBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AddVeth("a1", "b1", 1);
        StartPorts({"a1"});
    }
};

TEST_F(SinglePortTest, FramesCrossBetweenTheWireAndTheTap)
{
    RawEnd tap("tarn1");
    RawEnd peer("b1");
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    EXPECT_EQ(SysfsAddress("tarn1"), PortAddress(1));

    peer.Send(EthernetFrame(PortAddress(1), kFar, kTestType, Payload("from-the-wire")));
    EXPECT_TRUE(tap.Await([](const Frame &f) { return Carries(f, "from-the-wire"); }));

    tap.Send(EthernetFrame(kFar, PortAddress(1), kTestType, Payload("from-the-os")));
    EXPECT_TRUE(peer.Await([](const Frame &f) { return Carries(f, "from-the-os"); }));
    EXPECT_TRUE(Eventually([&] { return Port(1).counters.sent >= 1; }));
}

// Frames read and sent in batches keep their order and all arrive, in both
// directions, and no stage counts one as dropped.
TEST_F(SinglePortTest, ABurstCrossesWholeAndInOrderBothWays)
{
    constexpr int kBurst = 150;
    RawEnd tap("tarn1");
    RawEnd peer("b1");
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    auto tag = [](const char *direction, int i) { return std::string(direction) + "-" + std::to_string(1000 + i); };
    struct Direction {
        const char *name;
        RawEnd &from;
        RawEnd &to;
        MacAddress destination, source;
    } directions[] = {{"wire", peer, tap, PortAddress(1), kFar}, {"os", tap, peer, kFar, PortAddress(1)}};
    for (const Direction &d : directions) {
        SCOPED_TRACE(d.name);
        for (int i = 0; i < kBurst; ++i) {
            d.from.Send(EthernetFrame(d.destination, d.source, kTestType, Payload(tag(d.name, i))));
        }
        std::vector<int> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (static_cast<int>(seen.size()) < kBurst && std::chrono::steady_clock::now() < deadline) {
            for (const Frame &f : d.to.Collect(std::chrono::milliseconds(100))) {
                for (int i = 0; i < kBurst; ++i) {
                    if (Carries(f, tag(d.name, i))) seen.push_back(i);
                }
            }
        }
        ASSERT_EQ(seen.size(), size_t{kBurst});
        for (int i = 0; i < kBurst; ++i) EXPECT_EQ(seen[i], i) << "frame " << i << " out of order";
    }
    const adapterlinux::PortCounters counters = Port(1).counters;
    EXPECT_EQ(counters.receive_dropped, 0u);
    EXPECT_EQ(counters.send_dropped, 0u);
    EXPECT_EQ(counters.receive_queue_dropped, 0u);
    EXPECT_EQ(counters.tap_write_dropped, 0u);
    EXPECT_EQ(counters.tap_queue_dropped, 0u);
    EXPECT_GE(counters.sent, uint64_t{kBurst});
    EXPECT_GE(counters.received, uint64_t{kBurst});
}

TEST_F(SinglePortTest, AVlanTagSurvivesTheWayToTheTap)
{
    RawEnd tap("tarn1");
    RawEnd peer("b1");
    // The kernel takes the tag off into metadata on receive; the backend
    // puts it back, so the TAP's side sees the frame tagged again.
    std::vector<uint8_t> tagged = {0x00, 0x64, kTestType >> 8, kTestType & 0xFF};
    auto inner = Payload("tagged-frame");
    tagged.insert(tagged.end(), inner.begin(), inner.end());
    peer.Send(EthernetFrame(PortAddress(1), kFar, 0x8100, tagged));
    auto seen = tap.Await([](const Frame &f) { return Carries(f, "tagged-frame"); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->vlan, uint16_t{100});
}

TEST_F(SinglePortTest, SlowProtocolFramesGoToTarnNotToTheOs)
{
    RawEnd tap("tarn1");
    RawEnd peer("b1");
    const MacAddress slow{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
    std::vector<uint8_t> lacpdu(110, 0);
    lacpdu[0] = 1;
    lacpdu[1] = 1;
    peer.Send(EthernetFrame(slow, kFar, 0x8809, lacpdu));
    EXPECT_TRUE(Eventually([&] { return Port(1).counters.received_slow == 1; }));
    for (const Frame &f : tap.Collect(std::chrono::milliseconds(300))) {
        EXPECT_FALSE(f.bytes.size() > 13 && f.bytes[12] == 0x88 && f.bytes[13] == 0x09)
            << "a slow-protocol frame reached the TAP";
    }
}

TEST_F(SinglePortTest, LinkStateFollowsTheInterface)
{
    PADAPTER record = Record(1);
    // The monitor thread writes these while the test reads them.
    EXPECT_EQ(__atomic_load_n(&record->LinkFlags, __ATOMIC_RELAXED), LINK_FLAG_STATUS_VALID | LINK_FLAG_LINK_UP);
    EXPECT_EQ(__atomic_load_n(&record->LinkSpeed, __ATOMIC_RELAXED), 10000);  // what veth reports
    EXPECT_EQ(__atomic_load_n(&record->FullDuplex, __ATOMIC_RELAXED), 1);
    ASSERT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));

    ASSERT_TRUE(Shell("ip link set b1 down"));
    EXPECT_TRUE(Eventually([&] {
        return __atomic_load_n(&record->LinkFlags, __ATOMIC_RELAXED) == LINK_FLAG_STATUS_VALID;
    }));
    EXPECT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == false; }));
    EXPECT_TRUE(Logged("port 1 (a1): link down"));

    ASSERT_TRUE(Shell("ip link set b1 up"));
    EXPECT_TRUE(Eventually([&] {
        return __atomic_load_n(&record->LinkFlags, __ATOMIC_RELAXED) ==
               (LINK_FLAG_STATUS_VALID | LINK_FLAG_LINK_UP);
    }));
    EXPECT_TRUE(Eventually([] { return SysfsCarrier("tarn1") == true; }));
    EXPECT_TRUE(Logged("port 1 (a1): link up, 10000 Mb/s full duplex"));
}

TEST_F(SinglePortTest, StopTakesTheTapAway)
{
    ASSERT_TRUE(SysfsFlags("tarn1").has_value());
    ports_->Stop();
    ports_.reset();
    EXPECT_FALSE(SysfsFlags("tarn1").has_value());
}

}  // namespace
}  // namespace linuxtest
