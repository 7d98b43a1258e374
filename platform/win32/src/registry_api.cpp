// SPDX-License-Identifier: Apache-2.0
// registry_api.cpp - the registry calls over the registry file.  Every call
// reads the file as it is now; a key handle is the key's path.
#include <cstring>
#include <string>

#include "registry_cache.h"
#include "registry_file.h"
#include "standin_state.h"
#include "win32standin_host.h"

namespace win32standin {

namespace {

using tarn::registry::Key;

struct OpenKey : HandleObject {
    std::string path;  // below HKEY_LOCAL_MACHINE
    REGSAM access = 0;
};

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

bool IsLocalMachine(HKEY key) { return key == HKEY_LOCAL_MACHINE; }

// The path of an open key (HKEY_LOCAL_MACHINE: ""), false for a bad handle.
bool PathOf(HKEY key, std::string &path, REGSAM *access = nullptr)
{
    if (IsLocalMachine(key)) {
        path.clear();
        if (access) *access = KEY_ALL_ACCESS;
        return true;
    }
    auto open = FindHandle<OpenKey>(key);
    if (!open) return false;
    path = open->path;
    if (access) *access = open->access;
    return true;
}

std::string Join(const std::string &base, const char *sub)
{
    if (sub == nullptr || *sub == '\0') return base;
    if (base.empty()) return sub;
    return base + "\\" + sub;
}

// A change that failed: as a read, but a plain failure is one to write.
LONG WriteStatusOf(const tarn::registry::FileResult &result)
{
    LONG status = RegistryFileStatus(result);
    return status == ERROR_CANTREAD ? ERROR_CANTWRITE : status;
}

LONG Load(std::shared_ptr<const Key> &hklm) { return CurrentRegistry(hklm); }

bool MayWrite() { return IsAdministrator() && tarn::registry::RegistryFileWritable(win32host::RegistryFilePath()); }

bool ValidSubkey(const char *sub)
{
    if (sub == nullptr || *sub == '\0') return true;
    std::vector<std::string_view> parts;
    return tarn::registry::SplitPath(sub, parts);
}

}  // namespace

}  // namespace win32standin

using namespace win32standin;

extern "C" LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                     PHKEY phkResult)
{
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    (void)ulOptions;
    std::string base;
    if (!PathOf(hKey, base)) return ERROR_INVALID_HANDLE;
    if (!ValidSubkey(lpSubKey)) return ERROR_FILE_NOT_FOUND;
    std::shared_ptr<const Key> hklm;
    LONG status = Load(hklm);
    if (status != ERROR_SUCCESS) return status;
    std::string path = Join(base, lpSubKey);
    if (hklm->Find(path) == nullptr) return ERROR_FILE_NOT_FOUND;
    if ((samDesired & kWriteRights) != 0 && !MayWrite()) return ERROR_ACCESS_DENIED;
    auto open = std::make_shared<OpenKey>();
    open->path = path;
    open->access = samDesired;
    *phkResult = static_cast<HKEY>(AddHandle(open));
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                        LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    std::string path;
    REGSAM access = 0;
    if (!PathOf(hKey, path, &access)) return ERROR_INVALID_HANDLE;
    if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::shared_ptr<const Key> hklm;
    LONG status = Load(hklm);
    if (status != ERROR_SUCCESS) return status;
    const Key *key = hklm->Find(path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    const tarn::registry::Value *value = key->FindValue(lpValueName ? lpValueName : "");
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = value->type;
    DWORD size = static_cast<DWORD>(value->data.size());
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    if (lpData == nullptr) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                     LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                     PFILETIME lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    std::string path;
    REGSAM access = 0;
    if (!PathOf(hKey, path, &access)) return ERROR_INVALID_HANDLE;
    if ((access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    std::shared_ptr<const Key> hklm;
    LONG status = Load(hklm);
    if (status != ERROR_SUCCESS) return status;
    const Key *key = hklm->Find(path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    if (dwIndex >= key->subkeys().size()) return ERROR_NO_MORE_ITEMS;
    const std::string &name = key->subkeys()[dwIndex]->name();
    // The buffer size counts the terminating NUL; the returned length does not.
    if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                       DWORD dwOptions, REGSAM samDesired,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                       LPDWORD lpdwDisposition)
{
    (void)lpClass;
    (void)lpSecurityAttributes;
    if (phkResult == nullptr || Reserved != 0 || dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::string base;
    if (!PathOf(hKey, base)) return ERROR_INVALID_HANDLE;
    if (lpSubKey == nullptr || !ValidSubkey(lpSubKey)) return ERROR_INVALID_PARAMETER;
    if (!MayWrite()) return ERROR_ACCESS_DENIED;
    std::string path = Join(base, lpSubKey);
    bool created = false;
    auto result = tarn::registry::UpdateRegistryFile(win32host::RegistryFilePath(), [&](Key &hklm) {
        created = hklm.Find(path) == nullptr;
        if (created) hklm.Create(path);
        return created;
    });
    if (!result.ok()) {
        ReportRegistryProblem(result.error);
        return WriteStatusOf(result);
    }
    auto open = std::make_shared<OpenKey>();
    open->path = path;
    open->access = samDesired;
    *phkResult = static_cast<HKEY>(AddHandle(open));
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                      const BYTE *lpData, DWORD cbData)
{
    if (Reserved != 0 || (lpData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
    if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
    std::string path;
    REGSAM access = 0;
    if (!PathOf(hKey, path, &access)) return ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0 || !MayWrite()) return ERROR_ACCESS_DENIED;
    tarn::registry::Value value;
    value.name = lpValueName ? lpValueName : "";
    value.type = dwType;
    if (cbData > 0) value.data.assign(lpData, lpData + cbData);
    // A string stored without its NUL reads back with one, as Windows adds it.
    if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ) && (value.data.empty() || value.data.back() != 0))
        value.data.push_back(0);
    bool found = true;
    auto result = tarn::registry::UpdateRegistryFile(win32host::RegistryFilePath(), [&](Key &hklm) {
        Key *key = hklm.Find(path);
        if (key == nullptr) {
            found = false;
            return false;
        }
        key->SetValue(value);
        return true;
    });
    if (!result.ok()) {
        ReportRegistryProblem(result.error);
        return WriteStatusOf(result);
    }
    return found ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

extern "C" LONG WINAPI RegCloseKey(HKEY hKey)
{
    if (IsLocalMachine(hKey)) return ERROR_SUCCESS;
    auto object = FindHandle<OpenKey>(hKey);
    if (!object) return ERROR_INVALID_HANDLE;
    RemoveHandle(hKey);
    return ERROR_SUCCESS;
}
