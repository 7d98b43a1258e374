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

namespace tarn::registry {

namespace {

std::string Describe(const std::string &what, const std::string &path, int error_number)
{
    return what + " " + path + ": " + std::strerror(error_number);
}

std::string DirectoryOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FileStatus StatusOf(int error_number)
{
    return (error_number == EACCES || error_number == EPERM || error_number == EROFS) ? FileStatus::AccessDenied
                                                                                       : FileStatus::Failed;
}

bool WriteAll(int fd, const std::string &text)
{
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

FileResult LoadRegistryFile(const std::string &path, Key &hklm)
{
    hklm = Key();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return {StatusOf(errno), Describe("cannot read", path, errno)};
    }
    std::vector<uint8_t> bytes;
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
    ParseError error;
    if (!ParseRegistryText(bytes.data(), bytes.size(), hklm, error)) {
        return {FileStatus::Malformed, path + ":" + std::to_string(error.line) + ": " + error.reason};
    }
    return {};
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

    std::string text = FormatRegistryText(hklm);
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return unlock({StatusOf(errno), Describe("cannot create a temporary file for", path, errno)});
    auto discard = [&](const char *what) {
        int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return unlock({StatusOf(saved), Describe(what, temp, saved)});
    };
    if (::fchmod(fd, 0644) != 0) return discard("cannot set the mode of");
    if (!WriteAll(fd, text)) return discard("cannot write");
    if (::fsync(fd) != 0) return discard("cannot flush");
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        return unlock({StatusOf(saved), Describe("cannot close", temp, saved)});
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        return unlock({StatusOf(saved), Describe("cannot replace", path, saved)});
    }
    int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return unlock({});
}

}  // namespace tarn::registry
