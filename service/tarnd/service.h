// SPDX-License-Identifier: Apache-2.0
// service.h - one run of the service: boot, load, serve, and on SIGTERM or
// SIGINT unregister, unload and check what is left.
#pragma once

#include "service_options.h"

namespace tarnd {

#if TARND_HAVE_LINUX_BACKEND
inline constexpr bool kHaveLinuxBackend = true;
#else
inline constexpr bool kHaveLinuxBackend = false;
#endif

// Exit codes.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFailed = 1;        // could not start, or the driver failed to load
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitLeak = 3;          // the unload check found driver resources left

int RunService(const ServiceOptions &options);

}  // namespace tarnd
