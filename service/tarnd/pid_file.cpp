// SPDX-License-Identifier: Apache-2.0
// pid_file.cpp - the service's process id under the root.
#include "pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnd {

PidFile::~PidFile()
{
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool PidFile::Write(const std::string &path, std::string &error)
{
    // Written beside and renamed, so a reader never sees half a number.
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    path_ = path;
    return true;
}

}  // namespace tarnd
