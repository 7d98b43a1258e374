// SPDX-License-Identifier: Apache-2.0
// system_info.cpp - GetVersionExA from the registry, where Windows keeps the
// version, and GetWindowsDirectoryA as the system root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry_cache.h"
#include "registry_file.h"
#include "standin_state.h"
#include "win32standin_host.h"

using namespace win32standin;

namespace {

constexpr const char *kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr DWORD kDefaultMajor = 5;
constexpr DWORD kDefaultMinor = 0;

}  // namespace

extern "C" BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (lpVersionInformation == nullptr) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        return Fail(FALSE, ERROR_INSUFFICIENT_BUFFER);
    }
    // Must stay in scope while key and value pointers are in use, because they point into the tree
    // it shares ownership of.
    std::shared_ptr<const tarn::registry::Key> hklm;
    LONG status = CurrentRegistry(hklm);
    if (status != ERROR_SUCCESS) return Fail(FALSE, static_cast<DWORD>(status));
    DWORD major = kDefaultMajor;
    DWORD minor = kDefaultMinor;
    DWORD build = 0;
    std::string service_pack;
    if (const tarn::registry::Key *key = hklm->Find(kCurrentVersionKey)) {
        if (const auto *value = key->FindValue("CurrentVersion")) {
            std::string text = tarn::registry::ValueText(*value);
            unsigned a = 0, b = 0;
            // One matched number is enough: "5.1" gives 5 and 1, "6" gives 6 and 0, and text with
            // no leading number keeps the defaults.
            if (std::sscanf(text.c_str(), "%u.%u", &a, &b) >= 1) {
                major = a;
                minor = b;
            }
        }
        if (const auto *value = key->FindValue("CurrentBuildNumber")) {
            build = static_cast<DWORD>(std::strtoul(tarn::registry::ValueText(*value).c_str(), nullptr, 10));
        }
        if (const auto *value = key->FindValue("CSDVersion")) service_pack = tarn::registry::ValueText(*value);
    }
    lpVersionInformation->dwMajorVersion = major;
    lpVersionInformation->dwMinorVersion = minor;
    lpVersionInformation->dwBuildNumber = build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Zeroing first and copying at most size - 1 characters guarantees a terminator; a longer
    // service pack text is cut.
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    std::strncpy(lpVersionInformation->szCSDVersion, service_pack.c_str(),
                 sizeof lpVersionInformation->szCSDVersion - 1);
    return TRUE;
}

// With the 13-character root "/var/lib/tarn", a uSize of 13 returns 14 and copies nothing, while
// 14 copies all 14 bytes and returns 13. A result below uSize therefore means success.
extern "C" UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    std::string root = win32host::SystemRoot();
    // Too small: the size needed, terminating NUL included, and nothing copied.
    if (lpBuffer == nullptr || uSize <= root.size()) return static_cast<UINT>(root.size() + 1);
    std::memcpy(lpBuffer, root.c_str(), root.size() + 1);
    return static_cast<UINT>(root.size());
}
