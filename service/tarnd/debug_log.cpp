// SPDX-License-Identifier: Apache-2.0
// debug_log.cpp - timestamped lines of the driver's debug output.
#include "debug_log.h"

#include <fcntl.h>
#include <unistd.h>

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

// All of `text` or false; lines go out unbuffered, so nothing waits in a
// buffer to be lost or to repeat after a failed write.
bool WriteWhole(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

DebugLog::DebugLog(std::FILE *file) : fd_(::fileno(file)) { std::fflush(file); }

DebugLog::~DebugLog()
{
    if (owned_) ::close(fd_);
}

bool DebugLog::OpenFile(const std::string &path, std::string &error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (owned_) ::close(fd_);
    fd_ = fd;
    owned_ = true;
    path_ = path;
    return true;
}

void DebugLog::MirrorTo(std::FILE *terminal)
{
    std::lock_guard<std::mutex> guard(mutex_);
    mirror_fd_ = terminal != nullptr ? ::fileno(terminal) : -1;
}

void DebugLog::OnWriteFailure(std::function<void(const std::string &)> report)
{
    std::lock_guard<std::mutex> guard(mutex_);
    report_failure_ = std::move(report);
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
    if (text.empty()) return;
    const std::string stamp = Timestamp(NowMs());
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines += stamp;
        lines.append(text, start, end - start);
        lines += '\n';
        start = end + 1;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    WriteLocked(lines);
}

void DebugLog::WriteLocked(const std::string &lines)
{
    if (mirror_fd_ >= 0 && mirror_fd_ != fd_) (void)WriteWhole(mirror_fd_, lines);
    if (WriteWhole(fd_, lines)) {
        failing_ = false;
        return;
    }
    if (failing_) return;
    failing_ = true;
    std::string reason = std::strerror(errno);
    if (report_failure_) {
        report_failure_("cannot write " + path_ + ": " + reason +
                        "; its lines are lost until it can be written again, the service goes on");
    }
}

}  // namespace tarnd
