// SPDX-License-Identifier: Apache-2.0
// replace_file.cpp - a temporary file, flushed, renamed over the old one.
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::files {

namespace {

// Loops because write may accept only part of the text: if 4 of 10 bytes go out, data moves on by
// 4 and left becomes 6. On false, errno still holds the cause for the caller.
bool WriteAll(int fd, const std::string &text)
{
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            // Interrupted before any byte was taken, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string DirectoryOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/name" the substr below would yield an empty string, not the root.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string Describe(const std::string &what, const std::string &path, int error_number)
{
    return what + " " + path + ": " + std::strerror(error_number);
}

ReplaceResult ReplaceFile(const std::string &path, const std::string &text)
{
    // Beside the target, since rename cannot cross file systems; mkstemp overwrites the six X's in
    // place.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return {errno, Describe("cannot create a temporary file for", path, errno)};

    auto fail = [&](const char *what, const std::string &named, int error_number) {
        ::unlink(temp.c_str());
        return ReplaceResult{error_number, Describe(what, named, error_number)};
    };
    auto discard = [&](const char *what) {
        // Saved first, as close and unlink may change errno.
        int saved = errno;
        ::close(fd);
        return fail(what, temp, saved);
    };
    // mkstemp creates the file private to its owner; the file is not secret.
    if (::fchmod(fd, 0644) != 0) return discard("cannot set the mode of");
    if (!WriteAll(fd, text)) return discard("cannot write");
    // Must precede the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(fd) != 0) return discard("cannot flush");
    // Uses fail, not discard, so that the descriptor isn't closed twice.
    if (::close(fd) != 0) return fail("cannot close", temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace", path, errno);

    // Make the rename itself durable; the new file is in place either way.
    int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace tarn::files
