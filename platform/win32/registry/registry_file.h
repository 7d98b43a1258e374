// SPDX-License-Identifier: Apache-2.0
// registry_file.h - HKEY_LOCAL_MACHINE kept in a registry text file.
//
// Readers load the whole file.  A change takes the file's lock (a lock file
// beside it), loads, changes, writes the text to a temporary file and renames
// that over the old one, so no reader and no crash ever sees half a
// registry.  A missing file is an empty registry.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "registry_text.h"
#include "registry_tree.h"

namespace tarn::registry {

enum class FileStatus {
    Ok,
    Malformed,     // the text was refused; the error names the line
    AccessDenied,  // the file (or, for a new one, its directory) is not writable
    Failed,        // any other error reading or writing
};

struct FileResult {
    FileStatus status = FileStatus::Ok;
    std::string error;  // one line for a person, naming the file
    bool ok() const { return status == FileStatus::Ok; }
};

FileResult LoadRegistryFile(const std::string &path, Key &hklm);

// The file's bytes (none for a missing file), and the registry they hold.
FileResult ReadRegistryBytes(const std::string &path, std::vector<uint8_t> &bytes);
FileResult ParseRegistryBytes(const std::string &path, const std::vector<uint8_t> &bytes, Key &hklm);

// Applies `change` to the registry under the lock and writes the result.
// `change` returns false to write nothing.  Creates the file's directory.
FileResult UpdateRegistryFile(const std::string &path, const std::function<bool(Key &)> &change);

// Whether the process may write the file (or create it).
bool RegistryFileWritable(const std::string &path);

}  // namespace tarn::registry
