// SPDX-License-Identifier: Apache-2.0
// host_paths.h - "\SystemRoot\..." names onto the host file system.
#pragma once

#include <string>

#include "ntstandin.h"

namespace ntsim::detail {

struct HostPathResult {
    NTSTATUS status = STATUS_SUCCESS;  // name invalid, path or name not found
    std::string path;                  // the host path, components matched case-insensitively
};

// Maps an NT object name; status tells why a name does not lead to an
// existing file or directory (the path is still filled in where it can be).
HostPathResult MapNtPath(const std::u16string &nt_path);

}  // namespace ntsim::detail
