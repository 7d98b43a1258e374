// SPDX-License-Identifier: Apache-2.0
// The adapter stand-in's own contract, which every driver test relies on:
// the multicast table, SendFrame refusal with completion, the call log's
// order and the wire's far end.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim_adapter.h"
#include "lacpdu_rate.h"
#include "sim_lacpdu_rate.h"
#include "sim_partner.h"
#include "sim_packet_array.h"
#include "tarn_exports.h"
#include "testkit.h"
#include "zan.h"

namespace {

using adaptersim::CallKind;
using adaptersim::MacAddress;

// Checks the simulated adapters by calling the entry points on their records, then reading what
// the simulation kept: multicast table, call log, wire frames and completions. The first three
// tests add adapters to net_, whose single call log covers them all and gives calls on different
// ports one common order. Buffers handed to SendFrame stay pending until CompletePendingFrames
// sends them back through the completion path. The parameterized test further down needs no
// adapter: it advances the virtual clock, puts frames straight on bare wires and counts the lines
// the LACPDU rate watch reports.
class AdapterSimTest : public testkit::VirtualKernelTest {
protected:
    adaptersim::SimNetwork net_;
};

// An address list as the driver builds one.
struct AddressList {
    // The vector gets its final size before the loop because the entries point at each other:
    // growing it later could move them and leave the pNext links stale. For {kA, kB, kC}, entry 0
    // points to entry 1, entry 1 to entry 2, and entry 2 ends the list with null.
    explicit AddressList(const std::vector<MacAddress> &addresses) : entries(addresses.size())
    {
        for (size_t i = 0; i < addresses.size(); ++i) {
            std::copy(addresses[i].begin(), addresses[i].end(), entries[i].Address);
            entries[i].pNext = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
        }
    }
    // An empty vector yields null, the form in which an adapter sees "no list". The pointer is
    // valid only while this object lives.
    PADDRESS_LIST get() { return entries.empty() ? nullptr : entries.data(); }
    std::vector<ADDRESS_LIST> entries;
};

const MacAddress kA = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const MacAddress kB = {0x01, 0x00, 0x5E, 0x00, 0x08, 0x01};  // same bucket as kA
const MacAddress kC = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

TEST_F(AdapterSimTest, MulticastAddDeleteAndClear)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(3);
    PADAPTER record = adapter.get();

    AddressList three({kA, kB, kC});
    EXPECT_EQ(record->MulticastAdd(record, three.get(), 0), 0);
    EXPECT_EQ(adapter.MulticastAddresses(), (std::vector<MacAddress>{kA, kB, kC}));
    // kA and kB share a bucket: one chain, in the order they were added.
    PMULTICAST_ENTRY chain = record->MulticastTable[0x001];
    // The last two bytes of the addresses are 0x0001 and 0x0801, so they differ in a single bit
    // that must not take part in the table index.
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->pNext, nullptr);
    EXPECT_EQ(chain->pNext->pNext, nullptr);

    AddressList again({kC});
    record->MulticastAdd(record, again.get(), 0);
    EXPECT_EQ(adapter.MulticastAddresses().size(), 3u) << "an address is held once";

    AddressList one({kB});
    record->MulticastDelete(record, one.get());
    EXPECT_EQ(adapter.MulticastAddresses(), (std::vector<MacAddress>{kA, kC}));

    // The list holds kB, which was deleted just above, so a correct replacement has to drop kA and
    // kC as well as add kB.
    record->MulticastAdd(record, one.get(), 1);
    EXPECT_EQ(adapter.MulticastAddresses(), (std::vector<MacAddress>{kB})) << "flag 1 replaces";

    // The refused list contains kA and kC, which are absent from the table at this point, so even
    // a partly applied add would show.
    adapter.fail_next_multicast_adds = 1;
    EXPECT_EQ(record->MulticastAdd(record, three.get(), 0), 1);
    EXPECT_EQ(adapter.MulticastAddresses(), (std::vector<MacAddress>{kB})) << "a failed add changes nothing";

    record->MulticastAdd(record, nullptr, 1);
    EXPECT_TRUE(adapter.MulticastAddresses().empty()) << "null list with flag 1 empties the table";

    // Entries 0 to 2 are the adds of three, again and one, entry 3 is the failed add and entry 4
    // the null list. The delete is logged under its own kind and does not count here.
    auto adds = net_.Calls(CallKind::MulticastAdd, 3);
    ASSERT_EQ(adds.size(), 5u);
    EXPECT_EQ(adds[0].addresses, (std::vector<MacAddress>{kA, kB, kC}));
    EXPECT_EQ(adds[3].result, 1u);
    EXPECT_TRUE(adds[4].null_list);
    EXPECT_EQ(adds[4].flag, 1);
}

