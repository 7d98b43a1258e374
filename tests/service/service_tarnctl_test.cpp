// SPDX-License-Identifier: Apache-2.0
// tarnctl against a running tarnd with simulated adapters: reading the
// ports, building static and LACP aggregations, and refusing bad arguments
// without sending anything.
#include <gtest/gtest.h>

#include <algorithm>

#include "service_fixture.h"

namespace servicetest {
namespace {

using TarnctlTest = ServiceTest;

TEST_F(TarnctlTest, CountAndPortsShowEverySimulatedAdapter)
{
    StartService({"--sim", "3,4,5,6"});

    RunResult count = Ctl({"count"});
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "4\n");

    nlohmann::json ports = Ports();
    ASSERT_EQ(ports.size(), 4u);
    int expected = 3;
    for (const nlohmann::json &port : ports) {
        EXPECT_EQ(port["port"], expected++);
        EXPECT_EQ(port["mode"], "none");
        EXPECT_EQ(port["master"], false);
        EXPECT_EQ(port["aggregator"], 0);
        EXPECT_EQ(port["link"], "up");
        EXPECT_TRUE(port["partner"].is_null());
    }
    // The same records as a table: a header and one row per port.
    RunResult table = Ctl({"ports"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out.rfind("PORT  LINK  MODE  ROLE", 0), 0u) << table.out;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 5) << table.out;
    EXPECT_NE(table.out.find("\n6     up    none  -"), std::string::npos) << table.out;
}

TEST_F(TarnctlTest, StaticMasterAndMembersReadBack)
{
    StartService({"--sim", "3,4,5,6", "--partner", "static"});

    // The master is set first, so aggregation 3 is there when ports 4 and 5 name it. Each command
    // has to succeed silently, with nothing on standard output.
    for (const std::vector<std::string> &set : std::vector<std::vector<std::string>>{
             {"set", "3", "--mode", "static", "--master"},
             {"set", "4", "--mode", "static", "--aggregator", "3"},
             {"set", "5", "--mode", "static", "--aggregator", "3"}}) {
        RunResult result = Ctl(set);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "");
    }
    nlohmann::json master = Port(3);
    EXPECT_EQ(master["mode"], "static");
    EXPECT_EQ(master["master"], true);
    // A master reads back its own port number as its aggregator.
    EXPECT_EQ(master["aggregator"], 3);
    EXPECT_EQ(master["collecting"], true);
    EXPECT_EQ(master["distributing"], true);
    for (int member : {4, 5}) {
        nlohmann::json port = Port(member);
        EXPECT_EQ(port["mode"], "static") << member;
        EXPECT_EQ(port["master"], false) << member;
        EXPECT_EQ(port["aggregator"], 3) << member;
        EXPECT_EQ(port["distributing"], true) << member;
    }
    // No command named port 6, so building the aggregation around it must leave it alone.
    EXPECT_EQ(Port(6)["mode"], "none");

    // Out again: a member leaves, then the whole aggregation is dissolved.
    EXPECT_EQ(Ctl({"set", "5", "--mode", "none"}).exit_code, 0);
    EXPECT_EQ(Port(5)["mode"], "none");
    // Port 4 shows that one member leaving does not disturb those that stay.
    EXPECT_EQ(Port(4)["aggregator"], 3);
    EXPECT_EQ(Ctl({"set", "3", "--mode", "none"}).exit_code, 0);
    // Only port 3 was set to none, yet port 4 must read none as well: dissolving the master
    // releases its remaining members.
    for (const nlohmann::json &port : Ports()) EXPECT_EQ(port["mode"], "none") << port.dump();
}

