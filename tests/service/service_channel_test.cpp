// SPDX-License-Identifier: Apache-2.0
// The control channel itself, byte by byte: one client at a time, requests
// checked before they reach the driver, and the connection's end closing
// the device handle.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "control.h"
#include "control_client.h"
#include "control_protocol.h"
#include "raw_connection.h"
#include "service_fixture.h"
#include "socket_io.h"
#include "system_root.h"

namespace servicetest {
namespace {

namespace ctl = tarn::control;

// Speaks the control protocol byte by byte to a service with two simulated ports. Rejected
// requests fall into two groups: those after which the session goes on, and those that end it.
// CountInDebugLog shows which requests reached the driver, and a later open shows that a finished
// session gave the device back. The last tests cover exclusive use, the socket's mode and peers
// running as another user.
ctl::RequestHeader Create()
{
    ctl::RequestHeader header;
    header.major = ctl::kMajorCreate;
    return header;
}

// Declares lengths without carrying bytes: Control(IOCTL_SET_PORT, 10, 0) needs its 10 bytes of
// input sent along with it.
ctl::RequestHeader Control(uint32_t code, uint32_t input_length, uint32_t output_length)
{
    ctl::RequestHeader header;
    header.major = ctl::kMajorDeviceControl;
    header.control_code = code;
    header.input_length = input_length;
    header.output_length = output_length;
    return header;
}

class ChannelTest : public ServiceTest {
protected:
    // Runs before each test, so none shares a service with another; the ports 3 and 4 are why a
    // count answers 2.
    void SetUp() override
    {
        ServiceTest::SetUp();
        StartService({"--sim", "3,4"});
    }
    std::string SocketPath() const { return tarn::ControlSocketPath(root_); }
};

struct InSessionCase {
    const char *what;
    ctl::RequestHeader header;
    std::vector<uint8_t> input;
    uint32_t status;
};

TEST_F(ChannelTest, MalformedRequestsGetAnErrorAndNeverReachTheDriver)
{
    // All the cases share this one connection, so each answer also shows that the request before
    // it, input included, was read to its end.
    RawConnection channel(SocketPath());
    ASSERT_TRUE(channel.connected());
    ASSERT_EQ(channel.StatusOf(Create()), ctl::kStatusSuccess);
    // Taken after the create; the cases below must leave it unchanged, and the three requests
    // after them raise it by 3.
    const size_t controls = CountInDebugLog("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n");

    ctl::RequestHeader read_major;
    read_major.major = 0x03;  // IRP_MJ_READ: the device has no such function
    ctl::RequestHeader reserved = Control(IOCTL_GET_PORT_COUNT, 0, 4);
    reserved.reserved = 1;
    ctl::RequestHeader close_with_input;
    close_with_input.major = ctl::kMajorClose;
    close_with_input.input_length = 4;
    const InSessionCase cases[] = {
        {"unknown major function", read_major, {}, ctl::kStatusInvalidDeviceRequest},
        {"reserved byte set", reserved, {}, ctl::kStatusInvalidParameter},
        {"set-port with 10 bytes", Control(IOCTL_SET_PORT, 10, 0), std::vector<uint8_t>(10), ctl::kStatusBufferTooSmall},
        {"port count into 2 bytes", Control(IOCTL_GET_PORT_COUNT, 0, 2), {}, ctl::kStatusBufferTooSmall},
        {"output above the limit", Control(IOCTL_READ_ALL_PORTS, 0, ctl::kMaxBufferLength + 1), {},
         ctl::kStatusInvalidBufferSize},
        {"second create", Create(), {}, ctl::kStatusInvalidDeviceRequest},
        {"close with input", close_with_input, std::vector<uint8_t>(4), ctl::kStatusInvalidParameter},
    };
    for (const InSessionCase &c : cases) {
        ASSERT_TRUE(channel.Send(c.header, c.input)) << c.what;
        std::optional<ctl::Answer> answer = channel.Receive();
        ASSERT_TRUE(answer.has_value()) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << ctl::StatusName(answer->status);
        EXPECT_EQ(answer->information, 0u) << c.what;
        EXPECT_TRUE(answer->output.empty()) << c.what;
    }
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n"), controls) << "a rejected request reached the driver";

    // The session goes on: requests the driver judges reach it.
    ASSERT_TRUE(channel.Send(Control(IOCTL_GET_PORT_COUNT, 0, 4)));
    std::optional<ctl::Answer> count = channel.Receive();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->status, ctl::kStatusSuccess);
    EXPECT_EQ(count->information, 4u);
    EXPECT_EQ(count->output, (std::vector<uint8_t>{2, 0, 0, 0}));

