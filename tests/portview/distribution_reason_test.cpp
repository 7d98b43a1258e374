// SPDX-License-Identifier: Apache-2.0
// The one line that says why a port does not distribute: each state of a
// bring-up and of a failure, from a distributing port with one thing
// changed.
#include <gtest/gtest.h>

#include <functional>

#include "distribution_reason.h"
#include "records.h"

namespace portviewtest {
namespace {

// Checks the text that explains a port's state by breaking a healthy port in one specific way per
// case. Each case takes a fresh set of diagnostics for a distributing port, lets a function alter
// it, and compares the resulting line with the expected one; an empty line means there is nothing
// to explain. Several cases set more than one cause at once and so fix which one is reported.
struct ReasonCase {
    const char *what;
    std::function<void(PORT_DIAGNOSTICS &)> change;
    const char *reason;
};

void NotDistributing(PORT_DIAGNOSTICS &d)
{
    // Clears just this bit and keeps the actor's other state. The cast is there because ~ yields
    // an int.
    d.Actor.State &= static_cast<UCHAR>(~STATE_DISTRIBUTING);
}

TEST(DistributionReasonTest, NamesTheFirstThingThatKeepsThePortFromDistributing)
{
    const ReasonCase cases[] = {
        {"distributing", [](PORT_DIAGNOSTICS &) {}, ""},
        {"unconfigured", [](PORT_DIAGNOSTICS &d) { d.Configured = 0; d.Mode = 0; }, "not configured"},
        {"link down", [](PORT_DIAGNOSTICS &d) { d.LinkUp = 0; NotDistributing(d); }, "link down"},
        {"link down wins over everything",
         [](PORT_DIAGNOSTICS &d) {
             // Both a dead link and a defaulted partner are present; the link must be the one
             // named.
             d.LinkUp = 0;
             d.PartnerDefaulted = 1;
             NotDistributing(d);
         },
         "link down"},
        {"static port with link", [](PORT_DIAGNOSTICS &d) { d.Mode = 1; d.LacpEnabled = 0; }, ""},
        {"defaulted after 90 s of silence",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.PartnerDefaulted = 1;
             d.RxState = RX_DEFAULTED;
             d.LastHeardTick = d.Now - 90 * kTicksPerSecond;
         },
         "partner defaulted: no LACPDU for 90 s"},
        {"expired, the silence counted down to whole seconds",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.RxState = RX_EXPIRED;
             // The 50 ticks on top of 3 seconds are dropped, as silence is reported in seconds
             // fully elapsed.
             d.LastHeardTick = d.Now - 3 * kTicksPerSecond - 50;
         },
         "partner expired: no LACPDU for 3 s"},
        {"partner key differs",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             // The key no longer matches the one the aggregator holds for its partner. It is
             // reported ahead of the waiting mux state, which by itself would give a waiting
             // message.
             d.Partner.Key = 85;
             d.MuxState = MUX_WAITING;
             d.Selected = UNSELECTED;
         },
         "partner key differs"},
        {"the selection logic's own reason, with no aggregator of its own",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             // With no aggregator the port has no recorded partner to be compared with, so the
             // expected text follows the wait reason left by the selection logic.
             d.HasAggregator = 0;
             d.Partner.Key = 85;
             d.MuxState = MUX_DETACHED;
             d.Selected = UNSELECTED;
             d.SelectionWait = SELECTION_WAIT_KEY_DIFFERS;
         },
         "partner key differs"},
        {"the selection logic waits for a port's own reason",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.MuxState = MUX_DETACHED;
             d.Selected = UNSELECTED;
             // Detached and unselected alone would read "not selected"; a recorded wait reason is
             // more specific and takes its place.
             d.SelectionWait = SELECTION_WAIT_PORT_INDIVIDUAL;
         },
         "port is individual"},
        {"partner system differs",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             // Changing one octet of the system identifier is enough to make it a different
             // partner.
             d.Partner.System[5] = 0x77;
         },
         "partner system differs"},
        {"no partner recorded by the aggregator yet",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             // A zero priority here marks that the aggregator has no partner on record. The
             // changed key then has nothing to differ from and must not be reported, which leaves
             // the missing synchronization as the reason.
             d.AggregatorPartnerSystemPriority = 0;
             d.Partner.Key = 85;
             d.MuxState = MUX_ATTACHED;
             d.Partner.State &= static_cast<UCHAR>(~STATE_SYNCHRONIZATION);
         },
         "partner not in sync"},
        {"individual partner",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.Partner.State &= static_cast<UCHAR>(~STATE_AGGREGATION);
         },
         "partner is individual"},
        {"other speed",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             // Only this port's speed changes, so it no longer matches the rest of its
             // aggregation.
             d.LinkSpeed = 100;
         },
         "link speed differs"},
        {"half duplex",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.FullDuplex = 0;
         },
         "link is half duplex"},
        {"standby", [](PORT_DIAGNOSTICS &d) { NotDistributing(d); d.Selected = STANDBY; d.MuxState = MUX_WAITING; },
         "standby"},
        {"wait_while, 18 s of 60 gone",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.MuxState = MUX_WAITING;
             d.WaitWhileRunning = 1;
             // 18 of the 60 seconds are gone, which leaves 42.
             d.WaitWhileStartTick = d.Now - 18 * kTicksPerSecond;
         },
         "waiting: wait_while 42 s left"},
        {"wait_while, a part of a second gone rounds up",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.MuxState = MUX_WAITING;
             d.WaitWhileRunning = 1;
             // Only 10 ticks have passed, so slightly less than 60 seconds remain and 60 is shown.
             // Time left rounds up, whereas time of silence rounds down.
             d.WaitWhileStartTick = d.Now - 10;
         },
         "waiting: wait_while 60 s left"},
        {"wait_while over the wrap of the tick count",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.MuxState = MUX_WAITING;
             d.WaitWhileRunning = 1;
             d.Now = 5 * kTicksPerSecond;
             // Equals 2^32 minus 5 seconds of ticks, so the timer started 5 seconds before the
             // count wrapped and now is 5 seconds after. Unsigned subtraction gives 10 seconds
             // elapsed and 50 left; a signed or widened difference would not.
             d.WaitWhileStartTick = 0xFFFFFFFFu - 5 * kTicksPerSecond + 1;
         },
         "waiting: wait_while 50 s left"},
        {"waiting for the others", [](PORT_DIAGNOSTICS &d) { NotDistributing(d); d.MuxState = MUX_WAITING; },
         "waiting for the aggregation's other ports"},
        {"not selected", [](PORT_DIAGNOSTICS &d) { NotDistributing(d); d.MuxState = MUX_DETACHED; d.Selected = UNSELECTED; },
         "not selected"},
        {"attached, partner out of sync",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             // Attached means this side is ready and waits for the partner, so the partner's
             // missing bit is the reason.
             d.MuxState = MUX_ATTACHED;
             d.Partner.State &= static_cast<UCHAR>(~STATE_SYNCHRONIZATION);
         },
         "partner not in sync"},
        {"collecting, partner not collecting",
         [](PORT_DIAGNOSTICS &d) {
             NotDistributing(d);
             d.MuxState = MUX_COLLECTING;
             // The partner is still in sync here, so the next bit it lacks is the one named.
             d.Partner.State &= static_cast<UCHAR>(~STATE_COLLECTING);
         },
         "partner not collecting"},
    };
    for (const ReasonCase &c : cases) {
        // Built anew for each case, so no change carries over into the next.
        PORT_DIAGNOSTICS d = Distributing(4);
        c.change(d);
        EXPECT_EQ(tarn::view::DistributionReason(d), c.reason) << c.what;
    }
}

}  // namespace
}  // namespace portviewtest
