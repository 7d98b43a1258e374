// SPDX-License-Identifier: Apache-2.0
// The marker protocol: the marker PDU on the wire, release of held classes
// by response or timeout, answering a partner's marker, and the marker
// records' lifetime through replacement, cancel, response and timeout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "marker_fixture.h"
#include "portlock.h"
#include "tarn_exports.h"

namespace datapathtest {
namespace {

using adaptersim::CallKind;

// Exercises the marker exchange that lets a class move between ports: a class held for a port is
// released when the marker sent there is answered or when one second passes. Tests set holds
// directly in the class map, send with SendMarkerLocked, then either pass a built response to the
// handler or advance the virtual clock. Frames are read back from the simulated wire and compared
// byte by byte. Most sequences end by comparing pool blocks, frame buffers and timers with a
// baseline taken after setup. The last tests make a chosen allocation fail and check which holds
// and records remain.
constexpr USHORT Held(uint16_t port) { return static_cast<USHORT>(MAC_CLASS_HELD + port); }
constexpr const char *kNoMemory = "ZANMalloc : Not able to allocate memory ";
constexpr std::array<uint8_t, 6> kSystem = {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};

// Master port 1 and member port 3, both LACP; port 3 carries the markers.
class MarkerTest : public DatapathTest {
protected:
    void SetUp() override
    {
        DatapathTest::SetUp();
        Build(1, {{.port = 1}, {.port = 3}});
        MakeLacp(1);
        MakeLacp(3);
        // The same system address goes into both ports, so a response is told apart by its port
        // number and not by the system.
        for (PlacpPort port : {PortRecord(1), PortRecord(3)})
            std::copy(kSystem.begin(), kSystem.end(), port->ActorSystem);
        // Taken after Build, so the fixture's own blocks are part of the baseline and only what a
        // test adds can show as a difference.
        baseline_ = ntsim::Stats();
    }

    // Pool and contiguous blocks and armed timers are back where they were.
    void ExpectNothingOutstanding()
    {
        // A sent frame's buffer is freed only on completion, so the lent ones are taken back
        // first; otherwise each sent marker would look like a leak.
        CompleteAllFrames();
        ntsim::PoolStats now = ntsim::Stats();
        EXPECT_EQ(now.outstanding, baseline_.outstanding);
        EXPECT_EQ(now.contiguous_outstanding, baseline_.contiguous_outstanding);
        EXPECT_EQ(now.timers_queued, baseline_.timers_queued);
    }

    // Calls the response handler directly on the given port. The receiving port and the requester
    // port inside the frame are separate arguments, so a test can make them disagree.
    void Respond(uint16_t port, uint16_t requester_port, const std::array<uint8_t, 6> &system,
                 uint32_t transaction_id)
    {
        std::vector<uint8_t> frame = MarkerFrame(2, requester_port, system, transaction_id);
        RX_DESCRIPTOR descriptor = Descriptor(frame);
        MarkerResponseHandler(PortRecord(port), &descriptor);
    }

    USHORT &Map(int mac_class) { return aggr_->MacClassMap[mac_class]; }

