// SPDX-License-Identifier: Apache-2.0
// DbgPrint: printf formatting into a capture that tests read, and an
// optional sink (the service timestamps and logs each message).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "kernel_state.h"

namespace ntsim {
namespace detail {
namespace {

// Formats DbgPrint messages, appends them to one captured text and hands each to an optional sink.
// The text and the sink share a mutex; readers get a copy of the text, and DebugLines and
// DebugContains work on that copy. Clearing empties the text but leaves the sink installed.
struct Capture {
    std::mutex mu;
    std::string text;
    std::function<void(const std::string &)> sink;
    bool echo = std::getenv("NTSIM_ECHO_DEBUG") != nullptr;  // for a developer's eyes
};

Capture &TheCapture()
{
    static Capture &capture = *new Capture;  // never destroyed: used until exit
    return capture;
}

}  // namespace

void ResetDebugOutput()
{
    Capture &c = TheCapture();
    std::lock_guard<std::mutex> guard(c.mu);
    c.text.clear();
}

}  // namespace detail

std::vector<std::string> DebugLines()
{
    std::string text = DebugText();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Text after the last newline still counts as a line, but a final newline adds no empty
        // one: "a\nb" and "a\nb\n" both give a and b.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string DebugText()
{
    auto &c = detail::TheCapture();
    std::lock_guard<std::mutex> guard(c.mu);
    return c.text;
}

void ClearDebug() { detail::ResetDebugOutput(); }

bool DebugContains(const std::string &text) { return DebugText().find(text) != std::string::npos; }

void SetDebugSink(std::function<void(const std::string &)> sink)
{
    auto &c = detail::TheCapture();
    std::lock_guard<std::mutex> guard(c.mu);
    c.sink = std::move(sink);
}

}  // namespace ntsim

// Any IRQL up to the device levels; the driver prints no Unicode
// arguments, which would need PASSIVE_LEVEL.
extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // real formatting.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, Format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, Format, args);
    va_end(args);

    auto &c = ntsim::detail::TheCapture();
    std::function<void(const std::string &)> sink;
    {
        std::lock_guard<std::mutex> guard(c.mu);
        c.text += message;
        // Copied so that it can be called after the lock is released; a sink that itself calls
        // DbgPrint or DebugText would otherwise deadlock on the mutex.
        sink = c.sink;
    }
    if (c.echo) std::fputs(message.c_str(), stderr);
    if (sink) sink(message);
    return STATUS_SUCCESS;
}
