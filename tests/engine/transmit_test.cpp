// SPDX-License-Identifier: Apache-2.0
// The transmit machine: the LACPDU byte for byte, the frame block, three
// LACPDUs in any one second with a request beyond that deferred to a timer
// that sends the latest state, refused frames, and what happens without a
// buffer, a timer or a link.
#include <cstring>

#include "config_steps.h"
#include "lacp_fixture.h"
#include "lacpdu_rate.h"
#include "lacpdu.h"
#include "tarn_exports.h"

namespace lacptest {
namespace {

using adaptersim::CallKind;

constexpr uint64_t kTick = 156250;  // the stand-in's clock interval, 100 ns units
constexpr uint64_t kSecond = 10000000;

class TransmitTest : public LacpTest {
protected:
    // Port 3 running LACP, with the LACPDUs of its start taken off the wire
    // and their window forgotten, as if a quiet second had passed.
    PlacpPort Start()
    {
        PlacpPort port = LacpPort(3);
        ntsim::Advance(kTick);
        TakeSent(3);
        Locked(port, [&] {
            // Quiet: no periodic LACPDU (both ends passive) and no
            // current_while expiry sends anything of its own meanwhile.
            port->ActorOperState &= static_cast<UCHAR>(~STATE_ACTIVITY);
            port->PartnerOperState &= static_cast<UCHAR>(~STATE_ACTIVITY);
            port->PeriodicState = 0;
            LacpStopPortTimer(port, &port->hPeriodicTimer);
            LacpStopPortTimer(port, &port->hCurrentWhileTimer);
            LacpduTxHistory[3] = LACPDU_TX_HISTORY{};
        });
        testkit::WatchLacpduRate();
        return port;
    }

    // NTT set and the transmit machine run, as a machine does under PortLock.
    void Request(PlacpPort port)
    {
        // Setting NTT and running the machine under one lock keeps another machine run from using
        // up the request first.
        Locked(port, [&] {
            port->NTT = 1;
            LacpTransmitMachine(port);
        });
    }

