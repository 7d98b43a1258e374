// SPDX-License-Identifier: Apache-2.0
// value_ranges.cpp - checking the numbers of the command lines and scenarios.
#include "value_ranges.h"

#include <algorithm>

namespace tarn {

std::string NumberError(const std::string &text, uint64_t min, uint64_t max, const std::string &what)
{
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return what + " must be a decimal number, not \"" + text + "\"";
    std::string range = what + " " + text + " is out of range " + std::to_string(min) + ".." + std::to_string(max);
    if (text.size() > 12) return range;
    uint64_t value = std::stoull(text);
    if (value < min || value > max) return range;
    return {};
}

}  // namespace tarn
