// SPDX-License-Identifier: Apache-2.0
// Event posting and packet-routine runs of the ZAN layer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "real_kernel_test.h"
#include "testkit.h"
#include "zan.h"

namespace {

// One call of the event sink as a test saw it: its three arguments plus the IRQL at that moment.
// The defaulted equality compares all four members, the pointers by address, so comparing two
// vectors checks count, order, content and level in one step.
struct Delivery {
    PlacpPort port;
    int event;
    PVOID argument;
    KIRQL irql;
    bool operator==(const Delivery &) const = default;
};

// The sink takes no context of its own, so what it records has to live at namespace scope.
std::vector<Delivery> delivered;
ZAN_LOCK poster_lock;

void RecordingSink(PlacpPort port, CHAR event, PVOID argument)
{
    delivered.push_back({port, event, argument, KeGetCurrentIrql()});
    if (poster_lock != nullptr) {
        // Delivery outside the poster's lock: taking it here would otherwise
        // be a second acquisition by the same thread.
        KIRQL irql = ZANAcquireLock(poster_lock, 0, 0);
        ZANReleaseLock(poster_lock, 0, irql);
    }
}

int packet_runs;
KIRQL packet_irql;
// Optional step inside the packet routine. It receives the number of the current run, counted from
// 1, so a test can act in the first run and let the next one end the chain.
void (*during_run)(int run);

void CountingRoutine()
{
    ++packet_runs;
    packet_irql = KeGetCurrentIrql();
    if (during_run != nullptr) during_run(packet_runs);
}

class ZanHooksTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        delivered.clear();
        // The test that creates a lock destroys it without clearing this pointer. Without the
        // reset, the sink in a later test would try to take a lock that is gone.
        poster_lock = nullptr;
        packet_runs = 0;
        during_run = nullptr;
        ZANStartHooks();
        ZANSetEventSink(RecordingSink);
        ZANSetPacketRoutine(CountingRoutine);
    }
    void TearDown() override
    {
        // The hooks stop while the simulated kernel is still up. For the test that has already
        // stopped them this is a second stop, so ZANStopHooks has to accept being called twice.
        ZANStopHooks();
        VirtualKernelTest::TearDown();
    }

    lacpPort port1_{};
    lacpPort port2_{};
};

TEST_F(ZanHooksTest, EventsArriveLaterInPostingOrderOutsideThePostersLock)
{
    int argument = 0;
    ZANInitializeLock(&poster_lock, 0);
    // Holding the lock puts the posts at DISPATCH_LEVEL, so the PASSIVE_LEVEL expected below shows
    // that the sink ran in another context.
    KIRQL irql = ZANAcquireLock(poster_lock, 0, 0);
    ZANPostEvent(&port1_, EVENT_PORT_ENABLED, nullptr);
    ZANPostEvent(&port2_, EVENT_PORT_DISABLED, nullptr);
    ZANPostEvent(&port1_, EVENT_RESELECT, &argument);
    EXPECT_TRUE(delivered.empty());
    ZANReleaseLock(poster_lock, 0, irql);
    EXPECT_TRUE(delivered.empty()) << "delivered in the poster's context";

    ntsim::RunUntilIdle();
    std::vector<Delivery> expected = {
        {&port1_, EVENT_PORT_ENABLED, nullptr, PASSIVE_LEVEL},
        {&port2_, EVENT_PORT_DISABLED, nullptr, PASSIVE_LEVEL},
        {&port1_, EVENT_RESELECT, &argument, PASSIVE_LEVEL},
    };
    EXPECT_EQ(delivered, expected);
    // The queue is drained by now, so no sink call can still want the lock.
    ZANUnInitializeLock(poster_lock, 0);
}

