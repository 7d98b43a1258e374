// SPDX-License-Identifier: Apache-2.0
// parser.h - scenario text to commands.  The grammar is in docs/TARNSIM.md.
#pragma once

#include <istream>
#include <string>

#include "scenario.h"

namespace tarnsim {

// Parses every line; the first bad one throws ScenarioError
// "NAME:LINE: reason".
Scenario ParseScenario(const std::string &name, std::istream &text);

// One line (without its line end) as command; throws ScenarioError with the
// bare reason.  Returns false for a blank or comment-only line.
bool ParseLine(const std::string &line, Command &command);

}  // namespace tarnsim
