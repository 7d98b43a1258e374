// SPDX-License-Identifier: Apache-2.0
// The slow-protocol receive queue and its consumer: the ten-slot ring, the
// full ring, MorePackets, where each frame goes, and the checks a frame
// passes before any machine reads it.  Frames under test lie in a
// 124-byte buffer (zero-padded, as a receive buffer is behind a short frame)
// that ends at a guard page, so a read past the slow-protocol frame faults.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "lacp_fixture.h"
#include "tarn_exports.h"

// Engine state that the tests read directly. MorePackets is sampled while the consumer is at work;
// SlowFramesRejected is read before a delivery and compared afterwards, so a test depends on the
// difference and not on the starting value.
extern UCHAR MorePackets;
extern ULONG SlowFramesRejected;

namespace lacptest {
namespace {

// Both texts are compared with the entire debug output, so a second message, or an extra one of
// another kind, fails the test. The second names port 0x3, which ties its users to port 3.
const char kFull[] = "!AggrRxPackets : LACP Queue is Full\n";
const char kMalformed[] = "LacpProcessPackets : malformed slow-protocol frame dropped on port 0x3\n";

// A received frame whose last byte is the last byte before an inaccessible page.
class GuardedFrame {
public:
    // Maps two pages and makes the second inaccessible, then places the frame to end where the
    // first page ends. With 4096-byte pages a 124-byte frame starts at offset 3972, and reading
    // its byte 124 faults at once.
    explicit GuardedFrame(const Bytes &bytes)
    {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        base_ = static_cast<uint8_t *>(
            ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(::mprotect(base_ + page_, page_, PROT_NONE), 0);
        // Short frames still get a full-size buffer with zeros behind them: 15 bytes of input are
        // followed by 109 zeros. Reading there is allowed, so the engine has to reject such a
        // frame by its content.
        size_t size = std::max<size_t>(bytes.size(), SLOW_FRAME_SIZE);
        uint8_t *frame = base_ + page_ - size;
        std::memset(frame, 0, size);
        std::memcpy(frame, bytes.data(), bytes.size());
        std::memset(&descriptor, 0, sizeof descriptor);
        descriptor.pFrame = frame;
        // Marks the frame as held by the receiver, who clears it to hand the buffer back.
        descriptor.InUse = 1;
    }
    // Takes the frame's memory away, so the engine must have released the descriptor before the
    // object goes out of scope.
    ~GuardedFrame() { ::munmap(base_, 2 * page_); }
    // A copy would unmap the same pages a second time and leave its descriptor pointing into the
    // other object's memory.
    GuardedFrame(const GuardedFrame &) = delete;
    GuardedFrame &operator=(const GuardedFrame &) = delete;

    // The acquire load pairs with a releasing store by the consumer, so whoever sees zero also
    // sees what was written before it.
    bool InUse() const { return __atomic_load_n(&descriptor.InUse, __ATOMIC_ACQUIRE) != 0; }

    RX_DESCRIPTOR descriptor;

private:
    size_t page_ = 0;
    uint8_t *base_ = nullptr;
};

class SlowReceiveTest : public LacpTest {
protected:
    // Hands the descriptor to the engine's entry point directly, because the simulated adapter's
    // own Receive would supply a frame without the guard page. Everything the frame sets off has
    // run by the time this returns.
    void Deliver(uint16_t port, GuardedFrame &frame)
    {
        AggrRxPackets(Adapter(port).get(), &frame.descriptor);
        ntsim::RunUntilIdle();
    }