TEST_F(ZanHooksTest, EventPostedByTheSinkFollowsTheEventsAlreadyQueued)
{
    ZANSetEventSink(+[](PlacpPort port, CHAR event, PVOID argument) {
        RecordingSink(port, event, argument);
        // Only EVENT_PORT_ENABLED posts a follow-up. The EVENT_RUN_MACHINES it adds goes behind
        // the waiting EVENT_PORT_MOVED and posts nothing itself, so the chain ends after three
        // deliveries.
        if (event == EVENT_PORT_ENABLED) ZANPostEvent(port, EVENT_RUN_MACHINES, nullptr);
    });
    ZANPostEvent(&port1_, EVENT_PORT_ENABLED, nullptr);
    ZANPostEvent(&port2_, EVENT_PORT_MOVED, nullptr);
    ntsim::RunUntilIdle();

    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].event, EVENT_PORT_ENABLED);
    EXPECT_EQ(delivered[1].event, EVENT_PORT_MOVED);
    EXPECT_EQ(delivered[2].event, EVENT_RUN_MACHINES);
    EXPECT_EQ(delivered[2].port, &port1_);

    // The queue is usable again once drained.
    ZANPostEvent(&port2_, EVENT_INITIALIZE, nullptr);
    ntsim::RunUntilIdle();
    EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(ZanHooksTest, EventBeyondAFullQueueIsDroppedWithAMessage)
{
    port1_.ActorPortNumber = 0x2A;
    // Exactly fills the queue; the empty debug text afterwards shows that the 1024th event still
    // fitted.
    for (int i = 0; i < 1024; ++i) ZANPostEvent(&port1_, static_cast<CHAR>(i % 11), nullptr);
    EXPECT_TRUE(ntsim::DebugText().empty());
    ZANPostEvent(&port1_, EVENT_RESELECT, nullptr);
    EXPECT_EQ(ntsim::DebugText(), "ZANPostEvent : event queue full, event 9 for port 0x2a lost\n");

    ntsim::RunUntilIdle();
    ASSERT_EQ(delivered.size(), 1024u);
    // The values make a misplaced event visible. Positions 0 and 1023 both hold 0 (1023 = 93 *
    // 11), so had the refused event 9 replaced the oldest or the newest entry, one of them would
    // read 9.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(delivered[i].event, i % 11) << "position " << i;
}

TEST_F(ZanHooksTest, StopDeliversWhatIsQueuedAndRefusesLaterWork)
{
    ZANPostEvent(&port1_, EVENT_PORT_ENABLED, nullptr);
    ZANSignalProcessPackets();
    // Nothing has run the queues yet, so the single delivery and the single run counted next must
    // come from the stop itself.
    ZANStopHooks();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(packet_runs, 1);

    port1_.ActorPortNumber = 3;
    ZANPostEvent(&port1_, EVENT_PORT_DISABLED, nullptr);
    ZANSignalProcessPackets();
    // Gives work that was wrongly accepted a chance to run; without this the unchanged counts
    // would prove little.
    ntsim::RunUntilIdle();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(packet_runs, 1);
    EXPECT_EQ(ntsim::DebugLines(),
              (std::vector<std::string>{
                  "ZANPostEvent : hooks not running, event 2 for port 0x3 lost",
                  "ZANSignalProcessPackets : hooks not running, signal lost"}));
}

TEST_F(ZanHooksTest, SignalRunsThePacketRoutineOnceAtPassiveLevel)
{
    EXPECT_FALSE(ZANProcessPacketsRunning());
    ZANSignalProcessPackets();
    // The routine has not started yet, so this signal merges with the first and one run serves
    // both.
    ZANSignalProcessPackets();
    EXPECT_TRUE(ZANProcessPacketsRunning()) << "running from the moment it is queued";
    EXPECT_EQ(packet_runs, 0);

    ntsim::RunUntilIdle();
    EXPECT_EQ(packet_runs, 1);
    EXPECT_EQ(packet_irql, PASSIVE_LEVEL);
    EXPECT_FALSE(ZANProcessPacketsRunning());
}

TEST_F(ZanHooksTest, SignalDuringARunRunsTheRoutineAgain)
{
    // Static, because a lambda that captures nothing can still reach it; it is set again below
    // since it outlives the test body.
    static bool running_seen;
    running_seen = false;
    during_run = [](int run) {
        if (run == 1) {
            running_seen = ZANProcessPacketsRunning();
            // A signal from inside run 1 must not merge into the run in progress, as that run may
            // be past the work it announces. Run 2 signals nothing, so the count stops at 2.
            ZANSignalProcessPackets();
        }
    };
    ZANSignalProcessPackets();
    ntsim::RunUntilIdle();
    EXPECT_TRUE(running_seen);
    EXPECT_EQ(packet_runs, 2);
    EXPECT_FALSE(ZANProcessPacketsRunning());
}

