// SPDX-License-Identifier: Apache-2.0
// modules.cpp - GetModuleHandleA over the loaded shared objects, and the
// resources a module exports as its table (LoadStringA, LoadIconA).
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "standin_state.h"
#include "win32standin_host.h"

using namespace win32standin;

namespace {

std::string BaseName(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const win32host::ResourceTable *TableOf(HINSTANCE instance)
{
    if (instance == nullptr) return nullptr;
    return static_cast<const win32host::ResourceTable *>(
        ::dlsym(reinterpret_cast<void *>(instance), win32host::kResourceTableSymbol));
}

}  // namespace

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
    struct Search {
        std::string wanted;
        std::string found;
    } search{BaseName(lpModuleName), {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
            // Module names match without regard to case, as on Windows.
            if (::strcasecmp(BaseName(info->dlpi_name).c_str(), s->wanted.c_str()) != 0) return 0;
            s->found = info->dlpi_name;
            return 1;
        },
        &search);
    if (search.found.empty()) return Fail<HMODULE>(nullptr, ERROR_MOD_NOT_FOUND);
    // A handle of a module already loaded; like GetModuleHandle it adds no
    // reference that lasts.
    void *handle = ::dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return Fail<HMODULE>(nullptr, ERROR_MOD_NOT_FOUND);
    ::dlclose(handle);
    return reinterpret_cast<HMODULE>(handle);
}

extern "C" int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax <= 0) return Fail(0, ERROR_INVALID_PARAMETER);
    lpBuffer[0] = '\0';
    const win32host::ResourceTable *table = TableOf(hInstance);
    if (table == nullptr) return Fail(0, ERROR_RESOURCE_TYPE_NOT_FOUND);
    for (unsigned i = 0; i < table->string_count; ++i) {
        if (table->strings[i].id != uID) continue;
        // Cut to the buffer, always terminated.
        size_t length = std::min(std::strlen(table->strings[i].text), static_cast<size_t>(cchBufferMax - 1));
        std::memcpy(lpBuffer, table->strings[i].text, length);
        lpBuffer[length] = '\0';
        return static_cast<int>(length);
    }
    return Fail(0, ERROR_RESOURCE_NAME_NOT_FOUND);
}

extern "C" HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName)
{
    const win32host::ResourceTable *table = TableOf(hInstance);
    if (table == nullptr) return Fail<HICON>(nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND);
    if (!IS_INTRESOURCE(lpIconName)) return Fail<HICON>(nullptr, ERROR_RESOURCE_NAME_NOT_FOUND);
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpIconName));
    for (unsigned i = 0; i < table->icon_count; ++i) {
        // The icon's entry in the module's table is its handle.
        if (table->icons[i].id == id) return reinterpret_cast<HICON>(const_cast<win32host::ResourceIcon *>(&table->icons[i]));
    }
    return Fail<HICON>(nullptr, ERROR_RESOURCE_NAME_NOT_FOUND);
}

namespace win32host {

const ResourceIcon *IconOf(HICON icon)
{
    // Only handles LoadIconA made: an entry of a loaded module's table.
    if (icon == nullptr) return nullptr;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void *>(icon), &info) == 0 || info.dli_fbase == nullptr) return nullptr;
    return reinterpret_cast<const ResourceIcon *>(icon);
}

}  // namespace win32host
