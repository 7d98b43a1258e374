// SPDX-License-Identifier: Apache-2.0
// install.h - registering and starting the tarn driver service, and the
// decision of Install on their codes.
#pragma once

#include "win32platform.h"

namespace qelzan {

inline constexpr int kServiceCallFailed = 65;     // manager, creation or status query failed
inline constexpr int kServiceCreated = 1010;      // CreateDriverService
inline constexpr int kServiceDoesNotExist = 1212; // StartDriverService: no service "tarn"

inline constexpr const char *kServiceName = "tarn";
inline constexpr const char *kServiceDisplayName = "tarn";
inline constexpr const char *kDriverFilePath = "%SystemRoot%\\System32\\DRIVERS\\tarn.sys";
inline constexpr const char *kLoadOrderGroup = "TARN";

inline constexpr const char *kRebootText = "Please REBOOT for the changes to take effect";
inline constexpr const char *kRebootCaption = "Setup";

// 1010, or 65.
int CreateDriverService();
// 65, 1212, or the service's state after the wait.
int StartDriverService();
// One tenth of the wait hint, at least 1000 and at most 10000 ms.
DWORD StartPollInterval(DWORD wait_hint);

// 1 when the service runs or was started, 0 after the reboot message.
int InstallDriverService();

}  // namespace qelzan
