// SPDX-License-Identifier: Apache-2.0
// timeline.h - tarnsim's output: every line prefixed with the virtual time,
// "[  60.000s] ".  Commands are echoed with "> ", their results indented,
// debug output marked with "| ".
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace tarnsim {

// "[  60.000s]" for 60 s in 100 ns units (milliseconds shown, truncated).
std::string TimeStamp(uint64_t hundred_ns);

class Timeline {
public:
    Timeline(std::ostream &out, std::function<uint64_t()> now) : out_(out), now_(std::move(now)) {}

    void Command(const std::string &text) { At(now_(), "> " + text); }
    void Result(const std::string &text) { At(now_(), "  " + text); }
    void Debug(uint64_t time, const std::string &text) { At(time, "| " + text); }
    void Note(const std::string &text) { At(now_(), text); }

    // Each line is flushed, so that a verifier stop finds the timeline
    // complete up to the moment it happened.
    void At(uint64_t time, const std::string &text);

private:
    std::ostream &out_;
    std::function<uint64_t()> now_;
};

}  // namespace tarnsim
