// SPDX-License-Identifier: Apache-2.0
// The data path's grace period with passes open on other processors: every
// processor counts its passes on a slot of its own, and a wait must find
// each of them.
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

TEST_F(ZanDataPathRealClockTest, ProcessorsThatShareASlotAreBothWaitedFor)
{
    // Numbers are handed out one by one; 64 apart share a slot.  Threads
    // that only take a number step to the one before the next sharer.
    auto first = std::make_unique<OpenPass>();
    ULONG taken = first->processor();
    while ((taken + 1) % 64 != first->processor() % 64) {
        std::thread([&taken] { taken = KeGetCurrentProcessorNumber(); }).join();
    }
    OpenPass second;
    ASSERT_EQ(second.processor() % 64, first->processor() % 64);
    Waiter waiter;
    first->Close();
    GiveItTime();
    EXPECT_FALSE(waiter.returned) << "returned with a pass open on a processor sharing the slot";
    second.Close();
    EXPECT_TRUE(Eventually([&] { return waiter.returned.load(); }));
}

}  // namespace