TEST_F(ZanHooksTest, CallerToldRunningAfterTheRoutinesLastLookGetsAnotherRun)
{
    // The receive path asks, hears "running" and leaves its frame to the
    // current run; here the run has already looked for the last time.
    static bool running_seen;
    running_seen = false;
    during_run = [](int run) {
        if (run == 1) running_seen = ZANProcessPacketsRunning();
    };
    ZANSignalProcessPackets();
    ntsim::RunUntilIdle();
    EXPECT_TRUE(running_seen);
    // No second signal was sent: the question asked in run 1 earned run 2 by itself. Asking while
    // the routine is merely queued adds no run, as the single-run test above shows.
    EXPECT_EQ(packet_runs, 2);
}

// ---- on the real clock --------------------------------------------------

using zantest::Eventually;
using zantest::Gate;

// Sets no sink or routine and has no teardown of its own, so each test installs what it needs and
// calls ZANStopHooks before the kernel shuts down.
class ZanHooksRealClockTest : public zantest::RealKernelTest {
protected:
    void SetUp() override
    {
        RealKernelTest::SetUp();
        ZANStartHooks();
    }
};

// Lets the captureless sink and routine reach a Gate on the test's stack. The Gate must outlive
// the handler, which holds because the stopping thread is joined before the test returns.
Gate *gate;

TEST_F(ZanHooksRealClockTest, StopWaitsForARunningDelivery)
{
    Gate g;
    gate = &g;
    ZANSetEventSink(+[](PlacpPort, CHAR, PVOID) { gate->Hold(); });
    lacpPort port{};
    ZANPostEvent(&port, EVENT_PORT_ENABLED, nullptr);
    // The stop must meet a delivery in progress, not one still queued.
    ASSERT_TRUE(Eventually([&] { return g.entered.load(); }));

    std::atomic<bool> stopped{false};
    std::atomic<bool> sink_had_returned{false};
    std::thread stopper([&] {
        ZANStopHooks();
        // Sampled as soon as the stop returns. Read after the join it would prove nothing, since
        // the gate has been opened by then.
        sink_had_returned = g.returned.load();
        stopped = true;
    });
    zantest::GiveItTime();
    // Must not be an ASSERT: leaving the test here would destroy a joinable thread, which
    // terminates the process.
    EXPECT_FALSE(stopped);
    g.released = true;
    stopper.join();
    EXPECT_TRUE(sink_had_returned);
}

TEST_F(ZanHooksRealClockTest, StopWaitsForARunningPacketRoutine)
{
    Gate g;
    gate = &g;
    ZANSetPacketRoutine(+[] { gate->Hold(); });
    ZANSignalProcessPackets();
    // Makes sure that the routine is inside the gate, so the stop has a run to wait for.
    ASSERT_TRUE(Eventually([&] { return g.entered.load(); }));

    std::atomic<bool> stopped{false};
    std::atomic<bool> routine_had_returned{false};
    std::thread stopper([&] {
        ZANStopHooks();
        routine_had_returned = g.returned.load();
        stopped = true;
    });
    zantest::GiveItTime();
    EXPECT_FALSE(stopped);
    g.released = true;
    stopper.join();
    EXPECT_TRUE(routine_had_returned);
    EXPECT_FALSE(ZANProcessPacketsRunning());
}

// The receive path's protocol, from several processors at once: count a
// frame in, then set "more" if the routine runs, else signal it.  No frame
// may be left behind once everything is idle.
std::atomic<unsigned> frames_in;
std::atomic<unsigned> frames_taken;
std::atomic<bool> more_packets;

TEST_F(ZanHooksRealClockTest, NoFrameIsLeftBehindByTheReceivePathsProtocol)
{
    frames_in = 0;
    frames_taken = 0;
    more_packets = false;
    ZANSetPacketRoutine(+[] {
        do {
            // Cleared before the count is read. The other way round, a producer could raise the
            // count from 5 to 6 and set the flag between the two steps; the clear would erase it
            // and frame 6 would stay behind.
            more_packets = false;
            frames_taken = frames_in.load();
        } while (more_packets);
    });

    constexpr unsigned kFramesPerProducer = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([] {
            for (unsigned i = 0; i < kFramesPerProducer; ++i) {
                ++frames_in;
                // The run may end between the answer and the store, leaving a flag nobody reads.
                // The further run owed to a caller who was told "running" covers that frame.
                if (ZANProcessPacketsRunning()) more_packets = true;
                else ZANSignalProcessPackets();
            }
        });
    }
    for (auto &t : producers) t.join();
    // Comes before the stop, which finishes queued work itself and could hide a frame that the
    // protocol had left.
    ntsim::WaitIdle();
    ZANStopHooks();
    EXPECT_EQ(frames_taken.load(), frames_in.load());
}

}  // namespace
