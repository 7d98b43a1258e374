// SPDX-License-Identifier: Apache-2.0
// values.h - the small value syntaxes of the scenario language: numbers,
// port numbers and lists, durations, configuration modes.  Parsers throw
// ScenarioError with the bare reason; the caller adds file:line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "scenario.h"

namespace tarnsim {

// Plain decimal, no sign; `what` names the value in the message.
uint64_t ParseNumber(const std::string &text, uint64_t min, uint64_t max, const std::string &what);

uint16_t ParsePort(const std::string &text);
// "3,4,5", "3-5", "3,7-9": ascending or not, no port twice.
PortList ParsePortList(const std::string &text);
std::string FormatPortList(const PortList &ports);

// "60s", "500ms", "1.5s", "2m", "1h", "250us"; at least 100 ns, at most a week.
uint64_t ParseDuration(const std::string &text);

// none|static|lacp-individual|lacp or 0..3.
uint8_t ParseMode(const std::string &text);
using tarn::view::ModeName;

// Word pairs of the config line and the set command ("active"/"passive",
// "1"/"0"); empty when the word is neither.
std::optional<bool> ParseFlagWord(const std::string &text, const char *one, const char *zero);

}  // namespace tarnsim
