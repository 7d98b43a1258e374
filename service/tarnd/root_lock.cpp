// SPDX-License-Identifier: Apache-2.0
// root_lock.cpp - an flock on ROOT/tarnd.lock.  The kernel drops it when
// the process ends in any way, so a killed service leaves no stale lock.
// The file itself is never removed: a service that unlinked it on exit
// would let the next one lock a new file while a third still waits on the
// old one.
#include "root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "system_root.h"

namespace tarnd {

std::string LockFilePath(const std::string &root)
{
    if (!root.empty() && root.back() == '/') return root + "tarnd.lock";
    return root + "/tarnd.lock";
}

RootLock::~RootLock()
{
    if (fd_ >= 0) ::close(fd_);
}

RootLock::Outcome RootLock::Take(const std::string &root, std::string &error)
{
    const std::string path = LockFilePath(root);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot serve " + root + ": cannot create " + path + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int lock_error = errno;
        ::close(fd);
        if (lock_error != EWOULDBLOCK) {
            error = "cannot lock " + path + ": " + std::strerror(lock_error);
            return Outcome::Failed;
        }
        error = "another tarnd is serving " + root;
        std::ifstream pid_file(tarn::PidFilePath(root));
        long pid = 0;
        if (pid_file >> pid && pid > 0) error += " (pid " + std::to_string(pid) + ")";
        return Outcome::HeldByAnother;
    }
    fd_ = fd;
    return Outcome::Taken;
}

}  // namespace tarnd
