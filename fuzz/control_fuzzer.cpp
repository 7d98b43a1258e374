// SPDX-License-Identifier: Apache-2.0
// control_fuzzer.cpp - control requests of any code, lengths and bytes
// through the control channel's socket, between registrations and link
// changes.
//
// tarnd's control server serves "\\.\tarn" on ROOT/tarn.sock; six ports
// (1, 2, 3 a static aggregation from the file, 4, 5, 6 unconfigured) have
// the simulated switch at their far end.  The input is a list of steps:
//   request    a header (magic, version, major function, control code and
//              both lengths mostly as a client would send them, or any
//              value) and its input bytes, then the answer is read
//   register   a port registers, or unregisters when it is registered
//   link       a port's cable goes down or up
//   time       the clock moves on
//   reconnect  the session ends (IRP_MJ_CLOSE, or the connection just
//              closing), or a second client tries the exclusive device
// The client waits for each answer (or the end of the connection) before
// the next step, so the driver is never called from two threads at once.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "control_protocol.h"
#include "control_server.h"
#include "fuzz_system.h"
#include "input_bytes.h"
#include "socket_io.h"

namespace {

namespace ctl = tarn::control;
using tarnfuzz::Fail;

constexpr uint16_t kPorts[] = {1, 2, 3, 4, 5, 6};
constexpr size_t kPortCount = sizeof kPorts / sizeof kPorts[0];
constexpr uint32_t kCodes[] = {IOCTL_SET_PORT, IOCTL_READ_ALL_PORTS, IOCTL_GET_PORT_COUNT};

int Connect(const std::string &path)
{
    sockaddr_un address;
    if (!ctl::UnixAddress(path, address)) Fail("socket path too long: " + path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        Fail("cannot connect to " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// Ends the connection and waits until the server has closed its side: by
// then it has closed its device handle, if it had one.
void Hangup(int &fd)
{
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
    fd = -1;
}

// Sends one request and reads its answer.  False when the server ended
// the connection instead (the fd is then closed).
bool Exchange(int &fd, const ctl::RequestHeader &header, const std::vector<uint8_t> &input)
{
    std::vector<uint8_t> bytes = ctl::EncodeRequestHeader(header);
    bytes.insert(bytes.end(), input.begin(), input.end());
    // A refused request may end the session before its input is read.
    (void)ctl::WriteAll(fd, bytes.data(), bytes.size());
    uint8_t answer[ctl::kAnswerHeaderSize];
    if (ctl::ReadExact(fd, answer, sizeof answer) != ctl::IoResult::Done) {
        Hangup(fd);
        return false;
    }
    ctl::AnswerHeader decoded = ctl::DecodeAnswerHeader(answer);
    if (decoded.magic != ctl::kAnswerMagic) Fail("answer without its magic");
    if (decoded.output_size > ctl::kMaxBufferLength || decoded.output_size > header.output_length) {
        Fail("answer of " + std::to_string(decoded.output_size) + " bytes to a request for " +
             std::to_string(header.output_length));
    }
    if (ctl::IsErrorStatus(decoded.status) && decoded.output_size != 0) Fail("an error answer carries output");
    std::vector<uint8_t> output(decoded.output_size);
    if (!output.empty() && ctl::ReadExact(fd, output.data(), output.size()) != ctl::IoResult::Done) {
        Fail("answer shorter than it says");
    }
    return true;
}

ctl::RequestHeader Header(uint8_t major, uint32_t code, uint32_t in, uint32_t out)
{
    ctl::RequestHeader header;
    header.major = major;
    header.control_code = code;
    header.input_length = in;
    header.output_length = out;
    return header;
}

// A request mostly as tarnctl makes one, any field any value now and then.
ctl::RequestHeader FuzzedHeader(tarnfuzz::InputBytes &input)
{
    uint8_t shape = input.Byte();
    uint8_t pick = input.Byte();
    ctl::RequestHeader header = Header(ctl::kMajorDeviceControl, kCodes[pick % 3], 0, 0);
    switch (header.control_code) {
    case IOCTL_SET_PORT: header.input_length = PORT_CONFIG_SIZE; break;
    case IOCTL_READ_ALL_PORTS: header.output_length = (pick >> 2) * PORT_CONFIG_SIZE; break;
    default: header.output_length = sizeof(uint32_t); break;
    }
    if (shape & 0x01) header.control_code = input.Long();
    if (shape & 0x02) header.input_length = input.Word();
    if (shape & 0x04) header.output_length = input.Word();
    if (shape & 0x08) header.major = input.Byte();
    if (shape & 0x10) header.reserved = input.Byte();
    if ((shape & 0x60) == 0x60) header.version = input.Word();
    if ((shape & 0x60) == 0x40) header.magic = input.Long();
    if (shape & 0x80) {
        header.input_length = input.Long();
        header.output_length = input.Long();
    }
    return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarnfuzz;
    FuzzSystem system;
    system.WriteConfig({StaticMaster(1), StaticMember(2, 1), StaticMember(3, 1)});
    for (uint16_t port : kPorts) system.AddPort(port, true);
    for (uint16_t port : kPorts) system.Register(port);

    const std::string socket_path = ProcessRoot() + "/tarn.sock";
    tarnd::ControlServer server;
    std::string error;
    if (!server.Listen(socket_path, error)) Fail(error);
    server.Serve();

    int fd = -1;
    auto open_session = [&] {
        if (fd >= 0) return;
        fd = Connect(socket_path);
        Exchange(fd, Header(ctl::kMajorCreate, 0, 0, 0), {});
    };

    InputBytes input(data, size);
    while (!input.Empty()) {
        uint8_t step = input.Byte();
        switch (step % 8) {
        case 4: {
            uint16_t port = kPorts[input.Byte() % kPortCount];
            if (system.Registered(port)) {
                system.Unregister(port);
            } else {
                system.Register(port);
            }
            break;
        }
        case 5: {
            uint16_t port = kPorts[input.Byte() % kPortCount];
            system.SetLink(port, (step & 0x80) != 0);
            break;
        }
        case 6:
            system.Advance((input.Byte() + 1u) * 250 * kMs);
            break;
        case 7:
            switch ((step >> 3) % 3) {
            case 0:
                if (fd >= 0 && Exchange(fd, Header(ctl::kMajorClose, 0, 0, 0), {})) Hangup(fd);
                break;
            case 1:
                Hangup(fd);
                break;
            default: {
                // The device is exclusive: a second client is refused while
                // the first holds it, and the first is not disturbed.
                int second = Connect(socket_path);
                Exchange(second, Header(ctl::kMajorCreate, 0, 0, 0), {});
                Hangup(second);
                break;
            }
            }
            break;
        default: {
            if ((step & 0x80) == 0) open_session();
            if (fd < 0) fd = Connect(socket_path);  // a request before any create
            ctl::RequestHeader header = FuzzedHeader(input);
            std::vector<uint8_t> bytes;
            if (header.input_length <= ctl::kMaxBufferLength) {
                bytes = input.Bytes(header.input_length);
                bytes.resize(header.input_length, 0);
            }
            Exchange(fd, header, bytes);
            break;
        }
        }
    }
    Hangup(fd);
    server.Stop();
    system.Advance(2 * kSecond);
    system.Finish();
    return 0;
}
