// SPDX-License-Identifier: Apache-2.0
// tarnd's life: arguments, the root and its files, the debug log, the
// capture file, and the stop on SIGTERM or SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "control_client.h"
#include "service_fixture.h"
#include "socket_io.h"
#include "system_root.h"

namespace servicetest {
namespace {

using LifecycleTest = ServiceTest;

// Runs tarnd and tarnctl as real processes and judges them by exit code, printed text and the
// files they leave under the test's root. Tests of a normal run start tarnd through StartService;
// those that expect the start to fail, or need other options than the fixture passes, launch the
// program directly. Exists uses lstat, so it reports on the path itself and does not follow a
// link. ReadCapture turns a capture file into a list of frames for the last test, which sorts them
// by sender.
bool Exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST_F(LifecycleTest, StopSignalUnregistersUnloadsAndLeavesNothing)
{
    // Both rounds use the same root, so the second start also depends on the first stop having
    // cleaned up.
    for (int signal : {SIGTERM, SIGINT}) {
        StartService({"--sim", "3,4,5", "--partner", "lacp-active", "--partner-rate", "fast"});
        // Something of every kind to take down: a static aggregation and an
        // LACP port.
        EXPECT_EQ(Ctl({"set", "3", "--mode", "static", "--master"}).exit_code, 0);
        // Port 3 must already be a configured master here; a member whose aggregation has none
        // stays unconfigured and tarnctl exits 1.
        EXPECT_EQ(Ctl({"set", "4", "--mode", "static", "--aggregator", "3"}).exit_code, 0);
        EXPECT_EQ(Ctl({"set", "5", "--mode", "lacp", "--active", "--short", "--key", "1"}).exit_code, 0);

        // Sends the signal directly instead of calling StopService, which covers SIGTERM only.
        tarnd_.Signal(signal);
        EXPECT_EQ(tarnd_.Wait(std::chrono::seconds(30)), 0) << ServiceOutput();
        std::string output = ServiceOutput();
        EXPECT_NE(output.find(std::string("tarnd: stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("tarnd: stopped; nothing left at unload"), std::string::npos) << output;
        EXPECT_NE(DebugLog().find("TARN.SYS: unloading\n"), std::string::npos);
        EXPECT_FALSE(Exists(tarn::ControlSocketPath(root_)));
        EXPECT_FALSE(Exists(tarn::PidFilePath(root_)));
    }
}

TEST_F(LifecycleTest, StopWhileAClientHoldsTheDeviceClosesItsHandleFirst)
{
    StartService({"--sim", "3,4"});
    tarn::control::ControlClient::OpenResult held =
        tarn::control::ControlClient::Open(tarn::ControlSocketPath(root_));
    ASSERT_TRUE(held.client) << held.error;
    // The client is still connected at this point, so the stop must not wait for it to leave.
    EXPECT_EQ(StopService(), 0) << ServiceOutput();
    EXPECT_NE(ServiceOutput().find("tarnd: stopped; nothing left at unload"), std::string::npos) << ServiceOutput();
    // Exactly one close: the service closes the held handle while stopping, and nothing else
    // opened the device in this run.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CLOSE\n"), 1u);
    EXPECT_FALSE(held.client->Close()) << "the service is gone";
}

TEST_F(LifecycleTest, SocketLeftByAKilledServiceIsReplaced)
{
    StartService({"--sim", "3"});
    tarnd_.Signal(SIGKILL);
    // SIGKILL cannot be caught, so tarnd gets no chance to clean up. A process ended by a signal
    // has no exit code, and -1 is expected for it.
    EXPECT_EQ(tarnd_.Wait(std::chrono::seconds(30)), -1);
    // Without a leftover socket the second start would prove nothing, so this has to hold before
    // going on.
    ASSERT_TRUE(Exists(tarn::ControlSocketPath(root_)));
    StartService({"--sim", "3"});
    EXPECT_EQ(Ctl({"count"}).out, "1\n");
}

TEST_F(LifecycleTest, PidFileAndRootFromTheEnvironment)
{
    StartService({"--sim", "7"});
    EXPECT_EQ(ReadFile(tarn::PidFilePath(root_)), std::to_string(tarnd_.pid()) + "\n");

    // No --root: TARN_ROOT names the root.
    RunResult count = RunProgram(kTarnctl, {"count"}, {"TARN_ROOT=" + root_});
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "1\n");

    // A second service on the same root does not start.
    RunResult second = RunProgram(kTarnd, {"--root", root_, "--sim", "8"});
    // Exit code 1 is a start that failed; 2 is kept for bad arguments, as BadArgumentsExit2
    // checks. Port 8 is a valid choice, so only the shared root can stop this start.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another tarnd is serving " + root_), std::string::npos) << second.err;
    // The refused service must leave the first one's pid file as it was.
    EXPECT_EQ(ReadFile(tarn::PidFilePath(root_)), std::to_string(tarnd_.pid()) + "\n");
}

TEST_F(LifecycleTest, DebugLogLinesAreTimestampedDriverTexts)
{
    StartService({"--sim", "3"});
    EXPECT_EQ(Ctl({"count"}).exit_code, 0);
    std::string log = DebugLog();
    // Group 1 is the text after the UTC stamp with its milliseconds. The dot does not match a
    // carriage return, so a line ending in CR LF would fail too.
    const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (.*)$");
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // Every line, the last included, must end in a newline; a half-written line fails here.
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        std::string line = log.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, stamp)) << line;
        // The match points into line, so the text is copied out before line goes out of scope.
        texts.push_back(match[1]);
        start = end + 1;
    }
    // tarnctl count: open, the port-count request, close.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts.front(), "TARN.SYS: entering DriverEntry");
    // The size check above keeps end() - 3 in range: DriverEntry's line plus the three that one
    // tarnctl run adds. Another device request before the log is read would shift these last
    // three.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"TARN.SYS: IRP_MJ_CREATE", "TARN.SYS: IRP_MJ_DEVICE_CONTROL",
                                        "TARN.SYS: IRP_MJ_CLOSE"}));
}

