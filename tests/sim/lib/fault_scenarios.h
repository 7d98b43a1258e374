// SPDX-License-Identifier: Apache-2.0
// fault_scenarios.h - hand-made runs that reach the driver's allocation
// sites, for failing each allocation in turn: static and LACP trunks built
// from the file (members before their masters), traffic, rebalancing and
// markers both ways, group conversions, links, unregistration.
#pragma once

#include <string>
#include <vector>

#include "sim_steps.h"

namespace simcheck {

struct FaultScenario {
    std::string name;
    RandomRun run;
};

std::vector<FaultScenario> FaultScenarios();

}  // namespace simcheck
