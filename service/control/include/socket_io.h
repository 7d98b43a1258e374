// SPDX-License-Identifier: Apache-2.0
// socket_io.h - whole reads and writes on a stream socket, and the address
// of a Unix socket path.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace tarn::control {

enum class IoResult { Done, Closed, Failed };

// Reads exactly `length` bytes.  Closed: the peer closed the stream before
// the first byte (or, for a partial read, before the last); Failed: an error
// or a time-out set on the socket.
IoResult ReadExact(int fd, void *buffer, size_t length);
// Writes every byte; never raises SIGPIPE.
IoResult WriteAll(int fd, const void *buffer, size_t length);

// Fills `address` for `path`; false when the path does not fit sun_path.
bool UnixAddress(const std::string &path, sockaddr_un &address);

}  // namespace tarn::control
