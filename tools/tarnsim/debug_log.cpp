// SPDX-License-Identifier: Apache-2.0
#include "debug_log.h"

#include "ntstandin_host.h"

namespace tarnsim {

// Collects the driver's debug output as timestamped lines. The sink holds this object's address
// from construction until the destructor removes it. Print cuts messages into lines under the
// mutex, and the readers take the same mutex.
DebugLog::DebugLog()
{
    ntsim::SetDebugSink([this](const std::string &message) { Print(message); });
}

DebugLog::~DebugLog() { ntsim::SetDebugSink(nullptr); }

void DebugLog::Print(const std::string &message)
{
    uint64_t now = ntsim::Now();
    std::lock_guard<std::mutex> guard(mutex_);
    size_t start = 0;
    while (start < message.size()) {
        // A line keeps the time of its first piece: "a" at 5 followed by "b\n" at 9 gives "ab" at
        // 5.
        if (!partial_open_) {
            partial_open_ = true;
            partial_ = LogLine{now, ""};
        }
        size_t end = message.find('\n', start);
        if (end == std::string::npos) {
            partial_.text += message.substr(start);
            break;
        }
        partial_.text += message.substr(start, end - start);
        lines_.push_back(std::move(partial_));
        partial_open_ = false;
        start = end + 1;
    }
}

std::vector<LogLine> DebugLog::TakeUnshown()
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<LogLine> out(lines_.begin() + static_cast<std::ptrdiff_t>(shown_), lines_.end());
    // Shown lines stay in lines_ and only this index moves, so Contains still searches them.
    shown_ = lines_.size();
    return out;
}

void DebugLog::EndPartialLine()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!partial_open_) return;
    lines_.push_back(std::move(partial_));
    partial_open_ = false;
}

bool DebugLog::Contains(const std::string &text) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const LogLine &line : lines_) {
        if (line.text.find(text) != std::string::npos) return true;
    }
    return partial_open_ && partial_.text.find(text) != std::string::npos;
}

}  // namespace tarnsim
