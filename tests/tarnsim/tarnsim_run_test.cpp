// SPDX-License-Identifier: Apache-2.0
// tarnsim as a whole, in process: the exit codes, what the timeline says
// about the driver's answers, and where the system root comes from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "root.h"
#include "timeline.h"

namespace tarnsim {
namespace {

namespace fs = std::filesystem;

// What one in-process run left behind. The code starts at -1, which no test here expects, so an
// unfilled result cannot pass for a real exit code.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Gives each test a directory of its own, and runs tarnsim inside the test process with both
// output streams captured as strings.
class TarnsimRunTest : public ::testing::Test {
protected:
    TarnsimRunTest()
    {
        // current_test_info() is null outside a running test; gtest builds the fixture as part of
        // the test, so the name is available here. The pid keeps concurrent processes from sharing
        // a directory.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tarnsim-run-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // root_ is only named, not created. Tests for runs that must do nothing rely on this when
        // they check that it still does not exist.
        root_ = dir_ / "root";
    }
    ~TarnsimRunTest() override
    {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writes the scenario as t.scn and runs tarnsim on it with the options.
    RunResult Run(const std::string &scenario, std::vector<std::string> options = {})
    {
        fs::path file = dir_ / "t.scn";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before RunTarnsim reads it.
        std::ofstream(file) << scenario;
        std::vector<std::string> args = {"tarnsim"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file.string());
        std::vector<const char *> argv;
        // These pointers refer into the strings of args, so args must be complete before this loop
        // and stay unchanged until RunTarnsim returns.
        for (const std::string &arg : args) argv.push_back(arg.c_str());
        std::ostringstream out, err;
        RunResult result;
        result.code = RunTarnsim(static_cast<int>(argv.size()), argv.data(), out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }
    RunResult RunInRoot(const std::string &scenario) { return Run(scenario, {"--root", root_.string()}); }

    fs::path dir_;
    fs::path root_;
};

const char kStaticTrunk[] =
    "adapters 3,4,5\n"
    "config 3 static 0 passive long master 3\n"
    "config 4 static 0 passive long member 3\n"
    "config 5 static 0 passive long member 3\n"
    "register 3,4,5\n";

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(TarnsimRunTest, FailedExpectationsAreReportedWithFileAndLineAndExitOne)
{
    RunResult r = RunInRoot(std::string(kStaticTrunk) +
                            "link 5 down\n"
                            "expect port 5 distributing\n"          // line 7: fails
                            "expect port 4 distributing\n"
                            "send 3 100 16\n"
                            "expect wires 5 carry\n"                // line 10: fails
                            "expect port 9 master\n");              // line 11: fails
    EXPECT_EQ(r.code, 1);
    std::string t = (dir_ / "t.scn").string();
    EXPECT_EQ(r.err, t + ":7: expectation failed: expect port 5 distributing: port 5: expected distributing, "
                         "found not distributing\n" +
                         t + ":10: expectation failed: expect wires 5 carry: wire 5: expected carry, found 0 data "
                             "frames\n" +
                         t + ":11: expectation failed: expect port 9 master: port 9 is not registered\n");
    EXPECT_TRUE(Has(r.out, "[   0.000s] > expect port 4 distributing: ok\n"));
    EXPECT_TRUE(Has(r.out, "[   0.000s] > expect port 5 distributing: FAILED, port 5: expected distributing, "
                           "found not distributing\n"));
    EXPECT_TRUE(Has(r.out, "3 of 4 expectations failed\n"));
    // The run still ends cleanly.
    EXPECT_TRUE(Has(r.out, "driver unloaded, nothing left behind\n"));
}

TEST_F(TarnsimRunTest, BadScenarioIsOneLineAndExitTwoWithoutRunning)
{
    RunResult r = RunInRoot("adapters 3\nregister 3\nsend 3 ten 4\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, (dir_ / "t.scn").string() + ":3: frame count must be a decimal number, not \"ten\"\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(TarnsimRunTest, BadCommandLineIsOneLineAndExitTwo)
{
    RunResult r = Run("quit\n", {"--seed", "many"});
    EXPECT_EQ(r.code, 2);
    // Only the number of lines and the option's name are checked, so the rest of the message may
    // change without failing the test.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(Has(r.err, "--seed")) << r.err;

    // Run() writes the scenario file before each call, so the case of a missing file has to call
    // RunTarnsim directly.
    std::vector<const char *> argv = {"tarnsim", "/nonexistent/x.scn"};
    std::ostringstream out, err;
    EXPECT_EQ(RunTarnsim(2, argv.data(), out, err), 2);
    EXPECT_EQ(err.str(), "tarnsim: cannot open /nonexistent/x.scn: No such file or directory\n");
}

TEST_F(TarnsimRunTest, CheckParsesAndRunsNothing)
{
    // Five trunk lines plus one expectation make the 6 commands reported. The expectation is
    // counted but not evaluated.
    RunResult r = Run(std::string(kStaticTrunk) + "expect port 3 master\n", {"--check", "--root", root_.string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, (dir_ / "t.scn").string() + ": 6 commands, no errors\n");
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(TarnsimRunTest, RootComesFromTheEnvironmentWithoutTheOption)
{
    ::setenv(kRootVariable, root_.c_str(), 1);
    // No --root is passed here, so the variable decides. It is set only around this call and does
    // not carry over into later tests of the same process.
    RunResult r = Run("config 3 static 0 passive long master 3\n");
    ::unsetenv(kRootVariable);
    EXPECT_EQ(r.code, 0) << r.err;
    // Binary mode keeps the carriage returns, which are part of the expected bytes. In the record,
    // 003 is the port, 001 static mode, 000 the key, then 0 for passive, 0 for long, 1 for master
    // and 003 for the aggregation.
    std::ifstream file(root_ / "system32" / "drivers" / "tarnconfig.dat", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              "003:001:000:0:0:1:003\r\n"
              ";end of port details\r\n");
}

TEST(TarnsimRootTest, OptionThenEnvironmentThenDefault)
{
    // An empty option counts as not given, and an empty variable is treated like an unset one
    // (null); both fall through to the next source.
    EXPECT_EQ(ResolveRoot("/a", "/b"), "/a");
    EXPECT_EQ(ResolveRoot("", "/b"), "/b");
    EXPECT_EQ(ResolveRoot("", ""), "/var/lib/tarn");
    EXPECT_EQ(ResolveRoot("", nullptr), "/var/lib/tarn");
}

TEST(TarnsimTimeStampTest, MillisecondsOfVirtualTime)
{
    // Time is in 100 ns units: 600000000 / 10000000 is 60 s. 5009999 is 500.9999 ms and is cut to
    // 0.500, not rounded up. Seconds are padded to four places, and a longer value such as 12345
    // widens the field.
    EXPECT_EQ(TimeStamp(0), "[   0.000s]");
    EXPECT_EQ(TimeStamp(600000000), "[  60.000s]");
    EXPECT_EQ(TimeStamp(5009999), "[   0.500s]");
    EXPECT_EQ(TimeStamp(123456780000ull), "[12345.678s]");
}

TEST_F(TarnsimRunTest, DiagnosticsSayWhyAPortWaits)
{
    RunResult r = RunInRoot(
        "adapters 3\npartner lacp-active fast\nregister 3\nset 3 mode=lacp key=7 short\nadvance 18s\n"
        "show diagnostics\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "  1 port in the driver's diagnostics:\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "    port 3: lacp, master, link up 1000 Mb/s full duplex\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "    not distributing: waiting: wait_while 42 s left\n")) << r.out;
}

TEST_F(TarnsimRunTest, WithoutAFileEveryPortRegistersUnconfigured)
{
    RunResult r = RunInRoot("adapters 3\nregister 3\nshow file\nshow ports\nexpect port 3 registered mode=none\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "  port 3 registered: STATUS_NO_SUCH_FILE\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "  tarnconfig.dat does not exist\n"));
    // The table itself is pinned by the port view's own test.
    EXPECT_TRUE(Has(r.out, "    3     up    none  -     -    -    -         -        -         -      -\n")) << r.out;
}

TEST_F(TarnsimRunTest, SetSendsTheReadBackRecordWithTheNamedChanges)
{
    // Each set starts from the record read back from the driver and changes only the named fields,
    // so the later requests for port 4 show what the driver kept from the earlier ones.
    RunResult r = RunInRoot(
        "adapters 3,4\nfile empty\nregister 3,4\n"
        "set 3 mode=static master agg=3\n"
        "set 4 mode=static member agg=3\n"
        "expect port 4 mode=static member agg=3 collecting distributing\n"
        "set 4 key=7\n"                    // static mode takes no key: nothing changes
        "expect port 4 key=0\n"
        "set 4 mode=none\n"
        "expect port 4 mode=none !member\n"
        "expect port 3 master\n");
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_TRUE(Has(r.out, "  IOCTL_SET_PORT 003:001:000:0:0:1:003: STATUS_SUCCESS\n")) << r.out;
    // The key 7 travels in the request and the driver answers success, but the expectation after
    // it reads key 0: success does not mean that each field was taken over.
    EXPECT_TRUE(Has(r.out, "  IOCTL_SET_PORT 004:001:007:0:0:0:003: STATUS_SUCCESS\n")) << r.out;
    // Only the mode was named, so aggregation 003 is carried along from the read-back record. The
    // key is 000 again because the 7 was not kept.
    EXPECT_TRUE(Has(r.out, "  IOCTL_SET_PORT 004:000:000:0:0:0:003: STATUS_SUCCESS\n")) << r.out;
}

TEST_F(TarnsimRunTest, OnlyTheMasterPortSendsThroughTheAggregation)
{
    // Port 6 is added after the trunk without a config line, so it stays outside the aggregation.
    // Each sent expectation follows the send it judges: 10 frames over 2 classes, numbered 0..1.
    RunResult r = RunInRoot(std::string(kStaticTrunk) +
                            "adapters 6\nregister 6\n"
                            "send 4 10 2\n"        // a member: the driver refuses
                            "expect sent 0\n"
                            "send 6 10 2\n"        // not aggregated: the adapter sends by itself
                            "expect sent all\n"
                            "expect wires 6 data=10\n"
                            "expect wires 3,4,5 idle\n");
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_TRUE(Has(r.out, "  0 of 10 frames to classes 0..1 accepted\n"
                           "[   0.000s]   10 of 10 packet arrays not taken whole, 10 with status -1\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "  10 of 10 frames to classes 0..1 accepted, sent by the adapter itself (port not "
                           "aggregated)\n"));
}

TEST_F(TarnsimRunTest, DebugOutputCarriesItsVirtualTime)
{
    // The first show log prints what has gathered so far, so the second finds nothing new. After
    // log on, lines appear as they arise, and the last show log is empty as well.
    RunResult r = RunInRoot(std::string(kStaticTrunk) +
                            "show log\nshow log\n"
                            "log on\n"
                            "advance 15500ms\n"
                            "link 4 down\n"
                            "show log\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // Every line once, in order, stamped with the time it was printed.
    EXPECT_TRUE(Has(r.out, "[   0.000s] | TARN.SYS: entering DriverEntry\n"));
    EXPECT_TRUE(Has(r.out, "[   0.000s] > show log\n[   0.000s]   no new debug output\n")) << r.out;
    // One unbroken string pins the order: the load lines carry 15.000s although the advance runs
    // on to 15.500s, and the link message stands between the command's echo and its result.
    EXPECT_TRUE(Has(r.out, "[  15.000s] | Load on Port 0x3 = 0x0\n"
                           "[  15.000s] | Load on Port 0x4 = 0x0\n"
                           "[  15.000s] | Load on Port 0x5 = 0x0\n"
                           "[  15.500s] > link 4 down\n"
                           "[  15.500s] | LacpAdapterStatusCheck : Link is down, Port 0x4\n"
                           "[  15.500s]   port 4 link down\n"
                           "[  15.500s] > show log\n"
                           "[  15.500s]   no new debug output\n"))
        << r.out;
    // First and last position being equal means a single occurrence; the check above has already
    // ruled out that there is none.
    EXPECT_EQ(r.out.find("Load on Port 0x3 = 0x0"), r.out.rfind("Load on Port 0x3 = 0x0"));
}


// --replay: a seed's run again; bad names and step lists are one line and
// exit 2 before anything runs.
struct ReplayCase {
    const char *name;
    std::vector<std::string> options;
    int code;
    std::string err;  // how stderr begins; one line or none
};

class TarnsimReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(TarnsimReplayTest, ExitAndMessage)
{
    const ReplayCase &c = GetParam();
    std::vector<std::string> args = {"tarnsim"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<const char *> argv;
    for (const std::string &arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(RunTarnsim(static_cast<int>(argv.size()), argv.data(), out, err), c.code) << out.str();
    const std::string text = err.str();
    EXPECT_EQ(text.substr(0, c.err.size()), c.err);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.err.empty() ? 0 : 1) << text;
    if (c.code == 0) {
        EXPECT_TRUE(Has(out.str(), "every invariant held\n")) << out.str();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnsimReplayTest,
    ::testing::Values(ReplayCase{"Passes", {"--replay", "1"}, 0, ""},
                      ReplayCase{"ChosenSteps", {"--replay", "1", "--steps", "1,2"}, 0, ""},
                      ReplayCase{"IgnoredInvariant", {"--replay", "1", "--ignore", "down-link,class-order"}, 0, ""},
                      ReplayCase{"UnknownInvariant",
                                 {"--replay", "1", "--ignore", "down-link,no-such"},
                                 2,
                                 "tarnsim: --ignore: no invariant is named no-such"},
                      ReplayCase{"StepsOutOfOrder",
                                 {"--replay", "1", "--steps", "3,2"},
                                 2,
                                 "tarnsim: --steps wants ascending step numbers 1.."}),
    [](const ::testing::TestParamInfo<ReplayCase> &info) { return info.param.name; });

}  // namespace
}  // namespace tarnsim