    static PLACP_RX_RING Ring(adaptersim::SimAdapter &adapter) { return adapter.record.pRxQueue; }
};

TEST_F(SlowReceiveTest, NineFramesWaitInTheRingAndTheTenthIsDroppedWithItsMessage)
{
    PlacpPort port = LacpPort(3);
    adaptersim::SimAdapter &adapter = Adapter(3);
    PLACP_RX_RING ring = Ring(adapter);
    // Equal indices mean an empty ring. The start is read and not assumed to be zero, so the slot
    // numbers below hold wherever the ring stands.
    ASSERT_EQ(ring->ReadIndex, ring->WriteIndex);
    USHORT start = ring->WriteIndex;
    ntsim::ClearDebug();
    std::vector<adaptersim::ReceivedFrame *> frames;
    // Nothing runs the consumer between these calls, so the frames pile up.
    for (int i = 0; i < 10; i++) frames.push_back(&adapter.Receive(Reply(port, kActive | kAggregatable)));

    EXPECT_EQ(ntsim::DebugText(), kFull);
    for (int i = 0; i < 9; i++) {
        EXPECT_TRUE(frames[i]->InUse()) << "frame " << i << " stays queued";
        // The write index moves on before the slot is filled, so from start 0 the frames lie in
        // slots 1 to 9. A tenth would bring the index back to 0, level with the read index, and a
        // full ring would look empty; one slot therefore stays unused.
        EXPECT_EQ(ring->Slots[(start + 1 + i) % LACP_RX_RING_SLOTS], &frames[i]->descriptor);
    }
    EXPECT_FALSE(frames[9]->InUse()) << "the dropped frame is handed back";
    EXPECT_EQ(ring->WriteIndex, (start + 9) % LACP_RX_RING_SLOTS);
    EXPECT_EQ(ring->ReadIndex, start);

    ntsim::RunUntilIdle();
    for (int i = 0; i < 9; i++) EXPECT_FALSE(frames[i]->InUse());
    EXPECT_EQ(ring->ReadIndex, ring->WriteIndex);
    EXPECT_EQ(port->RxState, RX_CURRENT);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SlowReceiveTest, FreshRingFillsSlotOneFirstAndTenFramesBringTheIndicesRoundToZero)
{
    PlacpPort port = LacpPort(3);
    adaptersim::SimAdapter &adapter = Adapter(3);
    PLACP_RX_RING ring = Ring(adapter);
    ASSERT_EQ(ring->WriteIndex, 0);
    ASSERT_EQ(ring->ReadIndex, 0);
    adaptersim::ReceivedFrame &first = adapter.Receive(Reply(port, kActive | kAggregatable));
    EXPECT_EQ(ring->WriteIndex, 1);
    EXPECT_EQ(ring->Slots[1], &first.descriptor);
    ntsim::RunUntilIdle();
    EXPECT_EQ(ring->ReadIndex, 1);
    // Eight frames fit in one batch and take slots 2 to 9. The next one goes from index 9 to (9 +
    // 1) % 10 = 0, which completes the round.
    for (int i = 0; i < 8; i++) adapter.Receive(Reply(port, kActive | kAggregatable));
    ntsim::RunUntilIdle();
    adapter.Receive(Reply(port, kActive | kAggregatable));
    ntsim::RunUntilIdle();
    EXPECT_EQ(ring->WriteIndex, 0);
    EXPECT_EQ(ring->ReadIndex, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SlowReceiveTest, FrameQueuedWhileTheConsumerRunsIsProcessedBeforeItStops)
{
    PlacpPort port3 = LacpPort(3);
    PlacpPort port4 = LacpPort(4);
    ntsim::AdvanceMs(100);
    // Port 3 answers the partner: the partner's next frame, for port 4,
    // arrives while the consumer is still busy with port 3's.
    bool injected = false;
    UCHAR more = 0;
    adaptersim::ReceivedFrame *late = nullptr;
    // Called from within port 3's transmission, which is how a frame gets queued while the
    // consumer is in the middle of its work.
    Adapter(3).wire.AttachFarEnd([&](const adaptersim::WireFrame &) {
        // Port 3 may send more than once. The flag is set before the frame is queued, so just one
        // late frame is ever injected.
        if (injected) return;
        injected = true;
        late = &Adapter(4).Receive(Reply(port4, kActive | kAggregatable, 0x0202));
        // Sampled inside the callback, as the value matters only at the moment the late frame has
        // been queued.
        more = __atomic_load_n(&MorePackets, __ATOMIC_ACQUIRE);
    });
    Lacpdu pdu = ParseLacpdu(Reply(port3, kActive | kAggregatable));
    // The partner now reports a wrong key for port 3, and LACP answers outdated information about
    // itself with a fresh LACPDU.
    pdu.partner.key ^= 1;  // makes port 3 send
    Receive(3, BuildLacpdu(pdu));
    ASSERT_TRUE(injected);
    EXPECT_EQ(more, 1);
    EXPECT_FALSE(late->InUse());
    EXPECT_EQ(port4->RxState, RX_CURRENT);
    // The callback refers to locals of this test, so it is detached before unregistering can cause
    // further traffic.
    Adapter(3).wire.AttachFarEnd(nullptr);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SlowReceiveTest, TheDescriptorIsTheAdapterDriversWhateverFollowsItsInUseByte)
{
    PlacpPort port = LacpPort(3);
    // Two opposite fills: an engine that read or relied on the bytes after InUse would have to get
    // past both 0x00 and 0xFF.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        ntsim::AdvanceMs(100);
        GuardedFrame frame(Reply(port, kActive | kAggregatable));
        // The adapter driver's descriptor: the frame pointer and InUse where
        // they are, and bytes of its own after them.
        alignas(8) uint8_t raw[sizeof(RX_DESCRIPTOR) + 16];
        std::memset(raw, fill, sizeof raw);
        PUCHAR pointer = frame.descriptor.pFrame;
        std::memcpy(raw + offsetof(RX_DESCRIPTOR, pFrame), &pointer, sizeof pointer);
        raw[offsetof(RX_DESCRIPTOR, InUse)] = 1;
        ULONG rejected = SlowFramesRejected;
        AggrRxPackets(Adapter(3).get(), reinterpret_cast<PRX_DESCRIPTOR>(raw));
        ntsim::RunUntilIdle();
        // Read from the raw bytes, since that is the descriptor the engine was given; the one
        // inside the GuardedFrame only lent its frame pointer. The cast to int prints the fill as
        // a number and not as a character.
        EXPECT_EQ(__atomic_load_n(&raw[offsetof(RX_DESCRIPTOR, InUse)], __ATOMIC_ACQUIRE), 0) << int(fill);
        EXPECT_EQ(SlowFramesRejected, rejected) << int(fill);
        EXPECT_EQ(port->RxState, RX_CURRENT) << int(fill);
        EXPECT_EQ(port->PartnerOperKey, kSwitchKey) << int(fill);
    }
    ExpectCleanAfterUnregisteringAll();
}

// Port 3 is static and port 4 is registered without any configuration. The frame is well formed,
// so it is handed back without a message and without being counted as rejected.
TEST_F(SlowReceiveTest, SlowFramesOfAStaticOrUnconfiguredPortAreReleasedUnprocessed)
{
    Registered(3);
    Registered(4);
    MakeStatic(3, {});
    ntsim::ClearDebug();
    uint64_t rejected = SlowFramesRejected;
    Lacpdu pdu;
    pdu.actor = SwitchPort(1, kInSync);
    for (uint16_t p : {3, 4}) {
        adaptersim::ReceivedFrame &frame = Receive(p, BuildLacpdu(pdu));
        EXPECT_FALSE(frame.InUse());
    }
    EXPECT_EQ(Port(3)->RxState, RX_INITIALIZE);
    EXPECT_EQ(Port(3)->PartnerOperKey, 0);
    EXPECT_EQ(ntsim::DebugText(), "");
    EXPECT_EQ(SlowFramesRejected, rejected);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(SlowReceiveTest, MarkerOnAnLacpPortIsAnsweredAndReleased)
{
    LacpPort(3);
    Bytes marker = SwitchMarker();
    // Empties the record of earlier marker frames, so the single answer counted below belongs to
    // this delivery.
    TakeSent(3, SLOW_SUBTYPE_MARKER);
    GuardedFrame frame(marker);
    Deliver(3, frame);
    EXPECT_FALSE(frame.InUse());
    std::vector<Bytes> answers = TakeSent(3, SLOW_SUBTYPE_MARKER);
    ASSERT_EQ(answers.size(), 1u);
    // Behind the 14-byte Ethernet header come subtype and version, which puts the TLV type at byte
    // 16. The transaction identifier takes bytes 26 to 29, so byte 29 is its last.
    EXPECT_EQ(answers[0][16], 2) << "a marker response";
    EXPECT_EQ(answers[0][29], 0x2A) << "with the transaction";
    ExpectCleanAfterUnregisteringAll();
}

// The change receives a well-formed LACPDU and may damage it or replace it altogether, as the
// marker cases do.
struct FrameCase {
    const char *name;
    std::function<void(Bytes &)> change;
};

// Marker information sent to the slow-protocols address with EtherType 0x8809: subtype 2, version
// 1, then TLV type 1 with length 16. The bytes left at zero already form a valid terminator at 32
// and 33.
Bytes ValidMarker()
{
    Bytes m(124, 0);
    const uint8_t head[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44,
                            0x55, 0x88, 0x09, 0x02, 0x01, 0x01, 0x10, 0x00, 0x07};
    std::memcpy(m.data(), head, sizeof head);
    return m;
}

class MalformedFrameTest : public SlowReceiveTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(MalformedFrameTest, IsReleasedUnprocessedReportedAndCounted)
{
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceMs(100);
    TakeSent(3);
    TakeSent(3, SLOW_SUBTYPE_MARKER);
    lacpPort before;
    // Taken under the lock and after the earlier output was drained, so a difference found later
    // can come only from the malformed frame.
    Locked(port, [&] { std::memcpy(&before, port, sizeof before); });
    ULONG rejected = SlowFramesRejected;

    // Starts from a frame that would be accepted; a well-formed one takes the port to RX_CURRENT,
    // so an unchanged state shows that the damage alone stopped it.
    Bytes bytes = Reply(port, kCollecting);
    GetParam().change(bytes);
    GuardedFrame frame(bytes);
    ntsim::ClearDebug();
    Deliver(3, frame);

    EXPECT_FALSE(frame.InUse());
    EXPECT_EQ(ntsim::DebugText(), kMalformed);
    EXPECT_EQ(SlowFramesRejected, rejected + 1);
    EXPECT_EQ(port->RxState, before.RxState);
    EXPECT_EQ(port->PartnerOperKey, before.PartnerOperKey);
    EXPECT_EQ(port->PartnerOperState, before.PartnerOperState);
    EXPECT_EQ(port->Selected, before.Selected);
    EXPECT_EQ(port->MuxState, before.MuxState);
    EXPECT_EQ(port->NTT, before.NTT);
    EXPECT_EQ(port->hCurrentWhileTimer, before.hCurrentWhileTimer);
    EXPECT_TRUE(TakeSent(3).empty());
    EXPECT_TRUE(TakeSent(3, SLOW_SUBTYPE_MARKER).empty());
    ExpectCleanAfterUnregisteringAll();
}

// The offsets follow from the TLV lengths: actor at 16, partner at 16 + 20 = 36, collector at 36 +
// 20 = 56, terminator at 56 + 16 = 72. Cut frames fail on the zeros behind them; at 57 bytes, for
// example, the collector type survives but its length reads 0 where 16 is required.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrameTest,
    ::testing::Values(
        FrameCase{"Empty", [](Bytes &f) { f.clear(); }}, FrameCase{"FifteenBytes", [](Bytes &f) { f.resize(15); }},
        FrameCase{"LacpduCutInItsCollector", [](Bytes &f) { f.resize(57); }},
        FrameCase{"LacpduWithoutItsPartnerInformation", [](Bytes &f) { f.resize(36); }},
        FrameCase{"WrongEtherType", [](Bytes &f) { f[13] = 0x08; }},
        FrameCase{"VersionZero", [](Bytes &f) { f[15] = 0; }},
        FrameCase{"SubtypeZero", [](Bytes &f) { f[14] = 0; }},
        FrameCase{"SubtypeOam", [](Bytes &f) { f[14] = 3; }},
        FrameCase{"SubtypeUnknown", [](Bytes &f) { f[14] = 0x0A; }},
        FrameCase{"ActorTlvType", [](Bytes &f) { f[16] = 2; }},
        FrameCase{"ActorTlvLength", [](Bytes &f) { f[17] = 19; }},
        FrameCase{"PartnerTlvType", [](Bytes &f) { f[36] = 1; }},
        FrameCase{"PartnerTlvLength", [](Bytes &f) { f[37] = 21; }},
        FrameCase{"CollectorTlvType", [](Bytes &f) { f[56] = 4; }},
        FrameCase{"CollectorTlvLength", [](Bytes &f) { f[57] = 20; }},
        FrameCase{"TerminatorType", [](Bytes &f) { f[72] = 1; }},
        FrameCase{"TerminatorLength", [](Bytes &f) { f[73] = 2; }},
        FrameCase{"MarkerCutInItsInformation", [](Bytes &f) { f = ValidMarker(); f.resize(17); }},
        FrameCase{"MarkerInformationLength", [](Bytes &f) { f = ValidMarker(); f[17] = 15; }},
        FrameCase{"MarkerTlvType", [](Bytes &f) { f = ValidMarker(); f[16] = 3; }},
        FrameCase{"MarkerTerminator", [](Bytes &f) { f = ValidMarker(); f[33] = 1; }}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

// The shortest lengths end right after the terminator: 72 + 2 = 74 bytes for an LACPDU and 32 + 2
// = 34 for a marker. The 124-byte cases run the same checks with the buffer filled to its end.
struct ShortestCase {
    const char *name;
    size_t length;
    bool marker;
};

class ShortestFrameTest : public SlowReceiveTest, public ::testing::WithParamInterface<ShortestCase> {};

TEST_P(ShortestFrameTest, ShortestWellFormedFrameIsProcessedWithoutAReadPastIt)
{
    PlacpPort port = LacpPort(3);
    TakeSent(3, SLOW_SUBTYPE_MARKER);
    Bytes bytes = GetParam().marker ? ValidMarker() : Reply(port, kActive | kAggregatable);
    // Only zero padding is lost or added here, so the frame keeps all of its TLVs.
    bytes.resize(GetParam().length);
    bytes[15] = 2;  // a later version keeps the version 1 fields where they were
    GuardedFrame frame(bytes);
    ULONG rejected = SlowFramesRejected;
    Deliver(3, frame);
    EXPECT_FALSE(frame.InUse());
    EXPECT_EQ(SlowFramesRejected, rejected);
    if (GetParam().marker) {
        EXPECT_EQ(TakeSent(3, SLOW_SUBTYPE_MARKER).size(), 1u);
    } else {
        EXPECT_EQ(port->RxState, RX_CURRENT);
        EXPECT_EQ(port->PartnerOperKey, kSwitchKey);
    }
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortestFrameTest,
                         ::testing::Values(ShortestCase{"Lacpdu74", 74, false}, ShortestCase{"Marker34", 34, true},
                                           ShortestCase{"Lacpdu124", 124, false},
                                           ShortestCase{"Marker124", 124, true}),
                         [](const ::testing::TestParamInfo<ShortestCase> &info) {
                             return std::string(info.param.name);
                         });

// Version 2 carries further TLVs after the collector's, so its terminator is
// elsewhere; the actor and partner information stay where they were.
struct VersionCase {
    // The change is applied on top of a version 2 frame with a further TLV at byte 72, and
    // accepted says whether the result may still reach the receive machine.
    const char *name;
    std::function<void(Bytes &)> change;
    bool accepted;
};

class LacpduVersionTest : public SlowReceiveTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(LacpduVersionTest, ActorAndPartnerAlwaysCheckedCollectorAndTerminatorOnlyInVersionOne)
{
    PlacpPort port = LacpPort(3);
    ntsim::AdvanceMs(100);
    Bytes bytes = Reply(port, kActive | kAggregatable);
    bytes[15] = 2;
    // A further TLV where version 1 has its terminator, then the terminator.
    bytes[72] = 4;
    // The length counts the whole TLV, so it covers bytes 72 to 77 and the terminator moves to 72
    // + 6 = 78.
    bytes[73] = 6;
    bytes[78] = 0;
    bytes[79] = 0;
    // Runs last so that a case can override what was set above. OneWithTheSameTlvs puts the
    // version back to 1, and the type 4 at byte 72 is then refused because a terminator is
    // required there.
    GetParam().change(bytes);
    GuardedFrame frame(bytes);
    ULONG rejected = SlowFramesRejected;
    ntsim::ClearDebug();
    Deliver(3, frame);
    EXPECT_FALSE(frame.InUse());
    if (GetParam().accepted) {
        EXPECT_EQ(SlowFramesRejected, rejected);
        EXPECT_EQ(ntsim::DebugText(), "");
        EXPECT_EQ(port->RxState, RX_CURRENT);
        EXPECT_EQ(port->PartnerOperKey, kSwitchKey);
    } else {
        EXPECT_EQ(SlowFramesRejected, rejected + 1);
        EXPECT_EQ(ntsim::DebugText(), kMalformed);
        // The port is in RX_EXPIRED before any partner is heard and an accepted frame would have
        // moved it to RX_CURRENT, so this shows that the frame never reached the receive machine.
        EXPECT_EQ(port->RxState, RX_EXPIRED);
    }
    ExpectCleanAfterUnregisteringAll();
}

// TwoShortestLength cuts the further TLV after its first two bytes and still passes, as nothing
// behind the partner information is checked from version 2 on. TwoCutInItsPartnerInformation keeps
// the partner type at 36 but loses the length at 37, which then reads 0 and not 20.
INSTANTIATE_TEST_SUITE_P(
    Versions, LacpduVersionTest,
    ::testing::Values(
        VersionCase{"TwoWithFurtherTlvs", [](Bytes &) {}, true},
        VersionCase{"TwoWithItsOwnCollectorTlv", [](Bytes &f) { f[56] = 5; f[57] = 10; }, true},
        VersionCase{"ThreeWithFurtherTlvs", [](Bytes &f) { f[15] = 3; }, true},
        VersionCase{"TwoShortestLength", [](Bytes &f) { f.resize(74); }, true},
        VersionCase{"TwoCutInItsPartnerInformation", [](Bytes &f) { f.resize(37); }, false},
        VersionCase{"TwoActorTlv", [](Bytes &f) { f[16] = 3; }, false},
        VersionCase{"TwoActorLength", [](Bytes &f) { f[17] = 21; }, false},
        VersionCase{"TwoPartnerTlv", [](Bytes &f) { f[36] = 1; }, false},
        VersionCase{"TwoPartnerLength", [](Bytes &f) { f[37] = 19; }, false},
        VersionCase{"OneWithTheSameTlvs", [](Bytes &f) { f[15] = 1; }, false},
        VersionCase{"Zero", [](Bytes &f) { f[15] = 0; }, false}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lacptest
