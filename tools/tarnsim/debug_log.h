// SPDX-License-Identifier: Apache-2.0
// debug_log.h - the driver's DbgPrint output, split into lines, each with
// the virtual time at which its first character was printed.  A message
// without a line break joins the next one, as on the kernel debugger.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarnsim {

struct LogLine {
    uint64_t time = 0;
    std::string text;
};

class DebugLog {
public:
    // Installs itself as the kernel's debug sink; the destructor removes it.
    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog &) = delete;
    DebugLog &operator=(const DebugLog &) = delete;

    // Complete lines not yet taken.
    std::vector<LogLine> TakeUnshown();
    // A last line without its line break becomes a line of its own.
    void EndPartialLine();
    // Any line so far (shown or not, the partial one included) contains text.
    bool Contains(const std::string &text) const;

private:
    void Print(const std::string &message);

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    size_t shown_ = 0;
    bool partial_open_ = false;
    LogLine partial_;
};

}  // namespace tarnsim
