// SPDX-License-Identifier: Apache-2.0
// clock.cpp - GetTickCount and Sleep on the real or the virtual clock.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "win32standin_host.h"

namespace {

std::mutex g_mutex;
bool g_virtual = false;
DWORD g_virtual_now = 0;
std::vector<DWORD> g_sleeps;

}  // namespace

namespace win32host {

void UseVirtualClock(DWORD start_ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_virtual = true;
    g_virtual_now = start_ms;
    g_sleeps.clear();
}

void UseRealClock()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_virtual = false;
    g_sleeps.clear();
}

std::vector<DWORD> SleepCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sleeps;
}

}  // namespace win32host

extern "C" DWORD WINAPI GetTickCount(void)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_virtual) return g_virtual_now;
    }
    auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    // Wraps after 49.7 days, as the real count does.
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

extern "C" void WINAPI Sleep(DWORD dwMilliseconds)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sleeps.push_back(dwMilliseconds);
        if (g_virtual) {
            g_virtual_now += dwMilliseconds;
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
