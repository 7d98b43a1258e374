// SPDX-License-Identifier: Apache-2.0
// sim_invariants.h - what must hold of the driver's records between any two
// steps, read straight from its tables while nothing runs.
#pragma once

#include <string>
#include <vector>

#include "sim_world.h"

namespace simcheck {

// Names of the invariants (a Violation carries one).
inline constexpr const char *kAggregatorsPacked = "aggregators-packed";
inline constexpr const char *kModeMatchesRecord = "mode-matches-record";
inline constexpr const char *kAggregatorLive = "aggregator-live";
inline constexpr const char *kAggregatorOwner = "aggregator-owner";
inline constexpr const char *kOneMode = "one-mode";
inline constexpr const char *kMemberSlots = "member-slots";
inline constexpr const char *kClassMap = "class-map";
inline constexpr const char *kOnePartner = "one-partner";
inline constexpr const char *kClassOrder = "class-order";
inline constexpr const char *kDownLink = "down-link";
inline constexpr const char *kLacpduRate = "lacpdu-rate";
inline constexpr const char *kTablesEmpty = "tables-empty";
inline constexpr const char *kUnloadClean = "unload-clean";

// Every invariant over LACPPortp, AdapterArray and LACPAggrp.
std::vector<Violation> CheckDriverTables();
// After every port unregistered: no record, no adapter, no aggregator left.
std::vector<Violation> CheckTablesEmpty();

}  // namespace simcheck