    // One record takes 28 bytes (7168 for 256 of them), so the buffer fits one of the two ports
    // and the driver refuses it.
    EXPECT_EQ(channel.StatusOf(Control(IOCTL_READ_ALL_PORTS, 0, 28)), ctl::kStatusBufferTooSmall);
    const uint32_t unknown_code = CTL_CODE(FILE_DEVICE_TARN, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_EQ(channel.StatusOf(Control(unknown_code, 0, 0)), ctl::kStatusInvalidParameter);
    EXPECT_EQ(CountInDebugLog("TARN.SYS: unknown IRP_MJ_DEVICE_CONTROL\n"), 1u);
    // Port count, short read and unknown code make three; the last is logged under both texts.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n"), controls + 3);

    ctl::RequestHeader close;
    close.major = ctl::kMajorClose;
    EXPECT_EQ(channel.StatusOf(close), ctl::kStatusSuccess);
    EXPECT_TRUE(channel.EndedByService());
}

struct BrokenStreamCase {
    const char *what;
    std::vector<uint8_t> bytes;   // after a successful create (unless `first`)
    bool first;                   // sent as the connection's first request
    uint32_t status;
};

std::vector<uint8_t> HeaderBytes(ctl::RequestHeader header) { return ctl::EncodeRequestHeader(header); }

// After a bad header, or a megabyte announced but not sent, the bytes that follow have no known
// meaning, so the request is answered once and the connection ended. A control request before the
// create is treated the same way.
TEST_F(ChannelTest, ARequestThatBreaksTheStreamEndsTheSessionAndClosesTheHandle)
{
    ctl::RequestHeader bad_magic = Control(IOCTL_GET_PORT_COUNT, 0, 4);
    bad_magic.magic = 0x12345678;
    ctl::RequestHeader version_2 = Control(IOCTL_GET_PORT_COUNT, 0, 4);
    version_2.version = 2;
    const BrokenStreamCase cases[] = {
        {"bad magic", HeaderBytes(bad_magic), false, ctl::kStatusInvalidParameter},
        {"another version", HeaderBytes(version_2), false, ctl::kStatusRevisionMismatch},
        {"input of a megabyte", HeaderBytes(Control(IOCTL_SET_PORT, 1 << 20, 0)), false, ctl::kStatusInvalidBufferSize},
        {"control request before the create", HeaderBytes(Control(IOCTL_GET_PORT_COUNT, 0, 4)), true,
         ctl::kStatusInvalidHandle},
        {"bad magic as the first request", HeaderBytes(bad_magic), true, ctl::kStatusInvalidParameter},
    };
    for (const BrokenStreamCase &c : cases) {
        // Each case needs a new connection, as the one before has been ended. Its create succeeds
        // only if the previous session released the device, so the order of the cases checks that
        // as well.
        RawConnection channel(SocketPath());
        ASSERT_TRUE(channel.connected()) << c.what;
        if (!c.first) {
            ASSERT_EQ(channel.StatusOf(Create()), ctl::kStatusSuccess) << c.what;
        }
        ASSERT_TRUE(channel.Send(c.bytes)) << c.what;
        std::optional<ctl::Answer> answer = channel.Receive();
        ASSERT_TRUE(answer.has_value()) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << ctl::StatusName(answer->status);
        EXPECT_TRUE(channel.EndedByService()) << c.what;
    }
    // A request cut off in the middle: the connection's end closes the handle.
    {
        RawConnection channel(SocketPath());
        ASSERT_EQ(channel.StatusOf(Create()), ctl::kStatusSuccess);
        std::vector<uint8_t> partial = HeaderBytes(Control(IOCTL_SET_PORT, 28, 0));
        // The header announces 28 bytes of input but 10 zeros follow; then the scope's end closes
        // the socket.
        partial.resize(partial.size() + 10);
        ASSERT_TRUE(channel.Send(partial));
    }
    // Every one of those sessions closed its handle: the device opens again
    // (the last one once the service has seen the connection end).
    RunResult count;
    // The service notices the closed socket in its own time, so a refused count is tried again for
    // up to ten seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        count = Ctl({"count"});
    } while (count.exit_code != 0 && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "2\n");
    // Compared with each other rather than with a number; retries refused by the channel add to
    // neither.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), CountInDebugLog("TARN.SYS: IRP_MJ_CLOSE\n"));
}

TEST_F(ChannelTest, OneClientAtATime)
{
    ctl::ControlClient::OpenResult first = ctl::ControlClient::Open(SocketPath());
    ASSERT_TRUE(first.client) << first.error;

    // Refused as the exclusive device refuses a second open.
    ctl::ControlClient::OpenResult second = ctl::ControlClient::Open(SocketPath());
    EXPECT_FALSE(second.client);
    EXPECT_EQ(second.failure, ctl::ControlClient::OpenFailure::Busy);
    EXPECT_EQ(second.status, ctl::kStatusAccessDenied);
    RunResult busy = Ctl({"--wait", "0", "count"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "tarnctl: the control device is held by another client (it admits one at a time)\n");
    // The single create is that of first: both refusals came from the channel.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), 1u) << "a refused open reached the driver";

    EXPECT_TRUE(first.client->Close());
    RunResult count = Ctl({"count"});
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "2\n");
}

TEST_F(ChannelTest, SocketIsTheServiceUsersOnly)
{
    // lstat looks at the path itself, so a symbolic link to a socket would not pass.
    struct stat info {};
    ASSERT_EQ(::lstat(SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask 07777 drops the file type and keeps the set-id and sticky bits, which must be clear
    // too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(ChannelTest, PeersOtherThanRootAndTheServiceUserAreRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Past the socket's own mode, the peer's credentials still decide.
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    // 0711 on the root lets others reach the socket and 0666 lets them connect, so the service
    // itself has to refuse.
    ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);
    const std::string path = SocketPath();
    pid_t child = ::fork();
    // The child reports through its exit code and leaves by _exit, so it never runs the rest of
    // the test or the fixture's teardown, which belong to the parent.
    if (child == 0) {
        // The group is changed while the process is still root; after setuid it could not be.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ctl::ControlClient::OpenResult opened = ctl::ControlClient::Open(path);
        if (opened.client) ::_exit(1);
        if (opened.status != ctl::kStatusPrivilegeNotHeld) ::_exit(2);  // not the service's refusal
        ::_exit(opened.failure == ctl::ControlClient::OpenFailure::PermissionDenied ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: admitted, 2: not refused by the service, 3: no change of user";
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), 0u);
}

}  // namespace
}  // namespace servicetest
