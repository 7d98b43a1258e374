// debug_log.cpp - timestamped lines of the driver's debug output.
#include "debug_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace tarnd {

namespace {

// Turns the driver's debug text into timestamped lines on a stdio stream. Write gathers text in a
// pending part and sends out a line only once its line break arrives, so an unfinished one waits
// for Flush, which the destructor calls too. Write, Flush and the change of stream in OpenFile
// take the same mutex, so lines from several threads do not mix.
long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

DebugLog::~DebugLog()
{
    Flush();
    if (owned_) std::fclose(file_);
}

bool DebugLog::OpenFile(const std::string &path, std::string &error)
{
    std::FILE *file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Only a stream opened here is closed; one handed to the constructor stays open for its owner.
    if (owned_) std::fclose(file_);
    file_ = file;
    owned_ = true;
    return true;
}

std::string DebugLog::Timestamp(long long unix_ms)
{
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
    return text;
}

void DebugLog::Write(const std::string &text)
{
    std::lock_guard<std::mutex> guard(mutex_);
    size_t start = 0;
    while (start < text.size()) {
        if (partial_.empty()) partial_started_ms_ = NowMs();
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            partial_.append(text, start, std::string::npos);
            break;
        }
        partial_.append(text, start, end - start);
        std::string line = Timestamp(partial_started_ms_) + partial_ + "\n";
        std::fputs(line.c_str(), file_);
        partial_.clear();
        // For "a\nb" the first pass writes "a" and the second keeps "b" pending; for "a\n" start
        // becomes 2, the size, and nothing stays pending.
        start = end + 1;
    }
    std::fflush(file_);
}

void DebugLog::Flush()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!partial_.empty()) {
        std::string line = Timestamp(partial_started_ms_) + partial_ + "\n";
        std::fputs(line.c_str(), file_);
        partial_.clear();
    }
    std::fflush(file_);
}

}  // namespace tarnd
