// SPDX-License-Identifier: Apache-2.0
// services.cpp - the service control manager over the registry, where
// Windows keeps services (SYSTEM\CurrentControlSet\Services\<name>); the
// installed ServiceHost runs them.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "registry_cache.h"
#include "registry_file.h"
#include "standin_state.h"
#include "win32standin_host.h"

using namespace win32standin;

namespace {

using tarn::registry::Key;

constexpr const char *kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct ManagerHandle : HandleObject {
    DWORD access = 0;
};

struct ServiceHandle : HandleObject {
    std::string name;
    DWORD access = 0;
};

constexpr DWORD kManagerReadRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kServiceReadRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | READ_CONTROL;

std::mutex g_host_mutex;
std::shared_ptr<win32host::ServiceHost> g_host;

std::shared_ptr<win32host::ServiceHost> Host();

bool ValidServiceName(const char *name)
{
    if (name == nullptr || *name == '\0' || std::strlen(name) > 256) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

bool MayWrite() { return IsAdministrator() && tarn::registry::RegistryFileWritable(win32host::RegistryFilePath()); }

// The service's key in a loaded registry, or null.
Key *ServiceKey(Key &hklm, const std::string &name)
{
    Key *services = hklm.Find(kServicesKey);
    return services ? services->FindSubkey(name) : nullptr;
}

bool LoadRegistry(std::shared_ptr<const Key> &hklm) { return CurrentRegistry(hklm) == ERROR_SUCCESS; }

const Key *ServiceKey(const Key &hklm, const std::string &name)
{
    const Key *services = hklm.Find(kServicesKey);
    return services ? services->FindSubkey(name) : nullptr;
}

DWORD DwordOf(const Key &key, const char *name, DWORD otherwise)
{
    const tarn::registry::Value *value = key.FindValue(name);
    if (value == nullptr || value->type != tarn::registry::kTypeDword || value->data.size() != 4) return otherwise;
    DWORD number = 0;
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

}  // namespace

std::shared_ptr<win32host::ServiceHost> DefaultServiceHost();  // driver_host.cpp

namespace {

std::shared_ptr<win32host::ServiceHost> Host()
{
    std::lock_guard<std::mutex> lock(g_host_mutex);
    if (!g_host) g_host = DefaultServiceHost();
    return g_host;
}

}  // namespace

namespace win32host {

std::shared_ptr<ServiceHost> SetServiceHost(std::shared_ptr<ServiceHost> host)
{
    std::lock_guard<std::mutex> lock(g_host_mutex);
    std::shared_ptr<ServiceHost> previous = std::move(g_host);
    g_host = std::move(host);
    return previous;
}

}  // namespace win32host

extern "C" SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    // The local machine only.
    if (lpMachineName != nullptr && *lpMachineName != '\0') return Fail<SC_HANDLE>(nullptr, 1722);  // RPC_S_SERVER_UNAVAILABLE
    if (lpDatabaseName != nullptr && std::strcmp(lpDatabaseName, SERVICES_ACTIVE_DATABASEA) != 0)
        return Fail<SC_HANDLE>(nullptr, 1065);  // ERROR_DATABASE_DOES_NOT_EXIST
    if ((dwDesiredAccess & ~kManagerReadRights) != 0 && !MayWrite()) return Fail<SC_HANDLE>(nullptr, ERROR_ACCESS_DENIED);
    std::shared_ptr<const Key> hklm;
    if (!LoadRegistry(hklm)) return Fail<SC_HANDLE>(nullptr, ERROR_BADDB);
    auto manager = std::make_shared<ManagerHandle>();
    manager->access = dwDesiredAccess;
    return static_cast<SC_HANDLE>(AddHandle(manager));
}

extern "C" SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                           DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                           LPCSTR lpPassword)
{
    auto manager = FindHandle<ManagerHandle>(hSCManager);
    if (!manager) return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_HANDLE);
    if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) return Fail<SC_HANDLE>(nullptr, ERROR_ACCESS_DENIED);
    if (!ValidServiceName(lpServiceName)) return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_NAME);
    if (lpBinaryPathName == nullptr || *lpBinaryPathName == '\0') return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    bool driver = dwServiceType == SERVICE_KERNEL_DRIVER || dwServiceType == SERVICE_FILE_SYSTEM_DRIVER;
    if (!driver && dwServiceType != SERVICE_WIN32_OWN_PROCESS) return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    if (dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL)
        return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    // Boot and system start are for drivers only.
    if (!driver && dwStartType < SERVICE_AUTO_START) return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    // Tags, dependencies and accounts are not kept by this manager.
    if (lpdwTagId != nullptr || (lpDependencies != nullptr && *lpDependencies != '\0') ||
        (lpServiceStartName != nullptr && *lpServiceStartName != '\0') || (lpPassword != nullptr && *lpPassword != '\0'))
        return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    if (!MayWrite()) return Fail<SC_HANDLE>(nullptr, ERROR_ACCESS_DENIED);

    const std::string name = lpServiceName;
    bool exists = false;
    auto result = tarn::registry::UpdateRegistryFile(win32host::RegistryFilePath(), [&](Key &hklm) {
        if (ServiceKey(hklm, name) != nullptr) {
            exists = true;
            return false;
        }
        Key &key = hklm.Create(kServicesKey).CreateSubkey(name);
        key.SetValue(tarn::registry::DwordValue("Type", dwServiceType));
        key.SetValue(tarn::registry::DwordValue("Start", dwStartType));
        key.SetValue(tarn::registry::DwordValue("ErrorControl", dwErrorControl));
        key.SetValue(tarn::registry::StringValue("ImagePath", lpBinaryPathName, tarn::registry::kTypeExpandString));
        if (lpLoadOrderGroup != nullptr && *lpLoadOrderGroup != '\0')
            key.SetValue(tarn::registry::StringValue("Group", lpLoadOrderGroup));
        key.SetValue(tarn::registry::StringValue("DisplayName", lpDisplayName ? lpDisplayName : lpServiceName));
        return true;
    });
    if (!result.ok()) {
        ReportRegistryProblem(result.error);
        return Fail<SC_HANDLE>(nullptr, result.status == tarn::registry::FileStatus::AccessDenied ? ERROR_ACCESS_DENIED
                                                                                                 : ERROR_CANTWRITE);
    }
    if (exists) return Fail<SC_HANDLE>(nullptr, ERROR_SERVICE_EXISTS);
    auto service = std::make_shared<ServiceHandle>();
    service->name = name;
    service->access = dwDesiredAccess;
    return static_cast<SC_HANDLE>(AddHandle(service));
}

