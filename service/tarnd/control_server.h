// SPDX-License-Identifier: Apache-2.0
// control_server.h - serves the control device "\\.\tarn" on a Unix stream
// socket: each connection is one user-mode handle on the device.
//
// The socket is created with mode 0600, so only the service's user (and
// root) can connect; the peer's credentials are checked as well (uid 0 or
// the service's uid).  A connection's first request opens the device
// (IRP_MJ_CREATE through the stand-in's I/O manager), the next ones are
// control requests, IRP_MJ_CLOSE or the connection's end closes it.  The
// device is exclusive, so while one client holds it a second one's create
// is refused by the device itself, and that connection is ended.  Requests
// are checked (CheckRequest) before any byte reaches the driver.
//
// Every connection has a thread of its own, so a client that connects and
// sends nothing holds up nobody: it has kHandshakeTimeoutMs for its first
// request, and at most kMaxConnections connections are kept at once (one
// of them can hold the device); the ones beyond are closed unanswered.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnd {

class ControlServer {
public:
    static constexpr int kHandshakeTimeoutMs = 2000;
    static constexpr size_t kMaxConnections = 16;

    ControlServer() = default;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();  // Stop()

    // Binds and listens on `socket_path` (an existing socket file there is
    // replaced: the caller holds the root's lock, so it is a dead
    // service's).  Connections wait in the backlog until Serve().  False
    // with `error` set on failure.
    bool Listen(const std::string &socket_path, std::string &error);
    // Starts taking connections.
    void Serve();

    // Stops accepting, ends every connection (an open device handle is
    // closed) and removes the socket file it made.  When it returns no
    // request is running.
    void Stop();

    // The user whose processes may connect besides root (the service's).
    uid_t service_uid() const { return service_uid_; }

private:
    struct Connection {
        int fd = -1;               // -1 once the connection's thread has closed it
        std::atomic<bool> done{false};
        std::thread thread;
    };

    void AcceptLoop();
    void RunConnection(Connection &connection);
    // The handshake; returns the device handle, or 0 when the connection
    // is to end.
    long long Admit(int fd);
    void Session(int fd, long long &handle);
    void ReapFinished();

    std::string socket_path_;
    uid_t service_uid_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};  // written by Stop to wake the accept loop
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    std::mutex connections_mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace tarnd