    ntsim::PoolStats baseline_;
};

// Builds the expected frame independently of the driver's own code. It has the full transmit
// buffer length, and bytes that are not set here must be zero, so stray data in the padding fails
// the comparison too.
std::vector<uint8_t> ExpectedMarker(const UCHAR *source, uint8_t tlv, uint16_t port,
                                    const std::array<uint8_t, 6> &system, uint32_t transaction)
{
    std::vector<uint8_t> f(SLOW_FRAME_BUFFER_SIZE, 0);
    const uint8_t head[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
    std::copy(std::begin(head), std::end(head), f.begin());
    std::copy(source, source + 6, f.begin() + 6);
    f[12] = 0x88;
    f[13] = 0x09;
    f[14] = 2;
    f[15] = 1;
    f[16] = tlv;
    f[17] = 16;
    f[18] = static_cast<uint8_t>(port >> 8);
    f[19] = static_cast<uint8_t>(port);
    std::copy(system.begin(), system.end(), f.begin() + 20);
    for (int i = 0; i < 4; ++i) f[26 + i] = static_cast<uint8_t>(transaction >> (24 - 8 * i));
    return f;
}

TEST_F(MarkerTest, MarkerPduIsLaidOutByteForByte)
{
    // Changes only the current address, so a marker built from the permanent one would differ in
    // byte 11.
    Adapter(3).record.CurrentAddress[5] = 0x77;  // the address in use, not the permanent one
    ASSERT_EQ(SendMarkerLocked(3, 0x2A), 0);
    // The second marker goes out on the other port with the largest class value, which shows that
    // the port number and the class are not fixed in the frame.
    ASSERT_EQ(SendMarkerLocked(1, 0xFFFF), 0);

    std::vector<std::vector<uint8_t>> on3 = SentFrames(3);
    ASSERT_EQ(on3.size(), 1u);
    EXPECT_EQ(on3[0], ExpectedMarker(Adapter(3).record.CurrentAddress, 1, 3, kSystem, 0x2A));
    std::vector<std::vector<uint8_t>> on1 = SentFrames(1);
    ASSERT_EQ(on1.size(), 1u);
    EXPECT_EQ(on1[0], ExpectedMarker(Adapter(1).record.CurrentAddress, 1, 1, kSystem, 0xFFFF));

    std::vector<adaptersim::CallRecord> calls = net_.Calls(CallKind::SendFrame, 3);
    ASSERT_EQ(calls.size(), 1u);
    const FRAME_BLOCK &block = calls[0].frame_block;
    EXPECT_EQ(calls[0].reserved, 0u);
    EXPECT_EQ(block.One, 1u);
    EXPECT_EQ(block.Length, SLOW_FRAME_BUFFER_SIZE);
    EXPECT_EQ(block.InUse, 1);
    EXPECT_NE(block.VirtualAddress, nullptr);
    // Copies the named fields into a zeroed block and compares whole structures, which also
    // catches padding or reserved bytes that the driver left set.
    FRAME_BLOCK named{};
    named.One = block.One;
    named.PhysicalAddress = block.PhysicalAddress;
    named.Length = block.Length;
    named.VirtualAddress = block.VirtualAddress;
    named.InUse = block.InUse;
    EXPECT_EQ(std::memcmp(&named, &block, sizeof(FRAME_BLOCK)), 0) << "a byte besides the named fields is set";
}

TEST_F(MarkerTest, TransmitCompletionFreesTheBufferAndClearsInUse)
{
    uint64_t before = ntsim::Stats().contiguous_outstanding;
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    // The buffer remains allocated after SendMarker returns, because the adapter may still be
    // reading it; only the completion below gives it back.
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, before + 1);
    EXPECT_EQ(Adapter(3).CompletePendingFrames(), 1u);
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, before);
    ASSERT_EQ(Adapter(3).Completions().size(), 1u);
    EXPECT_EQ(Adapter(3).Completions()[0].in_use_after, 0);
}

// The map before a marker of port 3 times out, and what the timeout leaves.
struct TimeoutCase {
    const char *name;
    USHORT marker_class;
    std::map<int, USHORT> before;
    std::map<int, USHORT> after;
};

// Makes gtest print the case name on a failure instead of the raw bytes of the structure.
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

// A timeout may release a class only if its entry is exactly the hold for port 3. A class already
// on a port, held for port 1, or carrying the bare MAC_CLASS_HELD value has to stay, and that also
// applies when 0xFFFF makes the marker cover all classes.
const TimeoutCase kTimeoutCases[] = {
    {"HeldClassIsReleased", 7, {{7, Held(3)}}, {{7, MAC_CLASS_UNASSIGNED}}},
    {"ClassOnAPortStays", 7, {{7, 3}}, {{7, 3}}},
    {"UnassignedClassStays", 7, {{7, MAC_CLASS_UNASSIGNED}}, {{7, MAC_CLASS_UNASSIGNED}}},
    {"ClassHeldForAnotherPortStays", 7, {{7, Held(1)}}, {{7, Held(1)}}},
    {"DissolvingHoldStays", 7, {{7, MAC_CLASS_HELD}}, {{7, MAC_CLASS_HELD}}},
    {"AllClassesReleasesOnlyThePortsHolds",
     0xFFFF,
     {{0, Held(3)}, {9, Held(3)}, {200, Held(3)}, {10, Held(1)}, {11, 3}, {12, MAC_CLASS_HELD}},
     {{0, MAC_CLASS_UNASSIGNED},
      {9, MAC_CLASS_UNASSIGNED},
      {200, MAC_CLASS_UNASSIGNED},
      {10, Held(1)},
      {11, 3},
      {12, MAC_CLASS_HELD}}},
};

class MarkerTimeoutTest : public MarkerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(MarkerTimeoutTest, TimeoutReleasesWhatTheMarkerHeld)
{
    const TimeoutCase &c = GetParam();
    for (auto [mac_class, value] : c.before) Map(mac_class) = value;
    ASSERT_EQ(SendMarkerLocked(3, c.marker_class), 0);

