// SPDX-License-Identifier: Apache-2.0
// value_ranges.h - the numbers a person gives every tool of the project
// (tarnctl's options, tarnsim's scenario lines), with one range and one
// wording of each error.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

inline constexpr uint64_t kMinPortNumber = 1;
inline constexpr uint64_t kMaxPortNumber = 255;
inline constexpr uint64_t kMaxAggregationId = 255;  // 0: no aggregation
// tarnconfig.dat keeps a port's key in three digits: a larger key would
// come back as another one at the next start.
inline constexpr uint64_t kMaxPortKey = 999;

// Empty when `text` is a plain decimal number from `min` to `max`;
// otherwise the one-line reason, naming the value as `what`:
// "key must be a decimal number, not \"x\"", "key 1000 is out of range 0..999".
std::string NumberError(const std::string &text, uint64_t min, uint64_t max, const std::string &what);

}  // namespace tarn
