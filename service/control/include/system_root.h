// SPDX-License-Identifier: Apache-2.0
// system_root.h - the directory that plays %SystemRoot% for every program
// of the project, and the files the service keeps in it.
#pragma once

#include <string>

namespace tarn {

inline constexpr const char *kRootEnvironmentVariable = "TARN_ROOT";
inline constexpr const char *kDefaultRoot = "/var/lib/tarn";

// `--root DIR` when given (non-empty), else $TARN_ROOT when set and not
// empty, else /var/lib/tarn.
std::string ResolveSystemRoot(const std::string &from_command_line);

// ROOT/tarn.sock: the control device "\\.\tarn".
std::string ControlSocketPath(const std::string &root);
// ROOT/tarnd.pid: the running service's process id.
std::string PidFilePath(const std::string &root);
// ROOT/system32/drivers/tarnconfig.dat: the file the driver reads.
std::string ConfigFilePath(const std::string &root);

}  // namespace tarn
