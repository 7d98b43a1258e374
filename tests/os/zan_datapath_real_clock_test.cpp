// SPDX-License-Identifier: Apache-2.0
// The data path's grace period with passes open on other processors: every
// processor counts its passes on a slot of its own (those numbered beyond
// the slots on one they share), and a wait must find each of them.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "real_kernel_test.h"
#include "zan.h"

namespace {

using zantest::Eventually;
using zantest::GiveItTime;
using ZanDataPathRealClockTest = zantest::RealKernelTest;

// A pass on a thread (a processor) of its own, open until Close.
class OpenPass {
public:
    OpenPass()
        : thread_([this] {
              processor_ = KeGetCurrentProcessorNumber();
              ULONG pass = ZANEnterDataPath();
              open_ = true;
              while (!close_) std::this_thread::yield();
              ZANLeaveDataPath(pass);
          })
    {
        while (!open_) std::this_thread::yield();
    }
    ~OpenPass()
    {
        Close();
        thread_.join();
    }
    void Close() { close_ = true; }
    ULONG processor() const { return processor_; }

private:
    std::atomic<bool> open_{false};
    std::atomic<bool> close_{false};
    std::atomic<ULONG> processor_{0};
    std::thread thread_;
};

// Waits in a thread of its own, as a reconfiguration would.
struct Waiter {
    std::atomic<bool> returned{false};
    std::thread thread{[this] {
        ZANWaitDataPath();
        returned = true;
    }};
    ~Waiter() { thread.join(); }
};

TEST_F(ZanDataPathRealClockTest, WaitEndsOnlyWhenThePassOfEveryProcessorHasEnded)
{
    std::vector<std::unique_ptr<OpenPass>> passes;
    for (int i = 0; i < 4; ++i) passes.push_back(std::make_unique<OpenPass>());
    Waiter waiter;
    for (auto &pass : passes) {
        GiveItTime();
        EXPECT_FALSE(waiter.returned) << "returned with the pass on processor "
                                      << pass->processor() << " still open";
        pass->Close();
    }
    EXPECT_TRUE(Eventually([&] { return waiter.returned.load(); }));
}

TEST_F(ZanDataPathRealClockTest, PassThatBeginsDuringTheWaitDoesNotHoldItOff)
{
    auto early = std::make_unique<OpenPass>();
    Waiter waiter;
    GiveItTime();  // the waiter has turned the phase over
    OpenPass late;
    early->Close();
    EXPECT_TRUE(Eventually([&] { return waiter.returned.load(); }));
}

// A thread that holds its processor number until it ends.
class NumberHolder {
public:
    NumberHolder()
        : thread_([this] {
              number_ = KeGetCurrentProcessorNumber();
              taken_ = true;
              while (!release_) std::this_thread::yield();
          })
    {
        while (!taken_) std::this_thread::yield();
    }
    ~NumberHolder()
    {
        release_ = true;
        thread_.join();
    }
    ULONG number() const { return number_; }

private:
    std::atomic<bool> taken_{false};
    std::atomic<bool> release_{false};
    std::atomic<ULONG> number_{0};
    std::thread thread_;
};

TEST_F(ZanDataPathRealClockTest, ProcessorsThatShareASlotAreBothWaitedFor)
{
    // Live threads get the lowest free number: once every number below the
    // slots is held, the next two processors share the slot beyond them.
    std::vector<std::unique_ptr<NumberHolder>> holders;
    do {
        holders.push_back(std::make_unique<NumberHolder>());
    } while (holders.back()->number() + 1 < ZAN_DATA_PATH_SLOTS);
    auto first = std::make_unique<OpenPass>();
    OpenPass second;
    ASSERT_GE(first->processor(), ULONG{ZAN_DATA_PATH_SLOTS});
    ASSERT_GE(second.processor(), ULONG{ZAN_DATA_PATH_SLOTS});
    Waiter waiter;
    first->Close();
    GiveItTime();
    EXPECT_FALSE(waiter.returned) << "returned with a pass open on a processor sharing the slot";
    second.Close();
    EXPECT_TRUE(Eventually([&] { return waiter.returned.load(); }));
}

// A pass keeps its processor, and so its slot, to itself only at
// DISPATCH_LEVEL; it must give the caller its level back.
TEST_F(ZanDataPathRealClockTest, PassRunsAtDispatchLevelAndRestoresTheCallersLevel)
{
    for (KIRQL caller : {KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
        ntsim::RunAtIrql(caller, [caller] {
            ULONG pass = ZANEnterDataPath();
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "called at IRQL " << int{caller};
            ZANLeaveDataPath(pass);
            EXPECT_EQ(KeGetCurrentIrql(), caller);
        });
    }
}

}  // namespace
