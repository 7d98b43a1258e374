// SPDX-License-Identifier: Apache-2.0
// aggregator_ownership.h - who owns which aggregator record, checked from
// the test thread while nothing else runs (the virtual clock between
// steps).  Any scenario, or a generator of them, can call it after every
// configuration change.
#pragma once

#include <string>
#include <vector>

namespace testkit {

// Every broken rule, one line each; empty when the records are sound:
// - every port record names an aggregator that is listed in LACPAggrp, and
//   every listed aggregator is named by at least one port record (it is
//   freed with its last user, never before);
// - the ports that share an aggregator are all in one mode;
// - mode 1: exactly one of them is the master (AggregatorPort 1), and the
//   aggregator carries its number; mode 2: the port is alone on its own
//   aggregator, which carries its number; mode 3: every port is selectable
//   (AggregatorPort 1) and no two mode-3 aggregators carry one identifier;
// - every port listed in MemberPorts is configured and names that
//   aggregator, and MemberCount counts the listed ports.
std::vector<std::string> AggregatorOwnershipProblems();

}  // namespace testkit
