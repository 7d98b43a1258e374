// SPDX-License-Identifier: Apache-2.0
// Opening interfaces the backend cannot use fails with the reason and
// leaves nothing behind: no port registered, no TAP created.
#include <filesystem>

#include "linux_fixture.h"
#include "tarn_internal.h"

namespace linuxtest {
namespace {

// One case: the commands prepare the namespace, then opening the interfaces must fail with an
// error containing the reason.
struct Refusal {
    const char *name;
    std::vector<std::string> setup;       // shell commands
    std::vector<std::string> interfaces;
    const char *reason;                   // part of the error text
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// structure.
void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class OpenRefusal : public LinuxBackendTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OpenRefusal, ReportsTheReasonAndRegistersNothing)
{
    const Refusal &c = GetParam();
    for (const auto &command : c.setup) ASSERT_TRUE(Shell(command)) << command;

    auto opened = adapterlinux::LinuxPorts::Open(c.interfaces);
    EXPECT_EQ(opened.ports, nullptr);
    EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
    // In cases such as Unknown the first interface is usable and a later one is not, so this also
    // shows that the good one was not left registered.
    EXPECT_EQ(AdapterCount, 0u);
    for (unsigned port = 1; port <= 3; ++port) {
        std::string tap = "tarn" + std::to_string(port);
        // Only TUN and TAP devices have tun_flags, so the veth that TapNameTaken itself names
        // tarn1 is not counted as a leftover.
        EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + tap + "/tun_flags"))
            << "TAP " << tap << " left behind";
    }
}

// The last address byte plus one is the port number: e1 becomes port 1 and e2 port 2. Creating a
// pair leaves it down, which the Down case relies on by omitting kUp2.
const std::string kVeth1 = "ip link add e1 address 02:54:41:52:4e:00 type veth peer name f1";
const std::string kVeth2 = "ip link add e2 address 02:54:41:52:4e:01 type veth peer name f2";
const std::string kUp1 = "ip link set e1 up";
const std::string kUp2 = "ip link set e2 up";

// SamePortNumber uses addresses that differ in the middle but both end in 00, so both give port 1.
// In PortNumberBeyond255 the last byte ff gives 255 + 1 = 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefusal,
    ::testing::Values(
        Refusal{"Unknown", {kVeth1, kUp1}, {"e1", "nosuch0"}, "interface nosuch0: no such interface"},
        Refusal{"Loopback", {}, {"lo"}, "interface lo: not an Ethernet interface"},
        Refusal{"Down", {kVeth1, kUp1, kVeth2}, {"e1", "e2"}, "interface e2: is down"},
        Refusal{"SamePortNumber",
                {kVeth1, kUp1, "ip link add e3 address 02:00:00:00:00:00 type veth peer name f3",
                 "ip link set e3 up"},
                {"e1", "e3"},
                "interfaces e1 and e3 would both be port 1"},
        Refusal{"PortNumberBeyond255",
                {"ip link add e4 address 02:54:41:52:4e:ff type veth peer name f4", "ip link set e4 up"},
                {"e4"},
                "gives port number 256"},
        Refusal{"GivenTwice", {kVeth1, kUp1, kVeth2, kUp2}, {"e1", "e2", "e1"}, "interface e1: given twice"},
        Refusal{"TapNameTaken",
                {kVeth1, kUp1, "ip link add tarn1 type veth peer name f9"},
                {"e1"},
                "interface e1: TAP tarn1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SplitInterfaceList, DropsEmptyItems)
{
    EXPECT_EQ(adapterlinux::SplitInterfaceList("eth1,eth2"), (std::vector<std::string>{"eth1", "eth2"}));
    // Three empty items are dropped here: one before the name, one between the two last commas and
    // one after them.
    EXPECT_EQ(adapterlinux::SplitInterfaceList(",eth1,,"), (std::vector<std::string>{"eth1"}));
    EXPECT_TRUE(adapterlinux::SplitInterfaceList("").empty());
}

}  // namespace
}  // namespace linuxtest
