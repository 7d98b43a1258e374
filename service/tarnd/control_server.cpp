// SPDX-License-Identifier: Apache-2.0
// control_server.cpp - the control device over a Unix stream socket.
#include "control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "control_protocol.h"
#include "ntstandin_host.h"
#include "socket_io.h"

namespace tarnd {

namespace ctl = tarn::control;

namespace {

const char kDosName[] = "\\\\.\\tarn";

void SetTimeouts(int fd, int timeout_ms)
{
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAnswer(int fd, const ctl::Answer &answer)
{
    std::vector<uint8_t> bytes = ctl::EncodeAnswer(answer);
    return ctl::WriteAll(fd, bytes.data(), bytes.size()) == ctl::IoResult::Done;
}

bool SendStatus(int fd, uint32_t status)
{
    ctl::Answer answer;
    answer.status = status;
    return SendAnswer(fd, answer);
}

bool ReadHeader(int fd, ctl::RequestHeader &header)
{
    uint8_t bytes[ctl::kRequestHeaderSize];
    if (ctl::ReadExact(fd, bytes, sizeof bytes) != ctl::IoResult::Done) return false;
    header = ctl::DecodeRequestHeader(bytes);
    return true;
}

bool ReadInput(int fd, uint32_t length, std::vector<uint8_t> &input)
{
    input.assign(length, 0);
    return length == 0 || ctl::ReadExact(fd, input.data(), length) == ctl::IoResult::Done;
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Listen(const std::string &socket_path, std::string &error)
{
    sockaddr_un address;
    if (!ctl::UnixAddress(socket_path, address)) {
        error = "the control socket path is too long for a Unix socket: " + socket_path;
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(socket_path.c_str());
    // Created 0600 from the start: no moment in which another user could
    // connect.  Only this thread creates files while tarnd starts up.
    mode_t previous = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int bind_error = errno;
    ::umask(previous);
    if (bound != 0) {
        error = "cannot bind " + socket_path + ": " + std::strerror(bind_error);
        ::close(fd);
        return false;
    }
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        error = "cannot listen on " + socket_path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(socket_path.c_str());
        return false;
    }
    socket_path_ = socket_path;
    service_uid_ = ::geteuid();
    listen_fd_ = fd;
    stopping_ = false;
    return true;
}

void ControlServer::Serve()
{
    if (listen_fd_ < 0 || acceptor_.joinable()) return;
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ControlServer::Stop()
{
    if (listen_fd_ < 0) return;
    stopping_ = true;
    char wake = 1;
    (void)!::write(wake_pipe_[1], &wake, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> guard(connections_mutex_);
        // Every read returns: a handshake ends, a session closes its handle.
        for (const std::unique_ptr<Connection> &connection : connections_) {
            if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
        }
        ending.swap(connections_);
    }
    for (const std::unique_ptr<Connection> &connection : ending) {
        if (connection->thread.joinable()) connection->thread.join();
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    wake_pipe_[0] = wake_pipe_[1] = -1;
    ::unlink(socket_path_.c_str());
}

void ControlServer::AcceptLoop()
{
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0 || stopping_) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReapFinished();
        std::lock_guard<std::mutex> guard(connections_mutex_);
        if (connections_.size() >= kMaxConnections) {
            // Unanswered: every slot is taken by a connection that is
            // still to say what it wants, or holds the device.
            ::close(fd);
            continue;
        }
        connections_.push_back(std::make_unique<Connection>());
        Connection &connection = *connections_.back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection] { RunConnection(connection); });
    }
}

void ControlServer::ReapFinished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> guard(connections_mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (const std::unique_ptr<Connection> &connection : finished) connection->thread.join();
}

void ControlServer::RunConnection(Connection &connection)
{
    const int fd = connection.fd;
    long long handle = Admit(fd);
    if (handle > 0) Session(fd, handle);
    // The connection's end closes the handle, before anything else: the
    // next client may open the device as soon as this one is gone.
    if (handle > 0) ntsim::CloseDevice(handle);
    // Done with the close, in one step: a client that has seen the end and
    // connects again finds this slot free.
    std::lock_guard<std::mutex> guard(connections_mutex_);
    ::close(fd);
    connection.fd = -1;
    connection.done = true;
}

long long ControlServer::Admit(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    bool permitted = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                     (peer.uid == 0 || peer.uid == service_uid_);

    SetTimeouts(fd, kHandshakeTimeoutMs);
    // Every answer is sent after its request is read: closing a socket with
    // unread data would reset the connection before the client reads why.
    ctl::RequestHeader header;
    if (!ReadHeader(fd, header)) return 0;
    ctl::Verdict verdict = ctl::CheckRequest(header, false);
    std::vector<uint8_t> input;
    if (!verdict.end_session && !ReadInput(fd, header.input_length, input)) return 0;
    if (!permitted) {
        verdict.status = ctl::kStatusPrivilegeNotHeld;
    } else if (verdict.status == ctl::kStatusSuccess && header.major != ctl::kMajorCreate) {
        verdict.status = ctl::kStatusInvalidHandle;  // nothing is open before the create
    }
    if (verdict.status != ctl::kStatusSuccess) {
        SendStatus(fd, verdict.status);
        return 0;
    }

    // The exclusive device itself refuses a second open.
    long long handle = ntsim::OpenDevice(kDosName);
    if (handle <= 0) {
        SendStatus(fd, static_cast<uint32_t>(handle));
        return 0;
    }
    if (!SendStatus(fd, ctl::kStatusSuccess) || stopping_) {
        ntsim::CloseDevice(handle);
        return 0;
    }
    SetTimeouts(fd, 0);  // an open handle may stay idle as long as its client likes
    return handle;
}

void ControlServer::Session(int fd, long long &handle)
{
    for (;;) {
        ctl::RequestHeader header;
        if (!ReadHeader(fd, header)) break;
        ctl::Verdict verdict = ctl::CheckRequest(header, true);
        if (verdict.end_session) {
            SendStatus(fd, verdict.status);
            break;
        }
        std::vector<uint8_t> input;
        if (!ReadInput(fd, header.input_length, input)) break;
        if (verdict.status != ctl::kStatusSuccess) {
            if (!SendStatus(fd, verdict.status)) break;
            continue;
        }
        if (header.major == ctl::kMajorClose) {
            ntsim::CloseDevice(handle);
            handle = 0;
            SendStatus(fd, ctl::kStatusSuccess);
            break;
        }
        ntsim::DeviceRequestResult result =
            ntsim::DeviceIoControl(handle, header.control_code, input, header.output_length);
        ctl::Answer answer;
        answer.status = static_cast<uint32_t>(result.status);
        answer.information = result.information;
        answer.output = std::move(result.output);
        if (!SendAnswer(fd, answer)) break;
    }
}

}  // namespace tarnd
