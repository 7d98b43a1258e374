// SPDX-License-Identifier: Apache-2.0
// control_client.cpp - the client end of the control channel.
#include "control_client.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket_io.h"

namespace tarn::control {

namespace {

// Carries requests to the service over a Unix stream socket, one exchange at a time. Open
// connects, sets these time-outs and sends the create; only a successful create hands a client to
// the caller. Every later operation, the close included, goes through Request, which writes a
// header with its input and then reads the answer in two steps. The descriptor marks the state:
// once fd_ is -1, requests fail without touching the socket. A time-out of 1500 ms is split into 1
// s and 500000 us, and 0 means waiting without limit.
void SetTimeouts(int fd, int timeout_ms)
{
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string DescribeStatus(uint32_t status)
{
    switch (status) {
    case kStatusAccessDenied:
        return "the control device is held by another client (it admits one at a time)";
    case kStatusPrivilegeNotHeld:
        return "the control device admits only root and the service's user";
    case kStatusObjectNameNotFound:
        return "the driver has no control device";
    case kStatusInvalidBufferSize:
        return "a buffer length above the channel's limit";
    default:
        return "request failed with " + StatusName(status);
    }
}

// Failures before the create's answer leave result.status at its default of success, so callers
// must judge by client or failure, not by status alone.
ControlClient::OpenResult ControlClient::Open(const std::string &socket_path, int timeout_ms)
{
    OpenResult result;
    sockaddr_un address;
    if (!UnixAddress(socket_path, address)) {
        result.failure = OpenFailure::Failed;
        result.error = "socket path too long: " + socket_path;
        return result;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.failure = OpenFailure::Failed;
        result.error = std::string("socket: ") + std::strerror(errno);
        return result;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Saved at once, because the close that follows may overwrite errno.
        int error = errno;
        ::close(fd);
        // ENOENT means no socket file, ECONNREFUSED a file with nobody listening behind it, and
        // ENOTDIR a path that runs through something other than a directory.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) {
            result.failure = OpenFailure::NotRunning;
            result.error = "the tarn service is not running (no control device at " + socket_path + ")";
        } else if (error == EACCES || error == EPERM) {
            result.failure = OpenFailure::PermissionDenied;
            result.error = "permission denied on " + socket_path;
        } else {
            result.failure = OpenFailure::Failed;
            result.error = "cannot connect to " + socket_path + ": " + std::strerror(error);
        }
        return result;
    }
    // Set before the first Request so that the wait for the create's answer is bounded too.
    SetTimeouts(fd, timeout_ms);

    // From here the client owns fd, and each return path below closes it through the client or
    // hands it on.
    std::unique_ptr<ControlClient> client(new ControlClient(fd));
    RequestHeader create;
    create.major = kMajorCreate;
    std::optional<Answer> answer = client->Request(create, {});
    if (!answer) {
        result.failure = OpenFailure::Failed;
        result.error = "the tarn service closed the control channel: " + client->error();
        // Without this the destructor would call Close, which sends another request on a broken
        // channel and may wait for its answer.
        client->Abandon();
        return result;
    }
    result.status = answer->status;
    if (!IsSuccessStatus(answer->status)) {
        result.failure = answer->status == kStatusAccessDenied       ? OpenFailure::Busy
                         : answer->status == kStatusPrivilegeNotHeld ? OpenFailure::PermissionDenied
                                                                     : OpenFailure::Failed;
        result.error = DescribeStatus(answer->status);
        client->Abandon();  // nothing is open to close: the service ends the connection
        return result;
    }
    result.client = std::move(client);
    return result;
}

// May block for up to the time-out, since Close waits for an answer. After an explicit Close or
// Abandon, fd_ is -1 and nothing is sent.
ControlClient::~ControlClient()
{
    if (fd_ >= 0) Close();
}

// The caller must make header.input_length equal input.size(); this is not checked here, and a
// mismatch puts both ends out of step. Answers carry no request number and are matched by order
// alone, so two threads must not call this on one client at the same time. A failure sets error_
// but leaves the descriptor open.
std::optional<Answer> ControlClient::Request(const RequestHeader &header, const std::vector<uint8_t> &input)
{
    if (fd_ < 0) {
        error_ = "the control channel is closed";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes = EncodeRequestHeader(header);
    bytes.insert(bytes.end(), input.begin(), input.end());
    if (WriteAll(fd_, bytes.data(), bytes.size()) != IoResult::Done) {
        error_ = "the tarn service went away";
        return std::nullopt;
    }
    uint8_t head[kAnswerHeaderSize];
    IoResult read = ReadExact(fd_, head, sizeof head);
    if (read != IoResult::Done) {
        error_ = read == IoResult::Closed ? "the tarn service went away" : "no answer from the tarn service";
        return std::nullopt;
    }
    AnswerHeader decoded = DecodeAnswerHeader(head);
    // The size is checked before the resize below, so a corrupt header cannot demand an allocation
    // of up to 4 GiB; the limit is 256 * 188 = 48128 bytes.
    if (decoded.magic != kAnswerMagic || decoded.output_size > kMaxAnswerLength) {
        error_ = "the tarn service answered with something that is not a control answer";
        return std::nullopt;
    }
    Answer answer;
    answer.status = decoded.status;
    answer.information = decoded.information;
    answer.output.resize(decoded.output_size);
    if (decoded.output_size > 0 && ReadExact(fd_, answer.output.data(), decoded.output_size) != IoResult::Done) {
        error_ = "the tarn service went away";
        return std::nullopt;
    }
    return answer;
}

std::optional<Answer> ControlClient::DeviceIoControl(uint32_t control_code, const std::vector<uint8_t> &input,
                                                     uint32_t output_length)
{
    RequestHeader header;
    header.major = kMajorDeviceControl;
    header.control_code = control_code;
    header.input_length = static_cast<uint32_t>(input.size());
    header.output_length = output_length;
    return Request(header, input);
}

void ControlClient::Abandon()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The descriptor is closed whatever the answer was, so a second call returns false without sending
// anything.
bool ControlClient::Close()
{
    if (fd_ < 0) return false;
    RequestHeader close;
    close.major = kMajorClose;
    std::optional<Answer> answer = Request(close, {});
    ::close(fd_);
    fd_ = -1;
    return answer && IsSuccessStatus(answer->status);
}

}  // namespace tarn::control
