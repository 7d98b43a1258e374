// SPDX-License-Identifier: Apache-2.0
// diagnostics.h - the words for the values of a diagnostics record
// (IOCTL_READ_PORT_DIAGNOSTICS), and the time between its ticks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "portdiag.h"

namespace tarn::view {

// "none", "static", "lacp-individual", "lacp".
const char *ModeName(unsigned mode);
// The set bits of a state octet by name, in bit order
// ("activity,timeout,aggregation,synchronization,collecting,distributing,
// defaulted,expired"), "-" when none is set.
std::string StateWords(uint8_t state);
const char *RxStateName(uint8_t state);
const char *MuxStateName(uint8_t state);
const char *PeriodicStateName(uint8_t state);
const char *SelectedName(uint32_t selected);
const char *ActorChurnStateName(uint8_t state);
const char *PartnerChurnStateName(uint8_t state);
// "02-54-41-52-4e-02".
std::string SystemText(const uint8_t (&system)[6]);

// Seconds between two ticks of the record (later minus earlier).
double SecondsBetween(const PORT_DIAGNOSTICS &record, uint32_t earlier, uint32_t later);
// Seconds from a tick of the record to the moment it was read.
double SecondsSince(const PORT_DIAGNOSTICS &record, uint32_t tick);

}  // namespace tarn::view
