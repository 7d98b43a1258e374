// SPDX-License-Identifier: Apache-2.0
// standin_state.cpp - system root, rights, last error, handles.
#include "standin_state.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include "system_root.h"
#include "win32standin_host.h"

namespace win32standin {

namespace {

// Keeps the process-wide state that the Win32 calls share, in pieces that are guarded separately:
// the root string under g_mutex, the handle table and its counter under g_handle_mutex, an atomic
// rights flag, and one last error per thread. An object enters the table, is looked up by its
// value and is later taken out, with shared ownership keeping it alive in between. The host
// functions at the end set or read the same variables.
std::mutex g_mutex;
std::string g_root;  // empty: not set, resolve by the project's rule
std::atomic<bool> g_administrator{true};
thread_local DWORD t_last_error = 0;

std::mutex g_handle_mutex;
std::map<uintptr_t, std::shared_ptr<HandleObject>> g_handles;
uintptr_t g_next_handle = 0x100;

}  // namespace

bool IsAdministrator() { return g_administrator.load(); }

// Values start at 0x100 and step by 4, so the second object gets 0x104. The counter moves on even
// after removals, so a closed handle's value does not pass to the next object.
void *AddHandle(std::shared_ptr<HandleObject> object)
{
    std::lock_guard<std::mutex> lock(g_handle_mutex);
    uintptr_t value = g_next_handle;
    g_next_handle += 4;
    g_handles[value] = std::move(object);
    return reinterpret_cast<void *>(value);
}

std::shared_ptr<HandleObject> FindHandleObject(const void *handle)
{
    std::lock_guard<std::mutex> lock(g_handle_mutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_handles.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(const void *handle)
{
    std::lock_guard<std::mutex> lock(g_handle_mutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles.end()) return nullptr;
    // Moved out before the erase, so the last reference is dropped by the caller and no destructor
    // runs while g_handle_mutex is held.
    auto object = std::move(it->second);
    g_handles.erase(it);
    return object;
}

void ReportRegistryProblem(const std::string &text)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(text).second) return;
    std::fprintf(stderr, "registry: %s\n", text.c_str());
}

}  // namespace win32standin

extern "C" DWORD WINAPI GetLastError(void) { return win32standin::t_last_error; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { win32standin::t_last_error = dwErrCode; }

namespace win32host {

void SetSystemRoot(const std::string &root)
{
    std::lock_guard<std::mutex> lock(win32standin::g_mutex);
    win32standin::g_root = root;
}

std::string SystemRoot()
{
    {
        std::lock_guard<std::mutex> lock(win32standin::g_mutex);
        if (!win32standin::g_root.empty()) return win32standin::g_root;
    }
    // Runs after the lock is released, and the result is not stored: each call resolves again
    // until SetSystemRoot supplies a root.
    return tarn::ResolveSystemRoot("");
}

std::string RegistryFilePath() { return SystemRoot() + "/system32/config/registry.reg"; }

std::string HostPath(const std::string &win32_path)
{
    std::string root = SystemRoot();
    std::string rest = win32_path;
    std::string prefix;
    // A leading root is already a host path and keeps its characters; only the rest is converted.
    // With root "/srv/r", "/srv/r\system32\config" becomes "/srv/r/system32/config".
    if (rest.compare(0, root.size(), root) == 0) {
        prefix = root;
        rest = rest.substr(root.size());
    }
    for (char &c : rest) {
        if (c == '\\') c = '/';
    }
    return prefix + rest;
}

size_t OpenHandleCount()
{
    std::lock_guard<std::mutex> lock(win32standin::g_handle_mutex);
    return win32standin::g_handles.size();
}

void SetAdministrator(bool administrator) { win32standin::g_administrator = administrator; }

}  // namespace win32host