extern "C" SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    auto manager = FindHandle<ManagerHandle>(hSCManager);
    if (!manager) return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_HANDLE);
    if (!ValidServiceName(lpServiceName)) return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_NAME);
    std::shared_ptr<const Key> hklm;
    if (!LoadRegistry(hklm)) return Fail<SC_HANDLE>(nullptr, ERROR_BADDB);
    const Key *key = ServiceKey(*hklm, lpServiceName);
    if (key == nullptr) return Fail<SC_HANDLE>(nullptr, ERROR_SERVICE_DOES_NOT_EXIST);
    if ((dwDesiredAccess & ~kServiceReadRights) != 0 && !IsAdministrator())
        return Fail<SC_HANDLE>(nullptr, ERROR_ACCESS_DENIED);
    auto service = std::make_shared<ServiceHandle>();
    service->name = key->name();
    service->access = dwDesiredAccess;
    return static_cast<SC_HANDLE>(AddHandle(service));
}

extern "C" BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR *lpServiceArgVectors)
{
    (void)lpServiceArgVectors;
    auto service = FindHandle<ServiceHandle>(hService);
    if (!service) return Fail(FALSE, ERROR_INVALID_HANDLE);
    if ((service->access & SERVICE_START) == 0) return Fail(FALSE, ERROR_ACCESS_DENIED);
    if (dwNumServiceArgs != 0) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    std::shared_ptr<const Key> hklm;
    if (!LoadRegistry(hklm)) return Fail(FALSE, ERROR_BADDB);
    const Key *key = ServiceKey(*hklm, service->name);
    if (key == nullptr) return Fail(FALSE, ERROR_SERVICE_DOES_NOT_EXIST);  // deleted meanwhile
    if (DwordOf(*key, "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) return Fail(FALSE, ERROR_SERVICE_DISABLED);
    auto host = Host();
    const tarn::registry::Value *image = key->FindValue("ImagePath");
    std::string image_path = image ? tarn::registry::ValueText(*image) : std::string();
    DWORD error = ERROR_SUCCESS;
    if (!host->Start(service->name, image_path, error)) return Fail(FALSE, error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    return TRUE;
}

extern "C" BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    auto service = FindHandle<ServiceHandle>(hService);
    if (!service) return Fail(FALSE, ERROR_INVALID_HANDLE);
    if ((service->access & SERVICE_QUERY_STATUS) == 0) return Fail(FALSE, ERROR_ACCESS_DENIED);
    if (lpServiceStatus == nullptr) return Fail(FALSE, ERROR_INVALID_PARAMETER);
    std::shared_ptr<const Key> hklm;
    if (!LoadRegistry(hklm)) return Fail(FALSE, ERROR_BADDB);
    const Key *key = ServiceKey(*hklm, service->name);
    if (key == nullptr) return Fail(FALSE, ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS status{};
    status.dwServiceType = DwordOf(*key, "Type", SERVICE_KERNEL_DRIVER);
    status.dwCurrentState = SERVICE_STOPPED;
    Host()->Query(service->name, status);
    *lpServiceStatus = status;
    return TRUE;
}

extern "C" BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    auto object = FindHandleObject(hSCObject);
    if (!std::dynamic_pointer_cast<ManagerHandle>(object) && !std::dynamic_pointer_cast<ServiceHandle>(object))
        return Fail(FALSE, ERROR_INVALID_HANDLE);
    RemoveHandle(hSCObject);
    return TRUE;
}
