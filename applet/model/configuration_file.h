// SPDX-License-Identifier: Apache-2.0
// configuration_file.h - tarnconfig.dat written from the port table, where
// the driver reads it at its next start.
#pragma once

#include <string>

#include "win32platform.h"
#include "port_table.h"

namespace qelzan {

inline constexpr const char *kConfigurationFileSuffix = "\\system32\\drivers\\tarnconfig.dat";
inline constexpr const char *kUnableToOpenConfigurationFile = "Unable to open the configuration file";

// The Windows directory (GetWindowsDirectoryA, 512 bytes) followed by
// "\system32\drivers\tarnconfig.dat"; empty when the directory is unknown.
std::string ConfigurationFilePath();

// Rewrites the whole file from the table, in table order, every line ended
// with CR LF.  The text goes to a file beside it that then replaces it, so the
// file holds either its previous or its new content.  On failure shows
// "Unable to open the configuration file" (caption "Error in configuring the
// specified port", stop icon) and returns -1; 1 when written.
int WriteConfigurationFile(const PortTable &table);

}  // namespace qelzan
