// SPDX-License-Identifier: Apache-2.0
// diagnostics.cpp - naming the values of a diagnostics record.
#include "diagnostics.h"

#include <cstdio>

#include "lacp.h"

namespace tarn::view {

const char *ModeName(unsigned mode)
{
    switch (mode) {
    case 0: return "none";
    case 1: return "static";
    case 2: return "lacp-individual";
    case 3: return "lacp";
    default: return "?";
    }
}

std::string StateWords(uint8_t state)
{
    static const char *const kBits[8] = {"activity",     "timeout",    "aggregation", "synchronization",
                                         "collecting",   "distributing", "defaulted", "expired"};
    std::string words;
    for (int bit = 0; bit < 8; ++bit) {
        if ((state & (1u << bit)) == 0) continue;
        if (!words.empty()) words += ',';
        words += kBits[bit];
    }
    return words.empty() ? "-" : words;
}

const char *RxStateName(uint8_t state)
{
    switch (state) {
    case RX_INITIALIZE: return "INITIALIZE";
    case RX_PORT_DISABLED: return "PORT_DISABLED";
    case RX_EXPIRED: return "EXPIRED";
    case RX_LACP_DISABLED: return "LACP_DISABLED";
    case RX_DEFAULTED: return "DEFAULTED";
    case RX_CURRENT: return "CURRENT";
    default: return "?";
    }
}

const char *MuxStateName(uint8_t state)
{
    switch (state) {
    case MUX_DETACHED: return "DETACHED";
    case MUX_WAITING: return "WAITING";
    case MUX_ATTACHED: return "ATTACHED";
    case MUX_COLLECTING: return "COLLECTING";
    case MUX_DISTRIBUTING: return "DISTRIBUTING";
    default: return "?";
    }
}

const char *PeriodicStateName(uint8_t state)
{
    // The engine's periodic states: none, fast (1 s), slow (30 s).
    switch (state) {
    case 0: return "NO_PERIODIC";
    case 1: return "FAST_PERIODIC";
    case 2: return "SLOW_PERIODIC";
    default: return "?";
    }
}

const char *SelectedName(uint32_t selected)
{
    switch (selected) {
    case UNSELECTED: return "unselected";
    case SELECTED: return "selected";
    case STANDBY: return "standby";
    default: return "?";
    }
}

const char *ActorChurnStateName(uint8_t state)
{
    switch (state) {
    case CHURN_RESET: return "reset";
    case CHURN_MONITORING: return "monitoring";
    case CHURN_SETTLED: return "settled";
    default: return "?";
    }
}

const char *PartnerChurnStateName(uint8_t state)
{
    switch (state) {
    case 0: return "none";
    case CHURN_MONITORING: return "monitoring";
    case CHURN_SETTLED: return "settled";
    case PARTNER_CHURN_RESET: return "reset";
    default: return "?";
    }
}

std::string SystemText(const uint8_t (&system)[6])
{
    char text[24];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", system[0], system[1], system[2], system[3],
                  system[4], system[5]);
    return text;
}

double SecondsBetween(const PORT_DIAGNOSTICS &record, uint32_t earlier, uint32_t later)
{
    uint32_t ticks = later - earlier;  // the tick count wraps: unsigned difference
    return static_cast<double>(ticks) * record.TickIncrement / 1e7;
}

double SecondsSince(const PORT_DIAGNOSTICS &record, uint32_t tick)
{
    return SecondsBetween(record, tick, record.Now);
}

}  // namespace tarn::view
