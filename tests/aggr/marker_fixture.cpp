// SPDX-License-Identifier: Apache-2.0
#include "marker_fixture.h"

#include <mutex>

#include "portlock.h"

namespace datapathtest {
namespace {

// Adds to the hand-built aggregation what link, marker and reshuffle tests need: the global lock,
// running hooks and a sink that records posted events instead of handling them. RecordEvent
// appends under a mutex, and Events drains queued work before it copies the list under the same
// mutex. TearDown undoes the setup in a fixed order: timers first, then queued work, frame
// buffers, hooks and lock, and last the base class with its leak check.
std::mutex events_mutex;
std::vector<PostedEvent> events;

VOID RecordEvent(PlacpPort port, CHAR event, PVOID)
{
    std::lock_guard<std::mutex> guard(events_mutex);
    events.push_back({port->ActorPortNumber, event});
}

}  // namespace

void DatapathTest::SetUp()
{
    aggrtest::AggregationTest::SetUp();
    ZANInitializeLock(&GlobalLock, 0);
    ZANSetEventSink(RecordEvent);
    ZANStartHooks();
}

void DatapathTest::TearDown()
{
    for (uint16_t port : ports_) MarkerCancel(LACPPortp[port]);
    // A reshuffle timer left armed would still refer to aggr_, which the base TearDown frees. The
    // handle leaves the aggregator before the timer is cancelled.
    if (aggr_ != nullptr && aggr_->hReshuffleTimer != nullptr) {
        ZAN_TIMER timer = aggr_->hReshuffleTimer;
        aggr_->hReshuffleTimer = nullptr;
        ZANUntimeout(timer, aggr_);
    }
    // Queued work runs while the hooks, the event sink and the global lock still exist.
    ntsim::RunUntilIdle();
    // Buffers still lent to adapters are freed by their completion, so this has to come before the
    // base class checks for leaks.
    CompleteAllFrames();
    ZANStopHooks();
    ZANSetEventSink(nullptr);
    ZANUnInitializeLock(GlobalLock, 0);
    GlobalLock = nullptr;
    aggrtest::AggregationTest::TearDown();
}

void DatapathTest::MakeLacp(uint16_t port)
{
    Adapter(port).record.LacpMode = 3;
    PortRecord(port)->LacpEnabled = 1;
}

USHORT DatapathTest::SendMarkerLocked(uint16_t port, USHORT mac_class)
{
    PlacpPort record = PortRecord(port);
    PortLockAcquire(record);
    USHORT result = SendMarker(port, mac_class);
    PortLockRelease(record);
    return result;
}

void DatapathTest::ArmReshuffle()
{
    aggr_->hReshuffleTimer = ZANTimeout(AggrReshuffle, aggr_, RESHUFFLE_TIME, TIMER_KIND_RESHUFFLE);
    ASSERT_NE(aggr_->hReshuffleTimer, nullptr);
}

std::vector<PostedEvent> DatapathTest::Events()
{
    // Events may still be waiting as queued work; without this a test could read the list too
    // early.
    ntsim::RunUntilIdle();
    std::lock_guard<std::mutex> guard(events_mutex);
    return events;
}

void DatapathTest::CompleteAllFrames()
{
    for (uint16_t port : ports_) Adapter(port).CompletePendingFrames();
}

std::vector<std::vector<uint8_t>> DatapathTest::SentFrames(uint16_t port)
{
    std::vector<std::vector<uint8_t>> out;
    for (const adaptersim::WireFrame &frame : Adapter(port).wire.Frames()) {
        // Data packets reach the same wire by another call, so frames are picked by the call that
        // carried them.
        if (frame.via == adaptersim::CallKind::SendFrame) out.push_back(frame.bytes);
    }
    return out;
}

std::vector<uint8_t> MarkerFrame(uint8_t tlv, uint16_t requester_port,
                                 const std::array<uint8_t, 6> &requester_system,
                                 uint32_t transaction_id)
{
    std::vector<uint8_t> f(SLOW_FRAME_SIZE, 0);
    const uint8_t header[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02,  // slow protocols multicast
                              0x00, 0x11, 0x22, 0x33, 0x44, 0x55,  // the partner's address
                              0x88, 0x09, 0x02, 0x01};
    std::copy(std::begin(header), std::end(header), f.begin());
    f[16] = tlv;
    f[17] = 16;
    f[18] = static_cast<uint8_t>(requester_port >> 8);
    f[19] = static_cast<uint8_t>(requester_port);
    std::copy(requester_system.begin(), requester_system.end(), f.begin() + 20);
    // The transaction id goes out with its highest byte first: 0x12345678 puts 0x12 at offset 26
    // and 0x78 at offset 29.
    for (int i = 0; i < 4; ++i) f[26 + i] = static_cast<uint8_t>(transaction_id >> (24 - 8 * i));
    return f;
}

RX_DESCRIPTOR Descriptor(std::vector<uint8_t> &frame)
{
    // A full-size receive buffer: the frame, zero-padded.
    if (frame.size() < adaptersim::kReceiveBufferSize) frame.resize(adaptersim::kReceiveBufferSize, 0);
    RX_DESCRIPTOR descriptor{};
    // The descriptor only points into the caller's vector, which must outlive it and must not be
    // resized while it is in use.
    descriptor.pFrame = frame.data();
    descriptor.InUse = 1;
    return descriptor;
}

}  // namespace datapathtest