    static ULONG NowTicks() { return static_cast<ULONG>(ntsim::TickCount()); }
};

TEST_F(TransmitTest, LacpduCarriesThePortRecordByteForByte)
{
    PlacpPort port = Start();
    const UCHAR station[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // Differs from ActorSystem below, so a source address taken from the wrong field would show.
    std::memcpy(Adapter(3).record.CurrentAddress, station, 6);
    // Nearly every byte written here is different, so a swapped field or byte order shows up at a
    // definite position: key 0x0304 has to leave as 03 04. The send happens in the same locked
    // section, before any other machine can rewrite the values.
    Locked(port, [&] {
        port->ActorSystemPriority = 0x0102;
        const UCHAR actor[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
        std::memcpy(port->ActorSystem, actor, 6);
        port->ActorKey = 0x0304;
        port->ActorPortPriority = 0x0506;
        port->ActorOperState = 0x3D;
        port->PartnerOperSystemPriority = 0x0708;
        const UCHAR partner[6] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
        std::memcpy(port->PartnerOperSystem, partner, 6);
        port->PartnerOperKey = 0x090A;
        port->PartnerOperPortPriority = 0x0B0C;
        port->PartnerOperPortNumber = 0x0D0E;
        port->PartnerOperState = 0xC5;
        port->NTT = 1;
        LacpTransmitMachine(port);
    });

    const Bytes expected = {
        0x01, 0x80, 0xC2, 0x00, 0x00, 0x02,  // Slow_Protocols_Multicast
        0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // the adapter's CurrentAddress
        0x88, 0x09, 0x01, 0x01,              // Length/Type, subtype, version
        0x01, 0x14, 0x01, 0x02, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,  // actor TLV
        0x03, 0x04, 0x05, 0x06, 0x00, 0x03, 0x3D, 0x00, 0x00, 0x00,
        0x02, 0x14, 0x07, 0x08, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,  // partner TLV
        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xC5, 0x00, 0x00, 0x00,
        0x03, 0x10, 0x00, 0x01,              // collector TLV, CollectorMaxDelay 1
    };
    std::vector<Bytes> sent = TakeSent(3);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 132u);
    for (size_t i = 0; i < sent[0].size(); i++) {
        // The table covers bytes 0 to 59: 16 of header, 20 each for actor and partner, and 4 of
        // the collector TLV. Bytes 60 to 131 must be zero.
        uint8_t want = i < expected.size() ? expected[i] : 0;  // reserved, terminator, padding
        EXPECT_EQ(sent[0][i], want) << "byte " << i;
    }

    // The frame block: 1, the buffer's physical address, 132, its virtual
    // address, flag 1, every other byte zero; the reserved argument 0.
    auto calls = net_.Calls(CallKind::SendFrame, 3);
    ASSERT_FALSE(calls.empty());
    FRAME_BLOCK block = calls.back().frame_block;
    EXPECT_EQ(calls.back().reserved, 0u);
    EXPECT_EQ(block.One, 1u);
    EXPECT_NE(block.PhysicalAddress, 0u);
    EXPECT_EQ(block.Length, 132);
    EXPECT_NE(block.VirtualAddress, nullptr);
    EXPECT_EQ(block.InUse, 1);
    // The fields checked above are blanked in this copy, so whatever still differs from a zeroed
    // block is a byte that should not have been set.
    block.One = 0;
    block.PhysicalAddress = 0;
    block.Length = 0;
    block.VirtualAddress = nullptr;
    block.InUse = 0;
    FRAME_BLOCK zero;
    // Clears padding as well, which memcmp also compares.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&block, &zero, sizeof block), 0) << "a reserved byte of the frame block is set";

    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, FirstLacpduOfAFreshPortCarriesItsDefaults)
{
    Registered(3);
    PORT_CONFIG record = LacpRecord(3, LACP_MODE_LACP_AGGREGATE, 0x0102);
    ASSERT_EQ(LacpConfig(&record), 0);
    PlacpPort port = Port(3);
    // Read before any queued work runs, so the first entry is the LACPDU sent by LacpConfig
    // itself.
    std::vector<Bytes> sent = TakeSent(3);
    ASSERT_FALSE(sent.empty()) << "LACP start sends at once";
    Lacpdu pdu = ParseLacpdu(sent[0]);

    PduInfo actor;
    actor.system_priority = port->ActorSystemPriority;
    std::memcpy(actor.system.data(), port->ActorSystem, 6);
    actor.key = 0x0102;
    actor.port_priority = 3;
    actor.port = 3;
    actor.state = STATE_ACTIVITY | STATE_AGGREGATION | STATE_DEFAULTED | STATE_EXPIRED;
    EXPECT_EQ(pdu.actor, actor);
    // The key is also checked as raw bytes, independent of how ParseLacpdu reads it. It follows
    // the actor TLV's type, length, priority and system: 16 + 2 + 2 + 6 = 26.
    EXPECT_EQ(sent[0][26], 0x01);
    EXPECT_EQ(sent[0][27], 0x02);
    // The system identity is the first registered adapter's address.
    EXPECT_EQ(std::memcmp(port->ActorSystem, Adapter(3).record.PermanentAddress, 6), 0);
    EXPECT_EQ(port->ActorSystemPriority, DEFAULT_SYSTEM_PRIORITY);

    // The admin partner values, with the short timeout EXPIRED gives it.
    PduInfo partner;
    partner.state = STATE_TIMEOUT;
    EXPECT_EQ(pdu.partner, partner);
    EXPECT_EQ(pdu.collector_max_delay, 1);
    ntsim::RunUntilIdle();
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, ThreeInASecondThenTheDeferralTimerSendsTheLatestState)
{
    PlacpPort port = Start();
    for (int i = 1; i <= 3; i++) {
        Request(port);
        EXPECT_EQ(TakeSent(3).size(), 1u) << "request " << i;
        EXPECT_EQ(port->NTT, 0);
        EXPECT_EQ(port->TxCount, i);
        EXPECT_EQ(port->hTransmitTimer, nullptr);
    }

    Request(port);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->NTT, 0);
    ZAN_TIMER deferral = port->hTransmitTimer;
    ASSERT_NE(deferral, nullptr) << "the fourth request of the second is deferred";
    uint64_t armed = ntsim::Stats().timers_armed;

    Locked(port, [&] { port->ActorKey = 0x0777; });
    Request(port);  // absorbed by the armed deferral
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->NTT, 0);
    EXPECT_EQ(port->hTransmitTimer, deferral);
    EXPECT_EQ(ntsim::Stats().timers_armed, armed);

