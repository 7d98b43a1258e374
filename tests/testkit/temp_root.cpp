// SPDX-License-Identifier: Apache-2.0
// temp_root.cpp - mkdtemp, then the two system directories.
#include "temp_root.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace testkit {

namespace fs = std::filesystem;

std::string MakeTempRoot(const std::string &tag)
{
    std::string pattern = "/tmp/tarn-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    std::error_code error;
    fs::create_directories(fs::path(pattern) / "system32" / "drivers", error);
    if (!error) fs::create_directories(fs::path(pattern) / "system32" / "config", error);
    if (error) {
        RemoveTempRoot(pattern);
        return {};
    }
    return pattern;
}

void RemoveTempRoot(const std::string &root)
{
    if (root.empty()) return;
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
}

}  // namespace testkit
