// SPDX-License-Identifier: Apache-2.0
// fake_device.cpp - one session at a time, answered from the handler.
#include "fake_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket_io.h"
#include "system_root.h"

namespace applettest {

using namespace tarn::control;

// Listens on a Unix socket under the given root and answers requests on a thread of its own. The
// socket is bound and listening before the thread starts, so Serve polls a finished listener.
// Serve takes one connection at a time and hands it to Session, which reads a header and its
// input, passes device-control requests to the handler and writes the answer back. The handler
// runs on that thread, not on the test's.
FakeDevice::FakeDevice(const std::string &root, Handler handler)
    : path_(tarn::ControlSocketPath(root)), handler_(std::move(handler))
{
    sockaddr_un address;
    UnixAddress(path_, address);
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice()
{
    stop_ = true;
    // Joined before the listener is closed, because Serve goes on polling it until it sees the
    // flag.
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

std::vector<uint32_t> FakeDevice::Codes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
}

void FakeDevice::Serve()
{
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit lets the loop notice the stop flag while no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Session(fd);
        ::close(fd);
    }
}

void FakeDevice::Session(int fd)
{
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t bytes[kRequestHeaderSize];
        if (ReadExact(fd, bytes, sizeof bytes) != IoResult::Done) return;
        RequestHeader header = DecodeRequestHeader(bytes);
        std::vector<uint8_t> input(header.input_length);
        if (!input.empty() && ReadExact(fd, input.data(), input.size()) != IoResult::Done) return;
        Answer answer;
        if (header.major == kMajorDeviceControl) {
            {
                // Codes() copies the list on the test's thread under the same lock.
                std::lock_guard<std::mutex> lock(mutex_);
                codes_.push_back(header.control_code);
            }
            answer = handler_(header.control_code, input, header.output_length);
        }
        std::vector<uint8_t> encoded = EncodeAnswer(answer);
        if (WriteAll(fd, encoded.data(), encoded.size()) != IoResult::Done) return;
        // A close request still gets its answer before the session ends.
        if (header.major == kMajorClose) return;
    }
}

}  // namespace applettest