// One rejected command line: what labels the failure output, args follow --root, and reason is a
// fragment that must appear in the error text.
struct BadServiceArguments {
    const char *what;
    std::vector<std::string> args;
    const char *reason;
};

TEST_F(LifecycleTest, BadArgumentsExit2)
{
    std::vector<BadServiceArguments> cases = {
        {"port 0", {"--sim", "0"}, "out of range"},
        {"port 256", {"--sim", "3,256"}, "--sim: port 256 is out of range 1..255"},
        {"port twice", {"--sim", "3,3"}, "named twice"},
        {"not a port", {"--sim", "3,x"}, "--sim: port must be a decimal number, not \"x\""},
        {"partner without adapters", {"--partner", "static"}, "--sim"},
        {"unknown partner", {"--sim", "3", "--partner", "lacp"}, "--partner"},
        {"unknown rate", {"--sim", "3", "--partner-rate", "medium"}, "--partner-rate"},
        {"unknown option", {"--frobnicate"}, "frobnicate"},
        {"no processors", {"--sim", "3", "--processors", "0"}, "--processors"},
        {"an empty interface name", {"--interfaces", "eth1,,eth2"}, "empty interface name"},
        {"an interface twice", {"--interfaces", "eth1,eth1"}, "named twice"},
    };
#if !TARND_HAS_LINUX_BACKEND
    // Added only where the backend is not built in; elsewhere these two distinct names are not
    // refused for this reason.
    cases.push_back({"real interfaces", {"--interfaces", "eth1,eth2"}, "real interfaces are not supported in this build"});
#endif
    for (const BadServiceArguments &c : cases) {
        std::vector<std::string> args = {"--root", root_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The time limit keeps a tarnd that wrongly accepts the arguments from blocking the test
        // run.
        RunResult result = RunProgram(kTarnd, args, {}, std::chrono::seconds(30));
        EXPECT_EQ(result.exit_code, 2) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(result.err.rfind("tarnd: ", 0), 0u) << c.what << ": " << result.err;
        // The first newline must also be the last character, which allows exactly one line. For
        // empty output both sides would be npos and compare equal; the prefix check above is what
        // fails that case.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.what << ": one line: " << result.err;
        // Rejected arguments must not get as far as creating the control socket.
        EXPECT_FALSE(Exists(tarn::ControlSocketPath(root_))) << c.what;
    }
}

TEST_F(LifecycleTest, ARootThatCannotBeServedStopsTheStartBeforeTheDriverLoads)
{
    // The log lies outside the roots under test, so it can be written even though those roots
    // cannot be used.
    const std::string log = root_ + "/unusable.log";
    const std::string file = root_ + "/a-file";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // tarnd looks at it.
    std::ofstream(file) << "not a directory\n";
    struct Case {
        const char *what;
        std::string root;
        const char *reason;
    };
    // The 120 added characters alone exceed the 108 bytes Linux allows for a Unix socket path,
    // however short the temporary root is.
    const Case cases[] = {
        {"a file", file, "is not a directory"},
        {"a socket path too long for a Unix socket", root_ + "/" + std::string(120, 'r'), "too long"},
    };
    for (const Case &c : cases) {
        RunResult result = RunProgram(kTarnd, {"--root", c.root, "--sim", "3", "--log", log}, {}, std::chrono::seconds(30));
        EXPECT_EQ(result.exit_code, 1) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
        // The driver writes this line first when it loads, so its absence shows that the root was
        // checked earlier.
        EXPECT_EQ(ReadFile(log).find("TARN.SYS: entering DriverEntry"), std::string::npos) << c.what;
    }
}

TEST_F(LifecycleTest, NoPortToServeIsWarnedAndTheDeviceStillServes)
{
    // With no --sim and no --interfaces tarnd has no ports, yet the start must succeed and count
    // must answer 0.
    StartService({});
    EXPECT_NE(ServiceOutput().find("tarnd: warning: no port to serve"), std::string::npos) << ServiceOutput();
    RunResult count = Ctl({"count"});
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "0\n");
}

