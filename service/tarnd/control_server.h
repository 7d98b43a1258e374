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
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tarnd {

class ControlServer {
public:
    ControlServer() = default;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();  // Stop()

    // Binds and listens on `socket_path` (an existing socket file there is
    // replaced: the caller has made sure no service is serving it) and
    // starts serving.  False with `error` set on failure.
    bool Start(const std::string &socket_path, std::string &error);

    // Stops accepting, ends the open session (its device handle is closed)
    // and removes the socket file.  When it returns no request is running.
    void Stop();

    // The user whose processes may connect besides root (the service's).
    uid_t service_uid() const { return service_uid_; }

private:
    void AcceptLoop();
    void Admit(int fd);
    void Serve(int fd, long long handle);
    void JoinFinishedSession();

    std::string socket_path_;
    uid_t service_uid_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};  // written by Stop to wake the accept loop
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    std::mutex session_mutex_;
    std::thread session_;
    int session_fd_ = -1;          // the open session's connection, -1 if none
};

}  // namespace tarnd
