// SPDX-License-Identifier: Apache-2.0
#include "linux_fixture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ntstandin_host.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace linuxtest {

namespace fs = std::filesystem;

MacAddress PortAddress(uint16_t port)
{
    // Port 1 ends in 00 and port 256 in ff; port 0 would wrap to ff as well, so callers number
    // ports from 1.
    return MacAddress{0x02, 0x54, 0x41, 0x52, 0x4E, static_cast<uint8_t>(port - 1)};
}

std::string Text(const MacAddress &address)
{
    // Six pairs of digits, five colons and the terminating zero make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

bool Shell(const std::string &command)
{
    // The redirection goes on the end of the text, so in a list joined by && or ; it would cover
    // the last command alone.
    std::string quiet = command + " >/dev/null 2>&1";
    // A command killed by a signal or a shell that could not be started also gives a nonzero
    // status, hence false.
    return std::system(quiet.c_str()) == 0;
}

bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so it runs at least once even with a bound of
    // zero. A condition that blocks is not interrupted.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

std::optional<std::string> SysfsRead(const std::string &interface, const std::string &file)
{
    std::ifstream in("/sys/class/net/" + interface + "/" + file);
    std::string text;
    // A missing file and a failed read both end here. The kernel refuses to read carrier while an
    // interface is administratively down, so that state gives nothing rather than "0".
    if (!(in >> text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<unsigned> SysfsFlags(const std::string &interface)
{
    auto text = SysfsRead(interface, "flags");
    if (!text) return std::nullopt;
    // The file holds text such as 0x1003; base 16 accepts the 0x prefix.
    return static_cast<unsigned>(std::stoul(*text, nullptr, 16));
}

std::optional<std::string> SysfsOperstate(const std::string &interface)
{
    return SysfsRead(interface, "operstate");
}

std::optional<bool> SysfsCarrier(const std::string &interface)
{
    auto text = SysfsRead(interface, "carrier");
    if (!text) return std::nullopt;
    return *text == "1";
}

std::optional<MacAddress> SysfsAddress(const std::string &interface)
{
    auto text = SysfsRead(interface, "address");
    if (!text) return std::nullopt;
    MacAddress address;
    // %x stores a whole unsigned int, so the parts are read here and narrowed to bytes afterwards.
    unsigned b[6];
    if (std::sscanf(text->c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return std::nullopt;
    for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(b[i]);
    return address;
}

std::vector<uint8_t> EthernetFrame(const MacAddress &destination, const MacAddress &source,
                                   uint16_t ether_type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> frame(destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    frame.push_back(static_cast<uint8_t>(ether_type >> 8));
    frame.push_back(static_cast<uint8_t>(ether_type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // 60 bytes is the shortest Ethernet frame without its checksum. An 11-byte payload makes 14 +
    // 11 = 25 bytes, so 35 zeros follow; a 110-byte payload gives 124 and is left alone.
    if (frame.size() < 60) frame.resize(60, 0);
    return frame;
}

bool Carries(const Frame &frame, const std::string &text)
{
    // Built from the byte range, not from a C string, so zero bytes in the headers do not end the
    // search.
    std::string bytes(frame.bytes.begin(), frame.bytes.end());
    return bytes.find(text) != std::string::npos;
}

std::vector<uint8_t> Payload(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

RawEnd::RawEnd(const std::string &interface)
{
    // With protocol 0 the socket receives nothing until the bind below names one. Asking for all
    // protocols here would queue frames from other interfaces first.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket(AF_PACKET)");
    // Both options are set before the bind, so they hold from the first frame: one delivers the
    // stripped VLAN tag as control data, the other leaves out frames going out of the interface.
    int one = 1;
    ::setsockopt(fd_, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
    ::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    // Index 0 means no such interface, but a bind would take it as every interface, so it has to
    // be caught first.
    if (address.sll_ifindex == 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        throw std::runtime_error("bind(AF_PACKET) on " + interface);
}

RawEnd::~RawEnd()
{
    if (fd_ >= 0) ::close(fd_);
}

void RawEnd::Send(const std::vector<uint8_t> &frame)
{
    // A fatal assertion returns from Send alone; the calling test carries on and usually fails at
    // its next wait.
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);
}

std::optional<Frame> RawEnd::ReceiveOne(int timeout_ms)
{
    pollfd wait{fd_, POLLIN, 0};
    // A timeout and a poll error look the same to the callers, which loop until their own
    // deadline.
    if (::poll(&wait, 1, timeout_ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Does not block even if the frame poll announced is gone, so the caller's deadline holds.
    ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    Frame frame;
    buffer.resize(static_cast<size_t>(got));
    frame.bytes = std::move(buffer);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        // Copied out because the control data need not be aligned for the structure.
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        // The flag tells a tag of value 0 from no tag. The value is the whole tag control field:
        // VLAN 100 at priority 0 reads 100, at priority 1 it reads 8192 + 100 = 8292.
        if (aux.tp_status & TP_STATUS_VLAN_VALID) frame.vlan = aux.tp_vlan_tci;
    }
    return frame;
}

std::optional<Frame> RawEnd::Await(const std::function<bool(const Frame &)> &match,
                                   std::chrono::milliseconds bound)
{
    // One deadline covers all the frames looked at. Those that do not match are consumed, so a
    // later Await or Collect on this socket cannot find them.
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would wait without end.
        if (left.count() <= 0) return std::nullopt;
        auto frame = ReceiveOne(static_cast<int>(left.count()));
        if (frame && match(*frame)) return frame;
    }
}

std::vector<Frame> RawEnd::Collect(std::chrono::milliseconds window)
{
    std::vector<Frame> frames;
    auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return frames;
        // Frames do not end the wait early: Collect lasts the full window, which lets a test show
        // that something did not arrive.
        if (auto frame = ReceiveOne(static_cast<int>(left.count()))) frames.push_back(*frame);
    }
}

LinuxBackendTest::LinuxBackendTest()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would otherwise turn one directory
    // into several nested ones.
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / ("tarn-linux-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "system32" / "drivers");
}

LinuxBackendTest::~LinuxBackendTest()
{
    // The overload with an error code reports a failed removal without throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void LinuxBackendTest::SetUp()
{
    // A skip returns from here, yet TearDown still runs; derived fixtures must check IsSkipped
    // before they go on.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces, veth and TAP";
    // Before any thread exists: threads started later share the namespace.
    // A mount namespace too, for a sysfs that shows the new network
    // namespace's interfaces.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot create a network namespace";
    // Making the mounts private first keeps the new sysfs from spreading to the mount namespace
    // the process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a sysfs of the namespace's own";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    // Deleting one end of a veth pair removes the other too.
    if (!Shell("ip link add tarnprobe0 type veth peer name tarnprobe1") ||
        !Shell("ip link del tarnprobe0"))
        GTEST_SKIP() << "cannot create veth pairs";

    ntsim::BootOptions options;
    options.clock = ntsim::ClockMode::Real;
    options.processors = 2;
    options.system_root = root_.string();
    ntsim::Boot(options);
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    // Set after the assertion, so TearDown does not unload a driver that failed to load.
    driver_loaded_ = true;
}

void LinuxBackendTest::TearDown()
{
    // The callbacks given in StartPorts point into this object and the ports use the driver, so
    // they go before both. A test may already have reset the pointer; doing it again is harmless.
    ports_.reset();  // stops and unregisters
    if (driver_loaded_) ntsim::UnloadDriver();  // the leak check: every frame given back
    if (ntsim::Booted()) ntsim::Shutdown();
}

void LinuxBackendTest::WriteConfig(const std::vector<std::string> &lines) const
{
    std::ofstream out(root_ / "system32" / "drivers" / "tarnconfig.dat", std::ios::binary);
    out << ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n";
    for (const auto &line : lines) out << line << "\r\n";
    out << ";end of port details\r\n";
}

void LinuxBackendTest::AddVeth(const std::string &ours, const std::string &peer, uint16_t port)
{
    // The address is set at creation because the backend derives the port number from it.
    ASSERT_TRUE(Shell("ip link add " + ours + " address " + Text(PortAddress(port)) +
                    " type veth peer name " + peer));
    // Keep the namespace's own stack quiet on the test's wires.
    Shell("sysctl -w net.ipv6.conf." + ours + ".disable_ipv6=1");
    // Neither sysctl result is checked, so a kernel without IPv6 does not fail the setup.
    Shell("sysctl -w net.ipv6.conf." + peer + ".disable_ipv6=1");
    ASSERT_TRUE(Shell("ip link set " + ours + " up"));
    ASSERT_TRUE(Shell("ip link set " + peer + " up"));
    // The carrier follows a moment later (the kernel's link watch).
    ASSERT_TRUE(Eventually([&] { return SysfsOperstate(ours) == "up" && SysfsOperstate(peer) == "up"; }));
}

void LinuxBackendTest::StartPorts(const std::vector<std::string> &interfaces)
{
    adapterlinux::Options options;
    options.log = [this](const std::string &line) {
        // The lock lets the backend call from a thread of its own while the test reads.
        std::lock_guard<std::mutex> guard(log_mutex_);
        log_.push_back(line);
    };
    options.slow_frame = [this](uint16_t port, bool sent, const std::vector<uint8_t> &frame) {
        std::lock_guard<std::mutex> guard(log_mutex_);
        slow_frames_.push_back(SlowFrame{port, sent, frame});
    };
    auto opened = adapterlinux::LinuxPorts::Open(interfaces, options);
    ASSERT_NE(opened.ports, nullptr) << opened.error;
    ports_ = std::move(opened.ports);
    ports_->Start();
}

void LinuxBackendTest::StartStaticPair()
{
    WriteConfig({"001:001:000:0:0:1:001", "002:001:000:0:0:0:001"});
    AddVeth("a1", "b1", 1);
    AddVeth("a2", "b2", 2);
    StartPorts({"a1", "a2"});
}

adapterlinux::PortInfo LinuxBackendTest::Port(uint16_t number) const
{
    // The list is fetched anew on each call, so a wait on a counter must call Port inside its
    // condition.
    for (const auto &port : ports_->Ports()) {
        if (port.port_number == number) return port;
    }
    throw std::logic_error("no port " + std::to_string(number));
}

std::vector<std::string> LinuxBackendTest::Log() const
{
    std::lock_guard<std::mutex> guard(log_mutex_);
    return log_;
}

std::vector<LinuxBackendTest::SlowFrame> LinuxBackendTest::SlowFrames() const
{
    std::lock_guard<std::mutex> guard(log_mutex_);
    return slow_frames_;
}

bool LinuxBackendTest::Logged(const std::string &text) const
{
    // Searches a copy and takes no lock itself; holding the mutex across Log would deadlock. It
    // looks once and does not wait.
    for (const auto &line : Log()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace linuxtest
