// SPDX-License-Identifier: Apache-2.0
// registry_file.cpp - loading and atomically replacing the registry file.
#include "registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "replace_file.h"

namespace tarn::registry {

namespace {

using files::Describe;
using files::DirectoryOf;

FileStatus StatusOf(int error_number)
{
    return (error_number == EACCES || error_number == EPERM || error_number == EROFS) ? FileStatus::AccessDenied
                                                                                       : FileStatus::Failed;
}

}  // namespace

FileResult ReadRegistryBytes(const std::string &path, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return {StatusOf(errno), Describe("cannot read", path, errno)};
    }
    uint8_t buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            return {StatusOf(saved), Describe("cannot read", path, saved)};
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return {};
}

FileResult ParseRegistryBytes(const std::string &path, const std::vector<uint8_t> &bytes, Key &hklm)
{
    hklm = Key();
    // A missing file is an empty registry; an empty file is not a registry file.
    if (bytes.empty() && ::access(path.c_str(), F_OK) != 0) return {};
    ParseError error;
    if (!ParseRegistryText(bytes.data(), bytes.size(), hklm, error)) {
        return {FileStatus::Malformed, path + ":" + std::to_string(error.line) + ": " + error.reason};
    }
    return {};
}

FileResult LoadRegistryFile(const std::string &path, Key &hklm)
{
    hklm = Key();
    std::vector<uint8_t> bytes;
    FileResult read = ReadRegistryBytes(path, bytes);
    if (!read.ok()) return read;
    return ParseRegistryBytes(path, bytes, hklm);
}

bool RegistryFileWritable(const std::string &path)
{
    if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0;
    // A new file: the nearest existing directory above it decides.
    std::string dir = DirectoryOf(path);
    while (::access(dir.c_str(), F_OK) != 0 && dir != "/" && dir != ".") dir = DirectoryOf(dir);
    return ::access(dir.c_str(), W_OK) == 0;
}

FileResult UpdateRegistryFile(const std::string &path, const std::function<bool(Key &)> &change)
{
    std::error_code ignored;
    std::filesystem::create_directories(DirectoryOf(path), ignored);
    const std::string lock_path = path + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return {StatusOf(errno), Describe("cannot lock", path, errno)};
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int saved = errno;
            ::close(lock);
            return {StatusOf(saved), Describe("cannot lock", path, saved)};
        }
    }
    auto unlock = [&](FileResult result) {
        ::close(lock);  // also releases the lock
        return result;
    };

    if (!RegistryFileWritable(path)) return unlock({FileStatus::AccessDenied, Describe("cannot write", path, EACCES)});
    Key hklm;
    FileResult loaded = LoadRegistryFile(path, hklm);
    if (!loaded.ok()) return unlock(loaded);
    if (!change(hklm)) return unlock({});

    files::ReplaceResult replaced = files::ReplaceFile(path, FormatRegistryText(hklm));
    if (!replaced.ok()) return unlock({StatusOf(replaced.error_number), replaced.error});
    return unlock({});
}

}  // namespace tarn::registry
