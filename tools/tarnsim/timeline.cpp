// SPDX-License-Identifier: Apache-2.0
#include "timeline.h"

#include <cstdio>

namespace tarnsim {

// Dividing before formatting truncates, so 600,009,999 units become 60,000 ms and print as "[
// 60.000s]"; four is only the minimum seconds width, and longer runs widen the stamp.
std::string TimeStamp(uint64_t hundred_ns)
{
    uint64_t ms = hundred_ns / 10000;
    char text[40];
    std::snprintf(text, sizeof text, "[%4llu.%03llus]", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

void Timeline::At(uint64_t time, const std::string &text)
{
    out_ << TimeStamp(time) << ' ' << text << '\n';
    out_.flush();
}

}  // namespace tarnsim
