// SPDX-License-Identifier: Apache-2.0
// root_lock.h - ROOT/tarnd.lock, held for the service's whole life.  Of two
// tarnd started at once on one root exactly one takes it; only the holder
// creates or removes the root's socket and pid file, so the other one
// leaves them alone.
#pragma once

#include <string>

namespace tarnd {

class RootLock {
public:
    enum class Outcome { Taken, HeldByAnother, Failed };

    RootLock() = default;
    ~RootLock();  // releases it; the file stays (see root_lock.cpp)
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

    // Creates ROOT/tarnd.lock if need be and locks it without waiting.
    // Anything but Taken comes with a one-line `error`.
    Outcome Take(const std::string &root, std::string &error);

private:
    int fd_ = -1;
};

// ROOT/tarnd.lock.
std::string LockFilePath(const std::string &root);

}  // namespace tarnd