TEST_F(TarnctlTest, LacpPortsAreSetAndSelectedByAnActivePartner)
{
    StartService({"--sim", "3,4", "--partner", "lacp-active", "--partner-rate", "fast"});

    EXPECT_EQ(Ctl({"set", "3", "--mode", "lacp", "--key", "7", "--active", "--short"}).exit_code, 0);
    EXPECT_EQ(Ctl({"set", "4", "--mode", "lacp-individual", "--key", "8"}).exit_code, 0);
    nlohmann::json port = Port(3);
    EXPECT_EQ(port["mode"], "lacp");
    EXPECT_EQ(port["key"], 7);
    EXPECT_EQ(port["activity"], "active");
    EXPECT_EQ(port["timeout"], "short");
    // Neither --master nor --aggregator was given for port 3. In LACP mode it still reads back as
    // master of the aggregator with its own number.
    EXPECT_EQ(port["master"], true);
    EXPECT_EQ(port["aggregator"], 3);
    EXPECT_EQ(Port(4)["mode"], "lacp-individual");
    EXPECT_EQ(Port(4)["key"], 8);

    // LACP runs on the real clock: the partner's LACPDUs select the port
    // (a bounded wait).
    EXPECT_TRUE(WaitForPort(3, [](const nlohmann::json &p) { return p["selected"] == "selected"; },
                            std::chrono::seconds(30)))
        << Port(3).dump();

    // Same key again: the update keeps the port as it is (CompareKey carries
    // the current key); a new key reaches the port.
    EXPECT_EQ(Ctl({"set", "3", "--long"}).exit_code, 0);
    // The command named only --long, so key 7 must survive while the timeout alone changes.
    EXPECT_EQ(Port(3)["key"], 7);
    EXPECT_EQ(Port(3)["timeout"], "long");
    EXPECT_EQ(Ctl({"set", "3", "--key", "9"}).exit_code, 0);
    EXPECT_EQ(Port(3)["key"], 9);
}

TEST_F(TarnctlTest, ConfigurationFileIsAppliedAtRegistration)
{
    // The member's line stands before its master's, and --sim below lists 4 before 3 too, so port
    // 4 names aggregator 3 ahead of the master's own entry. The file has to exist before
    // StartService, because it is applied as the ports register.
    WriteConfigFile(
        ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
        "004:001:000:0:0:0:003\r\n"
        "003:001:000:0:0:1:003\r\n"
        ";end of port details\r\n");
    StartService({"--sim", "4,3,5", "--partner", "static"});

    EXPECT_EQ(Port(3)["master"], true);
    EXPECT_EQ(Port(4)["mode"], "static");
    EXPECT_EQ(Port(4)["aggregator"], 3);
    // Port 5 has no line in the file and stays unconfigured.
    EXPECT_EQ(Port(5)["mode"], "none");
}

