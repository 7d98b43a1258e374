// SPDX-License-Identifier: Apache-2.0
// message_box.cpp - MessageBoxA through the handler the program installed.
#include <cstdio>
#include <mutex>

#include "win32standin_host.h"

namespace {

std::mutex g_mutex;
win32host::MessageBoxHandler g_handler;

int DefaultAnswer(const win32host::MessageBoxCall &call)
{
    std::fprintf(stderr, "%s: %s\n", call.caption.c_str(), call.text.c_str());
    switch (call.type & MB_TYPEMASK) {
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    case MB_ABORTRETRYIGNORE: return IDIGNORE;
    default: return IDOK;
    }
}

}  // namespace

namespace win32host {

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    MessageBoxHandler previous = std::move(g_handler);
    g_handler = std::move(handler);
    return previous;
}

MessageBoxRecorder::MessageBoxRecorder(std::vector<int> answers) : answers_(std::move(answers))
{
    previous_ = SetMessageBoxHandler([this](const MessageBoxCall &call) {
        calls_.push_back(call);
        if (next_answer_ < answers_.size()) return answers_[next_answer_++];
        return static_cast<int>(IDOK);
    });
}

MessageBoxRecorder::~MessageBoxRecorder() { SetMessageBoxHandler(std::move(previous_)); }

}  // namespace win32host

extern "C" int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    win32host::MessageBoxCall call;
    call.owner = hWnd;
    call.text = lpText ? lpText : "";
    call.caption = lpCaption ? lpCaption : "Error";
    call.type = uType;
    win32host::MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handler = g_handler;
    }
    // Outside the lock: a modal box may run a loop that opens another.
    return handler ? handler(call) : DefaultAnswer(call);
}
