// SPDX-License-Identifier: Apache-2.0
// raw_connection.cpp - the control channel's bytes, unchecked, over its
// Unix socket.
#include "raw_connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "socket_io.h"

namespace servicetest {

namespace ctl = tarn::control;

// Sends bytes to a Unix stream socket exactly as given and reads back what the peer answers. The
// constructor leaves fd_ at -1 when connecting fails, which connected() reports, so callers check
// that first. Both StatusOf forms pair one Send with one Receive and keep just the status. OpenNow
// and EndedByService each try to read one byte and consume it if it comes, so they belong where no
// answer is pending.
RawConnection::RawConnection(const std::string &path)
{
    sockaddr_un address;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ctl::UnixAddress(path, address) ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The ten seconds bound each blocking receive on this socket, so a silent service cannot hang
    // a test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::vector<uint8_t> &bytes)
{
    return ctl::WriteAll(fd_, bytes.data(), bytes.size()) == ctl::IoResult::Done;
}

bool RawConnection::Send(const ctl::RequestHeader &header, const std::vector<uint8_t> &input)
{
    // Nothing ties input to header.input_length, so a test can declare more bytes than it sends.
    std::vector<uint8_t> bytes = ctl::EncodeRequestHeader(header);
    bytes.insert(bytes.end(), input.begin(), input.end());
    return Send(bytes);
}

void RawConnection::EndSending() { ::shutdown(fd_, SHUT_WR); }

std::optional<ctl::Answer> RawConnection::Receive()
{
    uint8_t head[ctl::kAnswerHeaderSize];
    if (ctl::ReadExact(fd_, head, sizeof head) != ctl::IoResult::Done) return std::nullopt;
    ctl::AnswerHeader decoded = ctl::DecodeAnswerHeader(head);
    EXPECT_EQ(decoded.magic, ctl::kAnswerMagic);
    ctl::Answer answer;
    answer.status = decoded.status;
    answer.information = decoded.information;
    answer.output.resize(decoded.output_size);
    if (decoded.output_size > 0 &&
        ctl::ReadExact(fd_, answer.output.data(), decoded.output_size) != ctl::IoResult::Done) {
        return std::nullopt;
    }
    return answer;
}

std::optional<uint32_t> RawConnection::StatusOf(const std::vector<uint8_t> &bytes)
{
    if (!Send(bytes)) return std::nullopt;
    std::optional<ctl::Answer> answer = Receive();
    return answer ? std::optional<uint32_t>(answer->status) : std::nullopt;
}

std::optional<uint32_t> RawConnection::StatusOf(const ctl::RequestHeader &header, const std::vector<uint8_t> &input)
{
    if (!Send(header, input)) return std::nullopt;
    std::optional<ctl::Answer> answer = Receive();
    return answer ? std::optional<uint32_t>(answer->status) : std::nullopt;
}

bool RawConnection::OpenNow()
{
    uint8_t byte;
    // Would block means open and silent; an end gives 0 and pending data gives 1, and both return
    // false.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool RawConnection::EndedByService()
{
    uint8_t byte;
    // A receive time-out gives -1, so it does not pass for an end.
    return ::recv(fd_, &byte, 1, 0) == 0;
}

}  // namespace servicetest