    // At 900 ms nothing may have changed yet; the further 100 ms reach the full second at which
    // the timer fires.
    ntsim::AdvanceMs(900);
    for (auto [mac_class, value] : c.before) EXPECT_EQ(Map(mac_class), value) << "class " << mac_class;
    ntsim::AdvanceMs(100);
    for (auto [mac_class, value] : c.after) EXPECT_EQ(Map(mac_class), value) << "class " << mac_class;
    // Covers the classes the case does not mention, so a release that wrote to the wrong entry is
    // noticed.
    for (int mac_class = 0; mac_class < MAC_CLASSES; ++mac_class) {
        if (!c.before.count(mac_class)) {
            EXPECT_EQ(Map(mac_class), MAC_CLASS_UNASSIGNED) << "class " << mac_class;
        }
    }
    EXPECT_EQ(PortRecord(3)->hMarkerTimer, nullptr);
    ExpectNothingOutstanding();
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkerTimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MarkerTest, TimerFiringAfterItsSlotWasClearedChangesNothingAndFreesTheRecord)
{
    // The hold stands in for state that a late timer must not touch once the slot no longer names
    // it.
    Map(7) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 7), 0);
    PortLockAcquire(PortRecord(3));
    PortRecord(3)->hMarkerTimer = nullptr;  // cleared by an owner whose cancel came too late
    PortLockRelease(PortRecord(3));

    // The timer still fires, but finds the slot cleared and leaves the map alone. It must free its
    // record all the same, since nobody else refers to it any more.
    ntsim::AdvanceSeconds(1);
    EXPECT_EQ(Map(7), Held(3));
    ExpectNothingOutstanding();
}

// A response for port 3's marker of class 0x2A, altered one field at a time.
struct ResponseCase {
    const char *name;
    uint16_t requester_port;
    std::array<uint8_t, 6> system;
    uint32_t transaction;
    bool completes;
};

void PrintTo(const ResponseCase &c, std::ostream *os) { *os << c.name; }

// Each rejected case differs from the matching one in a single field. 0x0100002A has 0x002A in its
// low 16 bits, so it is refused only if all 32 bits of the transaction id are compared.
const ResponseCase kResponseCases[] = {
    {"Matching", 3, kSystem, 0x2A, true},
    {"WrongPort", 1, kSystem, 0x2A, false},
    {"WrongSystem", 3, {0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE1}, 0x2A, false},
    {"WrongClass", 3, kSystem, 0x2B, false},
    {"ClassInUpperBytes", 3, kSystem, 0x0100002A, false},
    {"AllClassesForOneClassMarker", 3, kSystem, 0xFFFF, false},
};

