// SPDX-License-Identifier: Apache-2.0
// system_root.cpp - where the system root is and what lives in it.
#include "system_root.h"

#include <cstdlib>

namespace tarn {

// Picks the root directory by precedence and builds the paths below it by joining strings, without
// touching the file system. An empty argument or variable counts as not given, so the result is
// never empty.
std::string ResolveSystemRoot(const std::string &from_command_line)
{
    if (!from_command_line.empty()) return from_command_line;
    const char *from_environment = std::getenv(kRootEnvironmentVariable);
    if (from_environment != nullptr && *from_environment != '\0') return from_environment;
    return kDefaultRoot;
}

namespace {

// Avoids a doubled slash: "/srv/t" and "/srv/t/" both give "/srv/t/tarn.sock".
std::string Join(const std::string &root, const char *name)
{
    if (!root.empty() && root.back() == '/') return root + name;
    return root + "/" + name;
}

}  // namespace

std::string ControlSocketPath(const std::string &root) { return Join(root, "tarn.sock"); }

std::string PidFilePath(const std::string &root) { return Join(root, "tarnd.pid"); }

std::string ConfigFilePath(const std::string &root) { return Join(root, "system32/drivers/tarnconfig.dat"); }

}  // namespace tarn
