// SPDX-License-Identifier: Apache-2.0
#include "values.h"

#include <algorithm>
#include <set>

#include "value_ranges.h"

namespace tarnsim {

namespace {

bool AllDigits(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr uint64_t kHundredNsPerUs = 10;
// In 100 ns units, 6,048,000,000,000; a duration of exactly this length is still accepted.
constexpr uint64_t kMaxDuration = 7ull * 24 * 3600 * 10000000;  // a week

}  // namespace

uint64_t ParseNumber(const std::string &text, uint64_t min, uint64_t max, const std::string &what)
{
    std::string error = tarn::NumberError(text, min, max, what);
    // The conversion below runs only when the check returned no message, so range and syntax
    // errors surface as ScenarioError.
    if (!error.empty()) throw ScenarioError(error);
    return std::stoull(text);
}

uint16_t ParsePort(const std::string &text)
{
    return static_cast<uint16_t>(ParseNumber(text, tarn::kMinPortNumber, tarn::kMaxPortNumber, "port"));
}

// Entries keep the order in which they were written, and ranges are expanded in place: "7-9,3"
// gives 7, 8, 9, 3. The set serves only to find duplicates, including overlaps such as "3-5,4".
PortList ParsePortList(const std::string &text)
{
    PortList ports;
    std::set<uint16_t> seen;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Catches an empty text, a doubled comma and a trailing one, since the loop makes one more
        // pass after the last comma.
        if (item.empty()) throw ScenarioError("empty entry in port list \"" + text + "\"");
        uint16_t from, to;
        size_t dash = item.find('-');
        if (dash != std::string::npos) {
            from = ParsePort(item.substr(0, dash));
            to = ParsePort(item.substr(dash + 1));
            if (to < from) throw ScenarioError("port range " + item + " runs backwards");
        } else {
            from = to = ParsePort(item);
        }
        // The counter is wider than uint16_t, so it can step past any upper bound and end the
        // loop.
        for (unsigned port = from; port <= to; ++port) {
            if (!seen.insert(static_cast<uint16_t>(port)).second) {
                throw ScenarioError("port " + std::to_string(port) + " twice in \"" + text + "\"");
            }
            ports.push_back(static_cast<uint16_t>(port));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ports;
}

// Ranges are not rebuilt: a list parsed from "3-5" comes back as "3,4,5", and an empty list as an
// empty string.
std::string FormatPortList(const PortList &ports)
{
    std::string out;
    for (uint16_t port : ports) {
        if (!out.empty()) out += ',';
        out += std::to_string(port);
    }
    return out;
}

uint64_t ParseDuration(const std::string &text)
{
    size_t unit_at = 0;
    while (unit_at < text.size() && ((text[unit_at] >= '0' && text[unit_at] <= '9') || text[unit_at] == '.')) ++unit_at;
    // Splits at the first character that is neither digit nor dot: "1.5s" becomes "1.5" and "s". A
    // bare number has an empty unit and fails in the chain below.
    std::string number = text.substr(0, unit_at);
    std::string unit = text.substr(unit_at);
    uint64_t scale;  // 100 ns units per unit
    if (unit == "us") scale = kHundredNsPerUs;
    else if (unit == "ms") scale = 1000ull * kHundredNsPerUs;
    else if (unit == "s") scale = 1000000ull * kHundredNsPerUs;
    else if (unit == "m") scale = 60ull * 1000000 * kHundredNsPerUs;
    else if (unit == "h") scale = 3600ull * 1000000 * kHundredNsPerUs;
    else throw ScenarioError("duration \"" + text + "\" needs a unit: us, ms, s, m or h (e.g. 60s, 500ms)");

    size_t dot = number.find('.');
    std::string whole = number.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    // Digits are required on both sides of a dot, so ".5s" and "5.s" are refused, and so is a
    // second dot, which would land in the fraction.
    if (!AllDigits(whole) || (dot != std::string::npos && !AllDigits(fraction)) || whole.size() > 9 ||
        fraction.size() > 9) {
        throw ScenarioError("duration \"" + text + "\" is not a number followed by a unit");
    }
    uint64_t value = std::stoull(whole) * scale;
    if (!fraction.empty()) {
        // Integer arithmetic keeps the fraction exact. For "1.5s" the divisor is 10 and part is 5
        // * 10,000,000, so 5,000,000 units are added to the 10,000,000 of the whole second.
        uint64_t divisor = 1;
        for (size_t i = 0; i < fraction.size(); ++i) divisor *= 10;
        uint64_t part = std::stoull(fraction) * scale;
        // A remainder means the value falls between two units: "0.25us" gives 250 % 100 = 50 and
        // is refused, while "0.5us" gives exactly 5 units.
        if (part % divisor != 0) throw ScenarioError("duration \"" + text + "\" is finer than 100 ns");
        value += part / divisor;
    }
    if (value == 0) throw ScenarioError("duration \"" + text + "\" is zero");
    if (value > kMaxDuration) throw ScenarioError("duration \"" + text + "\" is longer than a week");
    return value;
}

uint8_t ParseMode(const std::string &text)
{
    for (uint8_t mode = 0; mode < 4; ++mode) {
        // Digits are compared as text, so "2" matches but "02" does not.
        if (text == ModeName(mode) || text == std::to_string(mode)) return mode;
    }
    throw ScenarioError("mode \"" + text + "\" is not none, static, lacp-individual, lacp or 0..3");
}

std::optional<bool> ParseFlagWord(const std::string &text, const char *one, const char *zero)
{
    // The digits work with whichever word pair the caller passes. An unknown word returns empty
    // instead of throwing, which leaves the reaction to the caller.
    if (text == one || text == "1") return true;
    if (text == zero || text == "0") return false;
    return std::nullopt;
}

}  // namespace tarnsim
