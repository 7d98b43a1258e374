// SPDX-License-Identifier: Apache-2.0
// distribution_reason.cpp - why a port does not distribute.
#include "distribution_reason.h"

#include <cmath>
#include <cstring>

#include "diagnostics.h"
#include "lacp.h"
#include "portconfig.h"

namespace tarn::view {

namespace {

// Reduces one diagnostics record to a single reason string, empty when the port distributes.
// DistributionReason is the entry and runs a fixed ladder in which the first check that holds
// wins: configuration and link, then whether the partner is still heard, then the selection
// logic's own wait reason, then Mismatch, and MuxReason last. An empty string from
// SelectionWaitReason or Mismatch means "go on", so the order of the checks decides which of
// several true reasons is shown. The helpers read the record and keep no state.
constexpr double kWaitWhileSeconds = WAIT_WHILE_TIME / 100.0;

// Rounds down, so a silence of 4.9 s reads "4": the text counts completed seconds.
std::string WholeSeconds(double seconds) { return std::to_string(static_cast<long long>(std::floor(seconds))); }

std::string Silence(const PORT_DIAGNOSTICS &d)
{
    return "no LACPDU for " + WholeSeconds(SecondsSince(d, d.LastHeardTick)) + " s";
}

// The selection logic's own reason for keeping the port waiting.
std::string SelectionWaitReason(uint8_t wait)
{
    switch (wait) {
    case SELECTION_WAIT_HALF_DUPLEX: return "link is half duplex";
    case SELECTION_WAIT_PORT_INDIVIDUAL: return "port is individual";
    case SELECTION_WAIT_PARTNER_INDIVIDUAL: return "partner is individual";
    case SELECTION_WAIT_AGGREGATION_INDIVIDUAL: return "aggregation is individual";
    case SELECTION_WAIT_SYSTEM_DIFFERS: return "partner system differs";
    case SELECTION_WAIT_KEY_DIFFERS: return "partner key differs";
    case SELECTION_WAIT_SPEED_DIFFERS: return "link speed differs";
    case SELECTION_WAIT_RECORD_UNKNOWN: return "waiting for the aggregation's partner";
    // A value without words gives an empty string, which lets DistributionReason go on to its
    // other checks.
    default: return {};
    }
}

// What keeps the port from joining the partner its aggregator serves, as
// the records show it.
std::string Mismatch(const PORT_DIAGNOSTICS &d)
{
    if (!d.HasAggregator) return {};
    // Priority 0: the aggregator has recorded no partner yet.
    if (d.AggregatorPartnerSystemPriority != 0) {
        if (std::memcmp(d.Partner.System, d.AggregatorPartnerSystem, 6) != 0) return "partner system differs";
        if (d.Partner.Key != d.AggregatorPartnerKey) return "partner key differs";
    }
    if (d.Mode == LACP_MODE_LACP_AGGREGATE && (d.Partner.State & STATE_AGGREGATION) == 0) {
        return "partner is individual";
    }
    // A speed of 0 on the aggregator skips the comparison, so it is not reported as a difference.
    if (d.AggregatorLinkSpeed != 0 && d.AggregatorLinkSpeed != d.LinkSpeed) return "link speed differs";
    if (!d.FullDuplex) return "link is half duplex";
    return {};
}

std::string MuxReason(const PORT_DIAGNOSTICS &d)
{
    bool in_sync = (d.Partner.State & STATE_SYNCHRONIZATION) != 0;
    switch (d.MuxState) {
    case MUX_DETACHED:
        return d.Selected == UNSELECTED ? "not selected" : "detached";
    case MUX_WAITING:
        if (d.WaitWhileRunning) {
            // Rounds up, unlike WholeSeconds: 41.2 s left reads "42", and "0" appears only once
            // the time is used up, because a negative rest is held at 0.
            double left = kWaitWhileSeconds - SecondsSince(d, d.WaitWhileStartTick);
            long long whole = left > 0 ? static_cast<long long>(std::ceil(left)) : 0;
            return "waiting: wait_while " + std::to_string(whole) + " s left";
        }
        return d.Selected == UNSELECTED ? "not selected" : "waiting for the aggregation's other ports";
    case MUX_ATTACHED:
        return in_sync ? "attached, not yet collecting" : "partner not in sync";
    case MUX_COLLECTING:
        if (!in_sync) return "partner not in sync";
        if ((d.Partner.State & STATE_COLLECTING) == 0) return "partner not collecting";
        return "collecting, not yet distributing";
    default:
        return "not distributing";
    }
}

}  // namespace

std::string DistributionReason(const PORT_DIAGNOSTICS &d)
{
    if (!d.Configured || d.Mode == LACP_MODE_NONE) return "not configured";
    if (!d.LinkUp) return "link down";
    // Tested before LacpEnabled, so a port that distributes without LACP also gets the empty
    // answer.
    if (d.Actor.State & STATE_DISTRIBUTING) return {};
    if (!d.LacpEnabled) return "not distributing";
    if (d.PartnerDefaulted) return "partner defaulted: " + Silence(d);
    if (d.RxState == RX_EXPIRED) return "partner expired: " + Silence(d);
    if (d.RxState == RX_PORT_DISABLED || d.RxState == RX_INITIALIZE) return "link down";
    // SelectionWait is consulted only while the port is unselected; a selected or standby port
    // goes straight to Mismatch.
    if (d.Selected == UNSELECTED) {
        std::string waits = SelectionWaitReason(d.SelectionWait);
        if (!waits.empty()) return waits;
    }
    std::string mismatch = Mismatch(d);
    if (!mismatch.empty()) return mismatch;
    if (d.Selected == STANDBY) return "standby";
    return MuxReason(d);
}

}  // namespace tarn::view