TEST_F(LifecycleTest, TheTerminalShowsTarndsOwnMessagesAndTheDriversOnlyWithVerbose)
{
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "plain");
        // Each round has its own root and output file, so the plain run's text cannot satisfy or
        // spoil the verbose run's checks.
        const std::string run_root = root_ + (verbose ? "/verbose" : "/plain");
        const std::string output = root_ + (verbose ? "/verbose.out" : "/plain.out");
        std::vector<std::string> args = {"--root", run_root, "--sim", "3"};
        if (verbose) args.push_back("--verbose");
        // A local process is used because StartService always passes --log, and this test needs
        // the default log path.
        BackgroundProcess tarnd;
        ASSERT_TRUE(tarnd.Start(kTarnd, args, output));
        // Waits before signalling, because the startup messages checked below must have been
        // printed by then.
        ASSERT_TRUE(WaitUntilServing(tarnd, run_root)) << ReadFile(output);
        tarnd.Signal(SIGTERM);
        EXPECT_EQ(tarnd.Wait(std::chrono::seconds(30)), 0) << ReadFile(output);

        // Without --log the driver's lines go to ROOT/tarnd.log.
        std::string log = ReadFile(run_root + "/tarnd.log");
        // The leading "Z " is the end of the timestamp, so the driver's text must follow it
        // directly.
        EXPECT_NE(log.find("Z TARN.SYS: entering DriverEntry\n"), std::string::npos) << log;
        std::string terminal = ReadFile(output);
        for (const char *own : {"tarnd: starting on ", "tarnd: port 3 registered (simulated), STATUS_NO_SUCH_FILE (no tarnconfig.dat: the port starts unconfigured)\n",
                                "tarnd: serving ", "tarnd: stopping on SIGTERM\n", "tarnd: stopped; nothing left at unload\n"}) {
            EXPECT_NE(terminal.find(own), std::string::npos) << own << " in:\n" << terminal;
        }
        // Compares presence with the flag, so one line checks both that --verbose shows the
        // driver's lines and that a plain run hides them.
        EXPECT_EQ(terminal.find("TARN.SYS: entering DriverEntry") != std::string::npos, verbose) << terminal;
    }
}

TEST_F(LifecycleTest, ServiceManagerHearsReadyOnlyOnceTheDeviceAnswers)
{
    const std::string notify = root_ + "/notify.sock";
    int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address;
    ASSERT_TRUE(tarn::control::UnixAddress(notify, address));
    // The socket is bound before tarnd starts, since a datagram sent to a path with no receiver is
    // lost.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // After 30 seconds without a message recv fails and receive returns an empty string, so a
    // missing notification fails a check instead of hanging the test.
    timeval tv{30, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto receive = [listener]() {
        char text[512];
        ssize_t n = ::recv(listener, text, sizeof text, 0);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    };

    ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    // The variable is set only around this start, so tarnd can inherit it and the later tarnctl
    // runs do not.
    StartService({"--sim", "3,4"});
    ::unsetenv("NOTIFY_SOCKET");
    std::string ready = receive();
    EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
    EXPECT_NE(ready.find("STATUS=serving \\\\.\\tarn on " + tarn::ControlSocketPath(root_)), std::string::npos) << ready;
    // It opened and closed the device as a client before it said so.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), 1u);
    // Both counts are taken before the tarnctl call below, which opens and closes the device once
    // more.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CLOSE\n"), 1u);
    EXPECT_EQ(Ctl({"count"}).out, "2\n");

    tarnd_.Signal(SIGTERM);
    // Each recv takes one whole datagram, so this also shows that nothing was sent between the
    // ready and the stopping message.
    EXPECT_EQ(receive(), "STOPPING=1");
    EXPECT_EQ(tarnd_.Wait(std::chrono::seconds(30)), 0) << ServiceOutput();
    ::close(listener);
}

TEST_F(LifecycleTest, TarnctlWithoutAServiceExits1)
{
    // No service is started here. Each command must give the same error and leave standard output
    // empty, even where JSON was asked for.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"count"}, {"ports", "--json"}, {"set", "3", "--mode", "static", "--master"}}) {
        RunResult result = Ctl(args);
        EXPECT_EQ(result.exit_code, 1) << args[0];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "tarnctl: the tarn service is not running (no control device at " +
                                  tarn::ControlSocketPath(root_) + ")\n");
    }
}