TEST_F(AdapterSimTest, RefusedAndSentFramesAllComeBackThroughTxCompleted)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(4);
    PADAPTER record = adapter.get();
    adapter.refuse_next_frames = 1;

    std::vector<PUCHAR> buffers;
    for (int i = 0; i < 2; ++i) {
        ZAN_CONTIGUOUS_MEMORY memory{};
        memory.Length = SLOW_FRAME_BUFFER_SIZE;
        // The test never frees this buffer itself: once SendFrame has been called, the completion
        // path has to release it, whether the frame was sent or refused.
        ASSERT_NE(ZANMallocContiguous(&memory, 0), 0u);
        FRAME_BLOCK block{};
        block.One = 1;
        block.PhysicalAddress = memory.PhysicalAddress;
        block.Length = SLOW_FRAME_BUFFER_SIZE;
        block.VirtualAddress = static_cast<PUCHAR>(memory.VirtualAddress);
        block.InUse = 1;
        block.VirtualAddress[0] = static_cast<UCHAR>(0xA0 + i);
        // Kept only to compare addresses later. By then the completions have released the memory,
        // so these pointers must not be followed.
        buffers.push_back(block.VirtualAddress);
        // The first frame, starting with 0xA0, meets the single refusal and returns 1; the second,
        // starting with 0xA1, returns 0 and is the one found on the wire.
        EXPECT_EQ(record->SendFrame(record, block, 0), i == 0 ? 1 : 0);
    }

    auto frames = adapter.wire.Frames();
    ASSERT_EQ(frames.size(), 1u) << "a refused frame is not carried";
    EXPECT_EQ(frames[0].bytes.size(), SLOW_FRAME_BUFFER_SIZE);
    EXPECT_EQ(frames[0].bytes[0], 0xA1);
    // The refused frame is pending too. A return of 1 does not give the buffer back, so a caller
    // that freed it on refusal would release it twice.
    EXPECT_EQ(adapter.PendingFrameCount(), 2u);

    EXPECT_EQ(adapter.CompletePendingFrames(), 2u);
    auto completions = adapter.Completions();
    ASSERT_EQ(completions.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(completions[i].buffer, buffers[i]);
        EXPECT_EQ(completions[i].in_use_after, 0) << "LacpTxCompleted clears the in-use byte";
    }
    EXPECT_EQ(ntsim::Stats().contiguous_outstanding, 0u);
}

TEST_F(AdapterSimTest, CallsAreOrderedAcrossAdaptersAndReachTheFarEnd)
{
    adaptersim::SimAdapter &two = net_.AddAdapter(2);
    adaptersim::SimAdapter &five = net_.AddAdapter(5);
    std::vector<adaptersim::WireFrame> far_end;
    five.wire.AttachFarEnd([&](const adaptersim::WireFrame &frame) { far_end.push_back(frame); });

    UCHAR address[6] = {2, 0, 0, 0, 0, 9};
    two.get()->SetMacAddress(two.get(), address);
    // Two packets are offered below but only one may be accepted, which separates what the log
    // records (the offer) from what the wire carries (the accepted part).
    five.accept_limit = 1;
    adaptersim::PacketArray packets = adaptersim::PacketArray::WithClasses({7, 8, 9});
    packets.get()->PacketCount = 2;  // packets 1 and 2, as the driver offers a run
    // The last argument is the index of the first packet. With PacketCount 2 the run is packets 1
    // and 2, classes 8 and 9; the limit lets through packet 1 only, hence the return value 1.
    EXPECT_EQ(five.get()->SendPackets(five.get(), packets.get(), 3, 1), 1);
    two.get()->SetRxFilter(two.get(), 0x21);

    auto calls = net_.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, CallKind::SetMacAddress);
    EXPECT_EQ(calls[0].port, 2);
    EXPECT_EQ(calls[1].kind, CallKind::SendPackets);
    EXPECT_EQ(calls[1].port, 5);
    EXPECT_EQ(calls[1].classes, (std::vector<uint8_t>{8, 9})) << "the offered packets from the first index";
    EXPECT_EQ(calls[2].kind, CallKind::SetRxFilter);
    EXPECT_LT(calls[0].order, calls[1].order);
    EXPECT_LT(calls[1].order, calls[2].order);

    EXPECT_EQ(two.station_address, (MacAddress{2, 0, 0, 0, 0, 9}));
    EXPECT_EQ(two.record.CurrentAddress[5], two.record.PermanentAddress[5]) << "CurrentAddress is tarn's to write";
    EXPECT_EQ(two.record.RxFilter, 0x21u);
    EXPECT_EQ(five.record.TxLoadCounter, 1u);

    ASSERT_EQ(far_end.size(), 1u);
    EXPECT_EQ(far_end[0].bytes, packets.Frame(1));
    // A frame carries the order number of the call that sent it, so wire traffic can be matched
    // with the call log.
    EXPECT_EQ(far_end[0].order, calls[1].order);
    // TakeNew hands out a frame once: the second call finds nothing because the first already took
    // the only one.
    EXPECT_EQ(five.wire.TakeNew().size(), 1u);
    EXPECT_TRUE(five.wire.TakeNew().empty());
}

}  // namespace