    // Nothing within the second; then the deferred LACPDU, with the key as it is now.
    ntsim::RunUntilIdle();
    EXPECT_TRUE(TakeSent(3).empty());
    ntsim::Advance(kSecond);
    std::vector<Bytes> sent = TakeSent(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ParseLacpdu(sent[0]).actor.key, 0x0777);
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    EXPECT_EQ(port->TxCount, 3);

    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, BurstOfTenRequestsSendsThreeAndOneDeferred)
{
    PlacpPort port = Start();
    Locked(port, [&] {
        for (int i = 0; i < 10; i++) {
            port->NTT = 1;
            LacpTransmitMachine(port);
        }
    });
    EXPECT_EQ(TakeSent(3).size(), 3u);
    ntsim::RunUntilIdle();
    EXPECT_TRUE(TakeSent(3).empty());
    ntsim::Advance(kSecond);
    EXPECT_EQ(TakeSent(3).size(), 1u);
    EXPECT_EQ(port->NTT, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, LacpdusQueuedTogetherAreAnsweredThreeAtOnceAndOneDeferred)
{
    PlacpPort port = Start();
    Receive(3, Reply(port, kActive | kAggregatable));  // the partner becomes CURRENT
    ntsim::Advance(kSecond + kTick);
    TakeSent(3);
    // Nine LACPDUs that each find the partner's view of the actor out of
    // date, handled by one run of the consumer.
    for (int i = 0; i < 9; i++) {
        Lacpdu pdu = ParseLacpdu(Reply(port, kActive | kAggregatable));
        pdu.partner.key = static_cast<uint16_t>(0x100 + i);
        Adapter(3).Receive(BuildLacpdu(pdu));
    }
    ntsim::RunUntilIdle();
    EXPECT_EQ(TakeSent(3).size(), 3u);
    EXPECT_NE(port->hTransmitTimer, nullptr);
    ntsim::Advance(kSecond);
    EXPECT_GE(TakeSent(3).size(), 1u) << "the deferred one";
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, RefusedFramesDoNotCountAndTheirBuffersComeBack)
{
    PlacpPort port = Start();
    Adapter(3).refuse_next_frames = 2;
    uint64_t refused_before = net_.Calls(CallKind::SendFrame, 3).size();
    for (int i = 0; i < 5; i++) Request(port);
    EXPECT_EQ(net_.Calls(CallKind::SendFrame, 3).size() - refused_before, 5u);
    EXPECT_EQ(TakeSent(3).size(), 3u) << "two refused, three carried";
    EXPECT_EQ(port->TxCount, 3);
    EXPECT_EQ(port->hTransmitTimer, nullptr) << "refused frames do not use up the second";

    Request(port);
    EXPECT_NE(port->hTransmitTimer, nullptr);
    ntsim::Advance(kSecond);

    EXPECT_NE(ntsim::Stats().contiguous_outstanding, 0u);
    Adapter(3).CompletePendingFrames();
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u) << "a refused buffer leaked";
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, RefusedDeferredFrameDoesNotCount)
{
    PlacpPort port = Start();
    for (int i = 0; i < 4; i++) Request(port);
    TakeSent(3);
    ULONG start = port->TxWindowStart;
    Adapter(3).refuse_next_frames = 1;
    ntsim::Advance(kSecond);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->TxCount, 3);
    EXPECT_EQ(port->TxWindowStart, start);
    Adapter(3).CompletePendingFrames();
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, WindowSlidesOverTheLastThreeAndAWrappedTickCountOpensIt)
{
    PlacpPort port = Start();
    Request(port);
    ULONG first = NowTicks();
    ntsim::Advance(kSecond / 2);
    Request(port);
    Request(port);
    TakeSent(3);
    // One second after the first, one more may go; the two later ones still count.
    ntsim::Advance(kSecond / 2);
    ASSERT_GE(NowTicks() - first, 64u);
    Request(port);
    EXPECT_EQ(TakeSent(3).size(), 1u);
    Request(port);
    EXPECT_TRUE(TakeSent(3).empty()) << "three within the last second";
    EXPECT_NE(port->hTransmitTimer, nullptr);
    ntsim::Advance(kSecond);
    TakeSent(3);

    // A tick count below the oldest send (the counter wrapped).
    Locked(port, [&] {
        LACPDU_TX_HISTORY &history = LacpduTxHistory[3];
        for (ULONG &at : history.TxSentAt) at = NowTicks() + 5;
        history.TxCount = 3;
    });
    Request(port);
    EXPECT_EQ(TakeSent(3).size(), 1u);
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, ANewRecordForThePortKeepsItsWindow)
{
    PlacpPort port = Start();
    for (int i = 0; i < 3; i++) Request(port);
    TakeSent(3);
    // The same port number with a record made afresh (a conversion or a
    // re-registration) is the same link to the partner.
    lacpPort other{};
    other.ActorPortNumber = 3;
    other.PortEnabled = 1;
    other.PortLock = port->PortLock;
    Locked(port, [&] {
        other.NTT = 1;
        LacpTransmitMachine(&other);
    });
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_NE(other.hTransmitTimer, nullptr);
    Locked(port, [&] {
        ZAN_TIMER timer = other.hTransmitTimer;
        other.hTransmitTimer = nullptr;
        ZANUntimeout(timer, &other);
    });
    ExpectCleanAfterUnregisteringAll();
}

