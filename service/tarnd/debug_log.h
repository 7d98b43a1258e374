// debug_log.h - where the driver's DbgPrint output goes while tarnd runs:
// stderr or a log file, one timestamp per line followed by exactly the
// driver's text.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace tarnd {

class DebugLog {
public:
    // Writes to `file` (not owned; stderr by default).
    explicit DebugLog(std::FILE *file = stderr) : file_(file) {}
    ~DebugLog();

    // Opens `path` for appending; false with `error` set when it cannot.
    bool OpenFile(const std::string &path, std::string &error);

    // One DbgPrint's text.  A message without a line break joins the next
    // one on the same line, as on the kernel debugger; the line gets the
    // time its first part was printed.
    void Write(const std::string &text);
    // Ends a pending partial line (at exit).
    void Flush();

    // "2025-01-31T12:34:56.789Z " for the given wall-clock time.
    static std::string Timestamp(long long unix_ms);

private:
    std::mutex mutex_;
    std::FILE *file_;
    bool owned_ = false;
    std::string partial_;
    long long partial_started_ms_ = 0;
};

}  // namespace tarnd