// The LACPDU rate watch every fixture and every tarnsim run installs: a
// fourth LACPDU on one wire less than a second after the first of the three
// before it is reported, once per such LACPDU.
namespace {

struct RateCase {
    const char *name;
    std::vector<std::pair<int, uint64_t>> sends;  // (wire 0 or 1, ms since the start) in time order
    bool marker = false;                          // markers instead of LACPDUs
    size_t reported;
};

class LacpduRateWatchTest : public AdapterSimTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(LacpduRateWatchTest, AFourthLacpduWithinASecondIsReported)
{
    const RateCase &c = GetParam();
    std::vector<std::string> reports;
    // Replaces the installed watch with one that collects into the local vector, so reports can be
    // counted instead of reaching the usual handler.
    adaptersim::WatchLacpduRate([&](const std::string &line) { reports.push_back(line); });
    adaptersim::Wire wires[2];
    adaptersim::Lacpdu pdu;
    pdu.actor.port = 5;
    const MacAddress source = {0x02, 0, 0, 0, 0, 5};
    // One encoded frame serves for all sends of a case, so only the wire and the time tell them
    // apart.
    std::vector<uint8_t> frame = c.marker ? adaptersim::EncodeMarker(source, adaptersim::MarkerPdu{})
                                          : adaptersim::EncodeLacpdu(source, pdu);
    uint64_t now = 0;
    for (auto [wire, at] : c.sends) {
        // The times in a case are absolute and the clock moves by differences. They must not
        // decrease, since the subtraction is unsigned and would wrap to a huge step.
        ntsim::AdvanceMs(at - now);
        now = at;
        wires[wire].Carry(adaptersim::WireFrame{0, CallKind::SendFrame, frame});
    }
    EXPECT_EQ(reports.size(), c.reported);
    for (const std::string &line : reports) EXPECT_NE(line.find("port 5 sent a fourth LACPDU within one second"), std::string::npos) << line;
    // The collecting callback refers to the local reports vector, so the watch is set again before
    // that vector goes out of scope.
    testkit::WatchLacpduRate();
}

// Each LACPDU is compared with the one three places before it on its wire. In SlidingWindow the
// fourth comes 1000 - 0 = 1000 ms later, which is not under a second, but the fifth comes 1300 -
// 400 = 900 ms later and is reported. In FiveAtOnce the fourth and the fifth both qualify, giving
// 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LacpduRateWatchTest,
    ::testing::Values(RateCase{"ThreeAtOnce", {{0, 0}, {0, 0}, {0, 0}}, false, 0},
                      RateCase{"FourAtOnce", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, false, 1},
                      RateCase{"FiveAtOnce", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, false, 2},
                      RateCase{"FourthJustUnderASecondLater", {{0, 0}, {0, 500}, {0, 900}, {0, 984}}, false, 1},
                      RateCase{"FourthOneSecondLater", {{0, 0}, {0, 0}, {0, 0}, {0, 1000}}, false, 0},
                      RateCase{"SlidingWindow", {{0, 0}, {0, 400}, {0, 800}, {0, 1000}, {0, 1300}}, false, 1},
                      RateCase{"EachWireCountsItsOwn", {{0, 0}, {1, 0}, {0, 0}, {1, 0}, {0, 0}, {1, 0}}, false, 0},
                      RateCase{"MarkersDoNotCount", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
