// SPDX-License-Identifier: Apache-2.0
// configfile_write.cpp - writes tarnconfig.dat on this machine, replacing the
// old file only once the new one is complete.
#include "configfile_format.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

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

bool WriteConfigFile(const std::string &path, const std::vector<PORT_CONFIG> &records,
                     std::string *error)
{
    auto fail = [error](std::string message) {
        if (error) *error = std::move(message);
        return false;
    };

    std::string text = FormatConfigFile(records);
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(Describe("cannot create a temporary file for", path, errno));

    auto discard = [&](const std::string &what) {
        int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(Describe(what, temp, saved));
    };
    // mkstemp creates the file private to its owner; the file is not secret.
    if (::fchmod(fd, 0644) != 0) return discard("cannot set the mode of");
    if (!WriteAll(fd, text)) return discard("cannot write");
    if (::fsync(fd) != 0) return discard("cannot flush");
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        return fail(Describe("cannot close", temp, saved));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        return fail(Describe("cannot replace", path, saved));
    }

    // Make the rename itself durable; the new file is in place either way.
    int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace tarn