// One system identifier for every port: LACP aggregations that share a key
// look like one trunk to the switch, so tarnctl says so wherever it reads the
// table, after a change has been applied, and never on stdout.
TEST_F(TarnctlTest, OneKeyInTwoLacpAggregationsIsWarnedOf)
{
    StartService({"--sim", "3,4,5"});
    const std::string warning = "tarnctl: warning: ports 3, 4 (aggregation 3) and 5 (aggregation 5) advertise key "
                                "7: a switch will bundle them; give each aggregation a key of its own\n";

    for (const std::vector<std::string> &set : std::vector<std::vector<std::string>>{
             {"set", "3", "--mode", "lacp", "--key", "7"},
             {"set", "4", "--mode", "lacp", "--key", "7", "--aggregator", "3"},
             {"set", "5", "--mode", "lacp-individual", "--key", "7"}}) {
        RunResult result = Ctl(set);
        EXPECT_EQ(result.exit_code, 0) << set[1] << ": " << result.err;
        EXPECT_EQ(result.err, "") << set[1];
    }
    ASSERT_EQ(Port(4)["aggregator"], 3);

    // Port 5 leaves its individual state for an aggregation of its own.
    RunResult own = Ctl({"set", "5", "--mode", "lacp"});
    EXPECT_EQ(own.exit_code, 0) << own.err;
    EXPECT_EQ(own.out, "");
    EXPECT_EQ(own.err, warning);
    EXPECT_EQ(Port(5)["aggregator"], 5);

    RunResult table = Ctl({"ports", "--json"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.err, warning);
    EXPECT_EQ(nlohmann::json::parse(table.out).size(), 3u);
    RunResult save = Ctl({"save"});
    EXPECT_EQ(save.exit_code, 0) << save.err;
    EXPECT_EQ(save.err, warning);

    RunResult apart = Ctl({"set", "5", "--key", "8"});
    EXPECT_EQ(apart.exit_code, 0) << apart.err;
    EXPECT_EQ(apart.err, "");
    EXPECT_EQ(Ctl({"ports"}).err, "");
}

// An LACP trunk built and saved with tarnctl: every line names the
// aggregation, and the next start rebuilds one aggregation of the three,
// whatever order the adapters come in.
TEST_F(TarnctlTest, LacpTrunkSavedComesBackAfterARestart)
{
    StartService({"--sim", "3,4,5", "--partner", "lacp-active", "--partner-rate", "fast"});
    ASSERT_EQ(Ctl({"set", "3", "--mode", "lacp", "--key", "7", "--active", "--short"}).exit_code, 0);
    ASSERT_EQ(Ctl({"set", "4", "--mode", "lacp", "--key", "7", "--active", "--short", "--aggregator", "3"}).exit_code,
              0);
    RunResult saved = Ctl({"set", "5", "--mode", "lacp", "--key", "7", "--active", "--short", "--aggregator", "3",
                           "--save"});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(saved.err, "");
    EXPECT_EQ(ReadFile(root_ + "/system32/drivers/tarnconfig.dat"),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              "003:003:007:1:1:1:003\r\n"
              "004:003:007:1:1:1:003\r\n"
              "005:003:007:1:1:1:003\r\n"
              ";end of port details\r\n");

    ASSERT_EQ(StopService(), 0);
    StartService({"--sim", "5,3,4", "--partner", "lacp-active", "--partner-rate", "fast"});
    for (int port : {3, 4, 5}) {
        nlohmann::json p = Port(port);
        EXPECT_EQ(p["mode"], "lacp") << p.dump();
        EXPECT_EQ(p["key"], 7) << p.dump();
        EXPECT_EQ(p["aggregator"], 3) << p.dump();
    }
    // One aggregation, so nothing to warn of.
    EXPECT_EQ(Ctl({"ports"}).err, "");
}

// The two command sequences that once left ports on a freed aggregator (the
// read-back showed the pool's fill pattern, and tarnd died a minute later):
// every command takes effect and every port ends in an aggregation of a
// registered port, or in none.
struct GroupSequence {
    const char *name;
    std::vector<std::vector<std::string>> commands;
    std::vector<const char *> modes;  // ports 3, 4, 5 at the end
};

class GroupSequenceTest : public ServiceTest, public ::testing::WithParamInterface<GroupSequence> {};

TEST_P(GroupSequenceTest, LeavesEveryPortOnALiveAggregator)
{
    WriteConfigFile(
        ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
        "003:001:000:0:0:1:003\r\n"
        "004:001:000:0:0:0:003\r\n"
        "005:001:000:0:0:0:003\r\n"
        ";end of port details\r\n");
    StartService({"--sim", "3,4,5", "--partner", "lacp-active", "--partner-rate", "fast"});
    for (const std::vector<std::string> &command : GetParam().commands) {
        RunResult result = Ctl(command);
        EXPECT_EQ(result.exit_code, 0) << command[1] << " " << command[3] << ": " << result.err;
    }
    nlohmann::json ports = Ports();
    ASSERT_EQ(ports.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const nlohmann::json &port = ports[i];
        EXPECT_EQ(port["mode"], GetParam().modes[i]) << port.dump();
        const int aggregator = port["aggregator"];
        if (port["mode"] == "none") {
            EXPECT_EQ(aggregator, 0) << port.dump();
        } else {
            EXPECT_TRUE(aggregator >= 3 && aggregator <= 5) << port.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tarnctl, GroupSequenceTest,
    ::testing::Values(
        GroupSequence{"MemberToIndividualThenMasterToNone",
                      {{"set", "5", "--mode", "lacp-individual"}, {"set", "3", "--mode", "none"}},
                      {"none", "lacp-individual", "lacp-individual"}},
        GroupSequence{"MasterToLacpAndBackThenMemberToNone",
                      {{"set", "3", "--mode", "lacp", "--key", "7", "--active", "--short"},
                       {"set", "3", "--mode", "static", "--master"},
                       {"set", "3", "--mode", "lacp-individual"},
                       {"set", "5", "--mode", "none"}},
                      {"lacp-individual", "lacp", "none"}}),
    [](const ::testing::TestParamInfo<GroupSequence> &info) { return std::string(info.param.name); });

// One refused command line: what labels it in failure messages, args is passed to Ctl, and reason
// must occur in the error output.
struct BadArguments {
    const char *what;
    std::vector<std::string> args;
    const char *reason;   // part of the one-line reason
};

TEST_F(TarnctlTest, BadArgumentsExit2AndSendNothing)
{
    StartService({"--sim", "3,4"});
    const std::string before = Ports().dump();
    const size_t opens = CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n");

    const BadArguments cases[] = {
        {"port 0", {"set", "0", "--mode", "static", "--master"}, "PORT"},
        {"port 256", {"set", "256", "--mode", "static", "--master"}, "PORT"},
        {"port not a number", {"set", "three"}, "PORT"},
        {"key above 999", {"set", "3", "--key", "1000"}, "key 1000 is out of range 0..999"},
        {"nothing to set", {"set", "3"}, "nothing to set"},
        {"show port 0", {"show", "0"}, "port 0 is out of range 1..255"},
        {"unknown mode", {"set", "3", "--mode", "gec"}, "--mode"},
        {"active and passive", {"set", "3", "--active", "--passive"}, "excludes"},
        {"short and long", {"set", "3", "--short", "--long"}, "excludes"},
        {"aggregator above 255", {"set", "3", "--aggregator", "256"}, "--aggregator"},
        {"master of another aggregation", {"set", "3", "--master", "--aggregator", "4"}, "contradict"},
        {"mode none with an aggregator", {"set", "3", "--mode", "none", "--aggregator", "4"}, "mode none"},
        {"no command", {}, "subcommand"},
        {"unknown command", {"frob"}, "subcommand"},
    };
    for (const BadArguments &c : cases) {
        RunResult result = Ctl(c.args);
        EXPECT_EQ(result.exit_code, 2) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
    }
    // None of them opened the device.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), opens);

    // Judged against the port's record: static with neither master nor
    // aggregator is refused after reading, before anything is set.
    RunResult neither = Ctl({"set", "3", "--mode", "static"});
    EXPECT_EQ(neither.exit_code, 2) << neither.err;
    EXPECT_NE(neither.err.find("master"), std::string::npos) << neither.err;
    EXPECT_EQ(Ports().dump(), before);
}

TEST_F(TarnctlTest, UnregisteredPortIsAFailedRequest)
{
    StartService({"--sim", "3"});
    // Port 9 is within the valid range and the options agree, so the arguments pass. Only the
    // driver's lack of such a port fails the request, hence exit code 1 instead of 2.
    RunResult result = Ctl({"set", "9", "--mode", "static", "--master"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "tarnctl: port 9 is not registered with the driver\n");
}

TEST_F(TarnctlTest, HelpForEveryProgram)
{
    for (const char *program : {kTarnd, kTarnctl}) {
        RunResult help = RunProgram(program, {"--help"});
        EXPECT_EQ(help.exit_code, 0) << program;
        EXPECT_NE(help.out.find("--root"), std::string::npos) << program << help.out;
    }
    // The subcommand has a help text of its own, which must list the options of set.
    RunResult set_help = RunProgram(kTarnctl, {"set", "--help"});
    EXPECT_EQ(set_help.exit_code, 0);
    EXPECT_NE(set_help.out.find("--aggregator"), std::string::npos) << set_help.out;
}

}  // namespace
}  // namespace servicetest
