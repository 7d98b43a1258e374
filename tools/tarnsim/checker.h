// SPDX-License-Identifier: Apache-2.0
// checker.h - what can be known about a scenario before it runs: every
// port a command names has an adapter, registrations pair up.
#pragma once

#include "scenario.h"

namespace tarnsim {

// Throws ScenarioError "NAME:LINE: reason" for the first command that
// cannot run.  Commands after a quit are not checked.
void CheckScenario(const Scenario &scenario);

}  // namespace tarnsim
