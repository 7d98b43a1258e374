// SPDX-License-Identifier: Apache-2.0
// debug_log.h - where the driver's DbgPrint output goes while tarnd runs:
// the log file (ROOT/tarnd.log unless --log names another), one timestamped
// line per message, and with --verbose the terminal as well.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace tarnd {

class DebugLog {
public:
    // Writes to `file` (not owned; stderr by default).
    explicit DebugLog(std::FILE *file = stderr);
    ~DebugLog();
    DebugLog(const DebugLog &) = delete;
    DebugLog &operator=(const DebugLog &) = delete;

    // Opens `path` for appending; false with `error` set when it cannot.
    bool OpenFile(const std::string &path, std::string &error);
    // --verbose: every line goes to `terminal` as well (not owned).
    void MirrorTo(std::FILE *terminal);
    // Told, once, when a line cannot be written (a full disk): the service
    // goes on, the lines are lost until the file takes them again.
    void OnWriteFailure(std::function<void(const std::string &)> report);

    // One DbgPrint's text: one line per line of it, each with the time of
    // the call.  A message without a line break of its own still ends its
    // line, so no message runs into the next one.
    void Write(const std::string &text);

    // "2025-01-31T12:34:56.789Z " for the given wall-clock time.
    static std::string Timestamp(long long unix_ms);

private:
    void WriteLocked(const std::string &lines);

    std::mutex mutex_;
    int fd_;
    bool owned_ = false;
    std::string path_ = "the debug log";
    int mirror_fd_ = -1;
    std::function<void(const std::string &)> report_failure_;
    bool failing_ = false;  // the last write failed, and that has been told
};

}  // namespace tarnd
