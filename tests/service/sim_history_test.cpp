// SPDX-License-Identifier: Apache-2.0
// What tarnd needs of the adapter stand-in beyond the tests' use: a tap on
// every slow-protocol frame both ways (--pcap), and forgetting the logs a
// long-running process would otherwise grow without end.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "sim_adapter.h"
#include "tarn_internal.h"
#include "testkit.h"
#include "zan.h"

namespace {

using Tapped = std::tuple<uint16_t, bool, std::vector<uint8_t>>;

// Each test gets its own driver load, one simulated network and adapter 3. The tap appends to
// tapped_ in call order, so a test can check both the content and the sequence of the frames.
class SimHistoryTest : public testkit::VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
        net_ = std::make_unique<adaptersim::SimNetwork>();
        // The lambda captures this, so the network must not outlive the fixture; TearDown resets
        // net_ while tapped_ still exists.
        net_->SetSlowFrameTap([this](uint16_t port, bool received, const std::vector<uint8_t> &frame) {
            tapped_.emplace_back(port, received, frame);
        });
        adapter_ = &net_->AddAdapter(3);
        adapter_->Register();
    }
    void TearDown() override
    {
        // The order matters: the adapter is unregistered and its pending frames completed while
        // net_ still owns it, and the driver is unloaded last. adapter_ is a borrowed pointer that
        // dangles once net_ is reset.
        adapter_->Unregister();
        adapter_->CompletePendingFrames();
        net_.reset();
        ntsim::UnloadDriver();
        VirtualKernelTest::TearDown();
    }

    // Sends through the SendFrame entry of the adapter record, as the driver would. A failed
    // ASSERT in here leaves only this helper, not the calling test.
    void SendSlowFrame(uint8_t first_byte)
    {
        ZAN_CONTIGUOUS_MEMORY memory{};
        memory.Length = SLOW_FRAME_BUFFER_SIZE;
        ASSERT_NE(ZANMallocContiguous(&memory, 0), 0u);
        FRAME_BLOCK block{};
        block.One = 1;
        block.PhysicalAddress = memory.PhysicalAddress;
        block.Length = 60;
        block.VirtualAddress = static_cast<PUCHAR>(memory.VirtualAddress);
        block.InUse = 1;
        // Marks the frame so that a test can tell which send it is looking at.
        block.VirtualAddress[0] = first_byte;
        PADAPTER record = adapter_->get();
        record->SendFrame(record, block, 0);
    }

    std::unique_ptr<adaptersim::SimNetwork> net_;
    adaptersim::SimAdapter *adapter_ = nullptr;
    std::vector<Tapped> tapped_;
};

// A slow-protocol frame of an unknown subtype: the driver takes it and
// gives it back.
std::vector<uint8_t> UnknownSlowFrame()
{
    // The head overwrites the first 15 bytes and the other 45 stay zero, which makes 60 in all.
    std::vector<uint8_t> frame(60, 0);
    const uint8_t head[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x02, 0x50, 0x52, 0x54, 0x4E, 0x01, 0x88, 0x09, 0x0A};
    std::copy(std::begin(head), std::end(head), frame.begin());
    return frame;
}

TEST_F(SimHistoryTest, TapSeesFramesSentAndReceivedWithTheirPort)
{
    SendSlowFrame(0xA5);
    adapter_->Receive(UnknownSlowFrame());
    ntsim::RunUntilIdle();

    ASSERT_EQ(tapped_.size(), 2u);
    EXPECT_EQ(std::get<0>(tapped_[0]), 3);
    EXPECT_FALSE(std::get<1>(tapped_[0]));
    EXPECT_EQ(std::get<2>(tapped_[0]).size(), 60u);
    EXPECT_EQ(std::get<2>(tapped_[0])[0], 0xA5);
    EXPECT_EQ(tapped_[1], Tapped(3, true, UnknownSlowFrame()));

    // With the tap removed, a further send must leave the count at 2.
    net_->SetSlowFrameTap(nullptr);
    SendSlowFrame(0xA6);
    EXPECT_EQ(tapped_.size(), 2u);
}

TEST_F(SimHistoryTest, ForgettingKeepsOnlyFramesTheDriverStillHolds)
{
    SendSlowFrame(0xA5);
    adapter_->CompletePendingFrames();
    adapter_->Receive(UnknownSlowFrame());
    ntsim::RunUntilIdle();
    // Establishes that this frame is free to be forgotten; otherwise the single entry expected
    // below would prove nothing.
    ASSERT_FALSE(adapter_->received.back()->InUse()) << "the driver gave the frame back";
    // One the driver still holds, as far as the stand-in can tell.
    auto held = std::make_unique<adaptersim::ReceivedFrame>();
    held->descriptor.InUse = 1;
    // Taken before the move empties held, so the survivor can be identified by address.
    adaptersim::ReceivedFrame *still_lent = held.get();
    {
        std::lock_guard<std::mutex> guard(net_->Lock());
        adapter_->received.push_back(std::move(held));
    }
    ASSERT_FALSE(net_->Calls().empty());
    ASSERT_EQ(adapter_->wire.Size(), 1u);
    ASSERT_EQ(adapter_->Completions().size(), 1u);

    net_->ForgetHistory();
    EXPECT_TRUE(net_->Calls().empty());
    EXPECT_EQ(adapter_->wire.Size(), 0u);
    EXPECT_TRUE(adapter_->wire.TakeNew().empty());
    EXPECT_TRUE(adapter_->Completions().empty());
    ASSERT_EQ(adapter_->received.size(), 1u);
    EXPECT_EQ(adapter_->received.front().get(), still_lent);

    // The logs go on from empty.
    SendSlowFrame(0xA7);
    // One send after forgetting must give exactly one new frame, so TakeNew has to start afresh
    // along with the emptied log.
    EXPECT_EQ(adapter_->wire.TakeNew().size(), 1u);
    std::lock_guard<std::mutex> guard(net_->Lock());
    // The driver was never given the hand-made frame and will not return it, so the test removes
    // it itself before TearDown.
    adapter_->received.clear();
}

}  // namespace