class MarkerResponseTest : public MarkerTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(MarkerResponseTest, OnlyTheAnswerToTheOutstandingMarkerCompletesIt)
{
    const ResponseCase &c = GetParam();
    Map(0x2A) = Held(3);
    // A second hold for the same port that the marker does not cover. It must survive both
    // outcomes, and it would be released if the WrongClass response were taken at its word.
    Map(0x2B) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 0x2A), 0);

    Respond(3, c.requester_port, c.system, c.transaction);
    if (c.completes) {
        EXPECT_EQ(Map(0x2A), MAC_CLASS_UNASSIGNED);
        EXPECT_EQ(PortRecord(3)->hMarkerTimer, nullptr);
        ExpectNothingOutstanding();
        // The stopped timer does not fire later.
        Map(0x2A) = Held(3);
        // The class was held again just before, so a timer that had survived the response would
        // show itself by releasing it within these two seconds.
        ntsim::AdvanceSeconds(2);
        EXPECT_EQ(Map(0x2A), Held(3));
    } else {
        EXPECT_EQ(Map(0x2A), Held(3));
        // A rejected response must leave the marker running, or the hold would have nothing left
        // to end it.
        EXPECT_NE(PortRecord(3)->hMarkerTimer, nullptr);
        ntsim::AdvanceSeconds(1);  // the timeout still releases it
        EXPECT_EQ(Map(0x2A), MAC_CLASS_UNASSIGNED);
    }
    EXPECT_EQ(Map(0x2B), Held(3));
    ExpectNothingOutstanding();
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkerResponseTest, ::testing::ValuesIn(kResponseCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MarkerTest, AllClassesResponseReleasesEveryClassHeldForThePort)
{
    Map(4) = Held(3);
    Map(9) = Held(3);
    // Held for port 1, so the marker that covers all classes of port 3 must not release it.
    Map(10) = Held(1);
    ASSERT_EQ(SendMarkerLocked(3, 0xFFFF), 0);
    Respond(3, 3, kSystem, 0x0000FFFF);
    EXPECT_EQ(Map(4), MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(Map(9), MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(Map(10), Held(1));
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, ResponseWithoutOutstandingMarkerIsDropped)
{
    Map(0x2A) = Held(3);
    // No marker has been sent yet, so a matching hold in the map is not enough for a response to
    // release it.
    Respond(3, 3, kSystem, 0x2A);
    EXPECT_EQ(Map(0x2A), Held(3));
    // A response on another port than the marker's is no answer either.
    ASSERT_EQ(SendMarkerLocked(3, 0x2A), 0);
    // The content is exactly what port 3 waits for, but it arrives on port 1, which has no marker
    // outstanding.
    Respond(1, 3, kSystem, 0x2A);
    EXPECT_EQ(Map(0x2A), Held(3));
    EXPECT_NE(PortRecord(3)->hMarkerTimer, nullptr);
}

TEST_F(MarkerTest, PartnersMarkerIsAnsweredOnTheSamePort)
{
    const std::array<uint8_t, 6> partner = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The two bytes of port 0x0107 and the four of the transaction id are all different, so
    // swapped or dropped bytes cannot go unseen.
    std::vector<uint8_t> frame = MarkerFrame(1, 0x0107, partner, 0x12345678);
    RX_DESCRIPTOR descriptor = Descriptor(frame);
    MarkerPDUHandler(PortRecord(3), &descriptor);

    std::vector<std::vector<uint8_t>> sent = SentFrames(3);
    ASSERT_EQ(sent.size(), 1u);
    // The reply keeps the partner's port, system and transaction id. Only the TLV type becomes 2
    // and the source address becomes that of the answering adapter.
    EXPECT_EQ(sent[0], ExpectedMarker(Adapter(3).record.CurrentAddress, 2, 0x0107, partner, 0x12345678));
    EXPECT_TRUE(SentFrames(1).empty());
    // Built afresh because the handler was given the frame vector itself, which Descriptor had
    // also lengthened in place.
    std::vector<uint8_t> original = MarkerFrame(1, 0x0107, partner, 0x12345678);
    original.resize(frame.size(), 0);  // in its zero-padded receive buffer
    EXPECT_EQ(frame, original) << "the received frame is left as it was";
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, ReceptionHandlersSurviveMissingFramesAndIgnoreOtherTlvs)
{
    MarkerPDUHandler(PortRecord(3), nullptr);
    MarkerResponseHandler(PortRecord(3), nullptr);
    SendMarkerResponse(PortRecord(3), nullptr);
    // A zeroed descriptor has a null frame pointer, which is a different case from the null
    // descriptors above.
    RX_DESCRIPTOR empty{};
    MarkerPDUHandler(PortRecord(3), &empty);
    MarkerResponseHandler(PortRecord(3), &empty);

    // A response handed to the marker handler is not answered, and a marker
    // handed to the response handler completes nothing.
    ASSERT_EQ(SendMarkerLocked(3, 0x2A), 0);
    Map(0x2A) = Held(3);
    std::vector<uint8_t> response = MarkerFrame(2, 3, kSystem, 0x2A);
    RX_DESCRIPTOR response_descriptor = Descriptor(response);
    MarkerPDUHandler(PortRecord(3), &response_descriptor);
    std::vector<uint8_t> marker = MarkerFrame(1, 3, kSystem, 0x2A);
    RX_DESCRIPTOR marker_descriptor = Descriptor(marker);
    MarkerResponseHandler(PortRecord(3), &marker_descriptor);
    EXPECT_EQ(SentFrames(3).size(), 1u);  // the marker itself only
    EXPECT_EQ(Map(0x2A), Held(3));
}

TEST_F(MarkerTest, NewMarkerForAnotherClassCompletesBothHolds)
{
    Map(5) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    Map(9) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 9), 0);

    std::vector<std::vector<uint8_t>> sent = SentFrames(3);
    ASSERT_EQ(sent.size(), 2u);
    // A port has one marker outstanding at a time. The second replaces the first, so it is sent as
    // 0xFFFF to cover class 5 as well as class 9, and one response then releases both.
    EXPECT_EQ(sent[1], ExpectedMarker(Adapter(3).record.CurrentAddress, 1, 3, kSystem, 0xFFFF));
    Respond(3, 3, kSystem, 0xFFFF);
    EXPECT_EQ(Map(5), MAC_CLASS_UNASSIGNED);
    EXPECT_EQ(Map(9), MAC_CLASS_UNASSIGNED);
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, NewMarkerForTheSameClassRestartsTheSecond)
{
    Map(5) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    ntsim::AdvanceMs(600);
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    // With the class unchanged the replacement does not widen to 0xFFFF but goes out for class 5
    // again.
    EXPECT_EQ(SentFrames(3).back(), ExpectedMarker(Adapter(3).record.CurrentAddress, 1, 3, kSystem, 5));
    // Now 1200 ms after the first marker, whose timer would have fired at 1000 ms. The second was
    // sent at 600 ms and ends at 1600 ms, which the next 400 ms reach.
    ntsim::AdvanceMs(600);
    EXPECT_EQ(Map(5), Held(3)) << "the first marker's timer was stopped";
    ntsim::AdvanceMs(400);
    EXPECT_EQ(Map(5), MAC_CLASS_UNASSIGNED);
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, NoRecordOrTimerOutlivesAnySequence)
{
    // replaced, then answered
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    Respond(3, 3, kSystem, 5);
    // timed out
    ASSERT_EQ(SendMarkerLocked(3, 6), 0);
    ntsim::AdvanceSeconds(1);
    // stopped with the port's other timers
    ASSERT_EQ(SendMarkerLocked(3, 7), 0);
    StopLACPTimers(PortRecord(3));
    EXPECT_EQ(PortRecord(3)->hMarkerTimer, nullptr);
    // Gives a timer that was not really stopped the time to fire before the totals are compared.
    ntsim::AdvanceSeconds(2);
    // stopped on its own, twice
    ASSERT_EQ(SendMarkerLocked(1, 0xFFFF), 0);
    MarkerCancel(PortRecord(1));
    // A second cancel finds the slot empty and must do nothing, in particular not free the record
    // again.
    MarkerCancel(PortRecord(1));
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, RecordAllocationFailureReportsAndLeavesTheEarlierMarker)
{
    Map(5) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    ntsim::ClearDebug();
    // The record is the first block SendMarker asks for, so it fails before the earlier marker has
    // been touched: no new frame goes out and class 5 still times out on schedule.
    ntsim::FailNthAllocation(1);
    EXPECT_EQ(SendMarkerLocked(3, 9), 1);
    EXPECT_EQ(ntsim::DebugText(), std::string(kNoMemory) + "!sendMarker : Allocation of MarkerId structure failed");
    EXPECT_EQ(SentFrames(3).size(), 1u);
    ntsim::AdvanceSeconds(1);
    EXPECT_EQ(Map(5), MAC_CLASS_UNASSIGNED) << "the earlier marker still runs";
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, TimerFailureReportsSendsNothingAndFreesTheRecord)
{
    ntsim::ClearDebug();
    ntsim::FailNthAllocation(2);  // the record, then the timer's first block
    EXPECT_EQ(SendMarkerLocked(3, 9), 1);
    EXPECT_EQ(ntsim::DebugText(),
              std::string(kNoMemory) + "!SendMarker : CollectorMaxDelayTimer could not scheduled");
    EXPECT_TRUE(SentFrames(3).empty());
    // An empty slot and no frame mean that the failed call leaves no trace, so a caller that gets
    // 1 knows no marker is outstanding.
    EXPECT_EQ(PortRecord(3)->hMarkerTimer, nullptr);
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, TimerFailureWhenReplacingReleasesTheEarlierHolds)
{
    Map(5) = Held(3);
    ASSERT_EQ(SendMarkerLocked(3, 5), 0);
    // The new record is allocated, but its timer fails after the earlier marker was already given
    // up. SendMarker therefore has to release class 5 itself, as neither a timer nor an accepted
    // response could do so later.
    ntsim::FailNthAllocation(2);
    EXPECT_EQ(SendMarkerLocked(3, 9), 1);
    EXPECT_EQ(Map(5), MAC_CLASS_UNASSIGNED) << "nothing would ever complete the replaced marker";
    ExpectNothingOutstanding();
}

TEST_F(MarkerTest, NoFrameBufferSendsNothingAndTheTimeoutReleases)
{
    Map(9) = Held(3);
    ntsim::FailNthAllocation(5);  // record, three timer blocks, then the buffer
    // Returns 0 although no frame leaves: the timer is already armed, so the hold on class 9 still
    // ends after a second, just as if the marker had been lost on the way.
    EXPECT_EQ(SendMarkerLocked(3, 9), 0);
    EXPECT_TRUE(SentFrames(3).empty());
    // Proves that the fifth allocation was really reached and failed. If SendMarker or the timer
    // changes how many blocks it takes, the number above has to change with it.
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    ntsim::AdvanceSeconds(1);
    EXPECT_EQ(Map(9), MAC_CLASS_UNASSIGNED);
    ExpectNothingOutstanding();
}

}  // namespace
}  // namespace datapathtest
