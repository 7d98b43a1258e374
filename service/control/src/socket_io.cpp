// SPDX-License-Identifier: Apache-2.0
// socket_io.cpp - whole reads and writes on a stream socket.
#include "socket_io.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace tarn::control {

// Loops over recv and send until the whole length has moved, since a stream socket may transfer
// fewer bytes per call. An interrupted call is retried, and a zero length is Done without touching
// the socket.
IoResult ReadExact(int fd, void *buffer, size_t length)
{
    auto *p = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::recv(fd, p + done, length - done, 0);
        if (n == 0) return IoResult::Closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoResult::Failed;
        }
        done += static_cast<size_t>(n);
    }
    return IoResult::Done;
}

IoResult WriteAll(int fd, const void *buffer, size_t length)
{
    const auto *p = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A peer that has gone is told apart from other errors, including a send time-out,
            // which come back as Failed.
            return errno == EPIPE || errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
        }
        done += static_cast<size_t>(n);
    }
    return IoResult::Done;
}

bool UnixAddress(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The comparison keeps room for the terminating zero: with the 108-byte sun_path of Linux, 107
    // characters fit and 108 do not.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace tarn::control
