// SPDX-License-Identifier: Apache-2.0
// An LACP port on a real interface: its LACPDUs reach the wire, a partner's
// LACPDU reaches the receive machine, a marker is answered, a malformed
// frame is dropped by the driver, and every SendFrame buffer comes back
// (the unload at the end of each case checks that).
#include <algorithm>
#include <cstring>

#include "linux_fixture.h"
#include "ntstandin_host.h"
#include "tarn_internal.h"

namespace linuxtest {
namespace {

const MacAddress kSlow{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
const MacAddress kPartner{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

void Put16(std::vector<uint8_t> &frame, size_t at, uint16_t value)
{
    frame[at] = static_cast<uint8_t>(value >> 8);
    frame[at + 1] = static_cast<uint8_t>(value);
}

uint16_t Get16(const std::vector<uint8_t> &frame, size_t at)
{
    return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

bool IsSlow(const Frame &f, uint8_t subtype)
{
    return f.bytes.size() >= 60 && std::equal(kSlow.begin(), kSlow.end(), f.bytes.begin()) &&
           f.bytes[12] == 0x88 && f.bytes[13] == 0x09 && f.bytes[14] == subtype;
}

// A partner's LACPDU: actor = the partner (system kPartner, key 9, port 3).
std::vector<uint8_t> PartnerLacpdu()
{
    std::vector<uint8_t> frame = EthernetFrame(kSlow, kPartner, 0x8809, std::vector<uint8_t>(110, 0));
    frame[14] = 1;  // LACPDU
    frame[15] = 1;
    frame[16] = 1;
    frame[17] = 20;
    Put16(frame, 18, 0x8000);
    std::copy(kPartner.begin(), kPartner.end(), frame.begin() + 20);
    Put16(frame, 26, 9);
    Put16(frame, 28, 0x80);
    Put16(frame, 30, 3);
    frame[32] = 0x3D;  // active, short, aggregatable, in sync, collecting, distributing
    frame[36] = 2;
    frame[37] = 20;
    frame[56] = 3;
    frame[57] = 16;
    return frame;
}

std::vector<uint8_t> MarkerPdu(uint32_t transaction)
{
    std::vector<uint8_t> frame = EthernetFrame(kSlow, kPartner, 0x8809, std::vector<uint8_t>(110, 0));
    frame[14] = 2;  // marker protocol
    frame[15] = 1;
    frame[16] = 1;  // marker information
    frame[17] = 16;
    Put16(frame, 18, 3);
    std::copy(kPartner.begin(), kPartner.end(), frame.begin() + 20);
    frame[26] = static_cast<uint8_t>(transaction >> 24);
    frame[27] = static_cast<uint8_t>(transaction >> 16);
    frame[28] = static_cast<uint8_t>(transaction >> 8);
    frame[29] = static_cast<uint8_t>(transaction);
    return frame;
}

class LacpPortTest : public LinuxBackendTest {
protected:
    void SetUp() override
    {
        LinuxBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Port 1: LACP on an individual port, key 5, active, short timeout.
        WriteConfig({"001:002:005:1:1:1:001"});
        AddVeth("a1", "b1", 1);
        peer_ = std::make_unique<RawEnd>("b1");
        StartPorts({"a1"});
        ASSERT_EQ(Record(1)->LacpMode, 2);
    }
    std::unique_ptr<RawEnd> peer_;
};

TEST_F(LacpPortTest, LacpdusLeaveWithThePortsIdentity)
{
    auto lacpdu = peer_->Await([](const Frame &f) { return IsSlow(f, 1); });
    ASSERT_TRUE(lacpdu);
    const auto &bytes = lacpdu->bytes;
    EXPECT_TRUE(std::equal(bytes.begin() + 6, bytes.begin() + 12, PortAddress(1).begin()));
    EXPECT_EQ(bytes[16], 1);                 // actor information
    EXPECT_EQ(Get16(bytes, 26), 5);          // actor key
    EXPECT_EQ(Get16(bytes, 30), 1);          // actor port
    // Counted once the send returns, which may be after the peer has the frame.
    EXPECT_TRUE(Eventually([&] { return Port(1).counters.slow_sent >= 1u; }));
}

TEST_F(LacpPortTest, APartnersLacpduReachesTheReceiveMachine)
{
    peer_->Send(PartnerLacpdu());
    // What the receive machine recorded shows in our next LACPDU's partner
    // information (the port record itself changes under its lock only).
    auto answer = peer_->Await([](const Frame &f) {
        return IsSlow(f, 1) && std::equal(kPartner.begin(), kPartner.end(), f.bytes.begin() + 40);
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(Get16(answer->bytes, 46), 9);  // partner key
}

TEST_F(LacpPortTest, AMarkerIsAnswered)
{
    peer_->Send(MarkerPdu(0x01020304));
    auto response = peer_->Await([](const Frame &f) { return IsSlow(f, 2) && f.bytes[16] == 2; });
    ASSERT_TRUE(response);
    const auto &bytes = response->bytes;
    EXPECT_EQ(Get16(bytes, 18), 3);  // requester port
    EXPECT_TRUE(std::equal(kPartner.begin(), kPartner.end(), bytes.begin() + 20));
    EXPECT_EQ(bytes[26], 0x01);
    EXPECT_EQ(bytes[29], 0x04);
}

TEST_F(LacpPortTest, TheSlowFrameHookSeesBothDirections)
{
    peer_->Send(PartnerLacpdu());
    auto seen = [&](bool sent) {
        for (const auto &frame : SlowFrames()) {
            if (frame.port != 1 || frame.sent != sent || frame.bytes.size() < 124) continue;
            const MacAddress &source = sent ? PortAddress(1) : kPartner;
            if (std::equal(source.begin(), source.end(), frame.bytes.begin() + 6)) return true;
        }
        return false;
    };
    EXPECT_TRUE(Eventually([&] { return seen(true); })) << "an LACPDU of ours";
    EXPECT_TRUE(Eventually([&] { return seen(false); })) << "the partner's LACPDU";
}

TEST_F(LacpPortTest, AMalformedFrameIsDroppedByTheDriver)
{
    std::vector<uint8_t> broken = PartnerLacpdu();
    broken[17] = 19;  // actor information length
    peer_->Send(broken);
    EXPECT_TRUE(Eventually([] {
        return ntsim::DebugContains("LacpProcessPackets : malformed slow-protocol frame dropped on port 0x1");
    }));
    EXPECT_EQ(Port(1).counters.received_slow, 1u);
}

}  // namespace
}  // namespace linuxtest