// No timer may outlive its record: one whose deferral is armed when it is
// freed takes the timer with it, so the timer never runs on freed memory.
TEST_F(TransmitTest, ARecordFreedWithItsDeferralArmedTakesTheTimerWithIt)
{
    PlacpPort port = Start();
    for (int i = 0; i < 3; i++) Request(port);
    TakeSent(3);
    PlacpPort leftover = NewPortRecord(3);
    ASSERT_NE(leftover, nullptr);
    leftover->PortEnabled = 1;
    Locked(leftover, [&] {
        leftover->NTT = 1;
        LacpTransmitMachine(leftover);
    });
    ASSERT_NE(leftover->hTransmitTimer, nullptr) << "the window is full: the request waits";
    FreeUnlistedPortRecord(leftover);
    ntsim::AdvanceSeconds(2);
    EXPECT_TRUE(TakeSent(3).empty()) << "the freed record's deferral sent";
    EXPECT_EQ(ntsim::DebugText().find("VERIFIER"), std::string::npos) << ntsim::DebugText();
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, LinkDownClearsNttWithoutSending)
{
    PlacpPort port = Start();
    // Written straight into the record, so no link event runs the machines before the request
    // does.
    Locked(port, [&] { port->PortEnabled = 0; });
    uint16_t count = port->TxCount;
    Request(port);
    // With the link down the request is dropped, whereas a missing buffer leaves NTT set.
    EXPECT_EQ(port->NTT, 0);
    EXPECT_EQ(port->TxCount, count);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    Locked(port, [&] { port->PortEnabled = 1; });
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, WithoutABufferNttStaysForALaterDispatch)
{
    PlacpPort port = Start();
    ntsim::FailNthAllocation(1);
    Request(port);
    // Confirms that the request really reached the failing allocation, so the empty wire is not
    // due to something else.
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->NTT, 1);

    Dispatch(port, EVENT_RUN_MACHINES);  // step 10 tries again
    EXPECT_EQ(TakeSent(3).size(), 1u);
    EXPECT_EQ(port->NTT, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, DeferralWithoutABufferLeavesTheRequestForTheNextDispatch)
{
    PlacpPort port = Start();
    for (int i = 0; i < 4; i++) Request(port);
    TakeSent(3);
    ULONG start = port->TxWindowStart;
    ntsim::FailNthAllocation(1);
    ntsim::Advance(kSecond);
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    EXPECT_EQ(port->TxCount, 3);
    EXPECT_EQ(port->TxWindowStart, start);
    EXPECT_EQ(port->NTT, 1) << "not lost";
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_EQ(TakeSent(3).size(), 1u);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(TransmitTest, DeferralThatCannotBeArmedLeavesTheRequestForTheNextDispatch)
{
    PlacpPort port = Start();
    for (int i = 0; i < 3; i++) Request(port);
    TakeSent(3);
    ntsim::FailNthAllocation(1);
    Request(port);
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    EXPECT_EQ(port->hTransmitTimer, nullptr);
    EXPECT_EQ(port->NTT, 1) << "not lost";
    ntsim::RunUntilIdle();
    EXPECT_TRUE(TakeSent(3).empty());

    ntsim::Advance(kSecond);
    Dispatch(port, EVENT_RUN_MACHINES);
    EXPECT_GE(TakeSent(3).size(), 1u) << "a later dispatch sends it";
    EXPECT_EQ(port->NTT, 0);
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace lacptest
