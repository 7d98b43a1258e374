// SPDX-License-Identifier: Apache-2.0
// install.cpp - CreateDriverService, StartDriverService and Install.
#include "install.h"

namespace qelzan {

namespace {

constexpr DWORD kMinPollMs = 1000;
constexpr DWORD kMaxPollMs = 10000;

void ShowReboot() { MessageBoxA(nullptr, kRebootText, kRebootCaption, MB_ICONINFORMATION | MB_OK); }

}  // namespace

DWORD StartPollInterval(DWORD wait_hint)
{
    DWORD wait = wait_hint / 10;
    if (wait < kMinPollMs) return kMinPollMs;
    if (wait > kMaxPollMs) return kMaxPollMs;
    return wait;
}

int CreateDriverService()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return kServiceCallFailed;
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                                       kDriverFilePath, kLoadOrderGroup, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        return kServiceCallFailed;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return kServiceCreated;
}

int StartDriverService()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return kServiceCallFailed;
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        return kServiceDoesNotExist;
    }
    // A running service refuses the start; the status below tells the truth.
    StartServiceA(service, 0, nullptr);
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status)) {
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return kServiceCallFailed;
    }
    DWORD start_tick = GetTickCount();
    DWORD old_check_point = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        Sleep(StartPollInterval(status.dwWaitHint));
        if (!QueryServiceStatus(service, &status)) break;
        if (status.dwCheckPoint > old_check_point) {
            start_tick = GetTickCount();
            old_check_point = status.dwCheckPoint;
        } else if (GetTickCount() - start_tick > status.dwWaitHint) {
            break;
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return static_cast<int>(status.dwCurrentState);
}

int InstallDriverService()
{
    int started = StartDriverService();
    if (started == SERVICE_RUNNING) return 1;
    if (started == kServiceCallFailed) {
        ShowReboot();
        return 0;
    }
    if (CreateDriverService() == kServiceCreated) {
        if (StartDriverService() != kServiceCallFailed) return 1;
        ShowReboot();
        return 0;
    }
    ShowReboot();
    return 0;
}

}  // namespace qelzan

TARN_APPLET_EXPORT int WINAPI Install(void) { return qelzan::InstallDriverService(); }
