// SPDX-License-Identifier: Apache-2.0
// What an operator reads in the debug log of a running LACP group: a class
// waiting for its marker is told once per hold, not at every send call (on
// NT a debug-print flood stalls the processor that prints), and starting
// LACP or changing its parameters raises no "unhandled event".
#include <numeric>

#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

const char kWaiting[] = "!AggrSend : Waiting For Marker Response PDUs\n";
const char kInvalid[] = "InvalidEvent : unhandled event occured.";

std::vector<uint8_t> OneClass(uint8_t cls) { return {cls}; }

class MarkerWaitMessage : public LacpRoadTest {
protected:
    MarkerWaitMessage() { partner_config_.answer_markers = false; }
};

TEST_F(MarkerWaitMessage, IsPrintedOncePerHold)
{
    StartLacpAggregation();
    ASSERT_EQ(SendClasses(kMaster, OneClass(0x2A)), 1);
    for (int hold = 1; hold <= 2; ++hold) {
        // Every link leaves sync: each port's classes wait for its marker,
        // which the partner does not answer, so for a second.
        partner_->SetNeverSync(true);
        ntsim::RunUntilIdle();
        ASSERT_GT(PortRecord(kMaster)->pAggr->MacClassMap[0x2A], MAC_CLASS_UNASSIGNED);
        for (int i = 0; i < 200; ++i) SendClasses(kMaster, OneClass(0x2A));
        EXPECT_EQ(testkit::CountInDebugText(kWaiting), static_cast<size_t>(hold)) << "hold " << hold;
        RunSeconds(2);
        partner_->SetNeverSync(false);
        ASSERT_TRUE(PartnerSeesDistributing(kPorts));
        ASSERT_EQ(SendClasses(kMaster, OneClass(0x2A)), 1) << "released";
    }
}

class StartAndChange : public LacpRoadTest {};

TEST_F(StartAndChange, RaiseNoUnhandledEvent)
{
    StartLacpAggregation();
    RunSeconds(5);
    LacpOptions options;
    options.short_timeout = false;
    options.compare_key = kKey;  // same key: new parameters only
    SetPort(LacpRecord(kMaster, true, options));
    RunSeconds(5);
    for (uint16_t port : kPorts) SetPort(LacpRecord(port, false));  // 3 -> 2 and 2 -> 2
    RunSeconds(65);
    EXPECT_EQ(testkit::CountInDebugText(kInvalid), 0u) << ntsim::DebugText();
}

}  // namespace
}  // namespace e2elacp