// The capture file: pcap with Ethernet frames, our ports' and the switch's.
struct Capture {
    // Set only after the whole file has been walked. When it is false, frames may still hold the
    // records read before the damage.
    bool valid = false;
    std::vector<std::vector<uint8_t>> frames;
};

// Checks the 24-byte pcap header for its magic number and link type 1, Ethernet, then walks the
// records. Numbers are read in host byte order, so a file written in the other order is rejected
// by its magic number.
Capture ReadCapture(const std::string &path)
{
    Capture capture;
    std::string bytes = ReadFile(path);
    auto u32 = [&](size_t at) {
        uint32_t v;
        // Copies the bytes because a record can start at an offset that is not aligned for a
        // 32-bit read.
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    if (bytes.size() < 24 || u32(0) != 0xa1b2c3d4 || u32(20) != 1) return capture;
    size_t at = 24;
    while (at + 16 <= bytes.size()) {
        // The captured length is at offset 8 of the 16-byte record header. A 124-byte frame in the
        // first record takes bytes 40 to 163, and the next record starts at 24 + 16 + 124 = 164.
        uint32_t length = u32(at + 8);
        // A record that runs past the end of the file leaves the capture invalid.
        if (at + 16 + length > bytes.size()) return capture;
        capture.frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 16 + length));
        at += 16 + length;
    }
    // Leftover bytes too few for a record header also make the file invalid; a bare 24-byte header
    // is valid with no frames.
    capture.valid = at == bytes.size();
    return capture;
}

TEST_F(LifecycleTest, CaptureHoldsSlowProtocolFramesBothWays)
{
    const std::string pcap = root_ + "/slow.pcap";
    StartService({"--sim", "3", "--partner", "lacp-active", "--partner-rate", "fast", "--pcap", pcap});
    EXPECT_EQ(Ctl({"set", "3", "--mode", "lacp", "--active", "--short", "--key", "1"}).exit_code, 0);
    // Our first LACPDU leaves inside the set request; the port is selected
    // once one of the switch's has arrived.
    EXPECT_TRUE(WaitForPort(3, [](const nlohmann::json &p) { return p["selected"] == "selected"; },
                            std::chrono::seconds(30)))
        << Port(3).dump();

    // Each frame is in the file as it arrives, while the service runs.
    Capture capture = ReadCapture(pcap);
    // Read while tarnd is running, so this holds only if the file ends on a whole record at that
    // moment.
    ASSERT_TRUE(capture.valid);
    ASSERT_EQ(StopService(), 0) << ServiceOutput();
    const std::vector<uint8_t> ours = {0x02, 0x54, 0x41, 0x52, 0x4E, 0x02};  // port 3's address
    size_t sent = 0, received = 0;
    for (const std::vector<uint8_t> &frame : capture.frames) {
        // Fourteen bytes are the two 6-byte addresses and the 2-byte type, which makes the fixed
        // indexes below valid.
        ASSERT_GE(frame.size(), 14u);
        // Bytes 12 and 13 hold the EtherType, high byte first; 0x8809 is the one for slow
        // protocols, which LACP uses.
        EXPECT_EQ(frame[12], 0x88);
        EXPECT_EQ(frame[13], 0x09);
        // The source address is bytes 6 to 11. A frame that does not come from port 3's address
        // counts as received.
        bool from_us = std::equal(ours.begin(), ours.end(), frame.begin() + 6);
        (from_us ? sent : received) += 1;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_GT(received, 0u);
}

}  // namespace
}  // namespace servicetest
