// SPDX-License-Identifier: Apache-2.0
// tarnctl against a running tarnd with the simulated partner: show and its
// reasons on the real clock, set that reads back and says what happened,
// save and set --save that bring a trunk back after a restart, and a
// device held by another client.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "control_client.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

namespace ctl = tarn::control;

// Checks what tarnctl tells a user against the state a running tarnd really has. The helpers run
// show with --json and pick out the reason a port is not distributing; an empty reason means that
// it is. Because the protocol timers run on the real clock, the LACP tests poll with deadlines
// longer than the waits they expect, and the first can take over a minute. Other tests restart the
// service on the same root or hold its single-client device open from the test process.
class ShowService : public ServiceTest {
protected:
    // Each call is a new tarnctl run, so two calls may see different states; fields that must
    // agree should come from one result. Output that is not JSON gives a discarded value instead
    // of an exception.
    nlohmann::json ShowPort(int port)
    {
        RunResult result = Ctl({"show", std::to_string(port), "--json"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return nlohmann::json::parse(result.out, nullptr, false);
    }
    // The fallback "?" is neither empty nor one of the expected prefixes, so an answer without a
    // reason cannot pass for a distributing port.
    std::string ReasonOf(int port) { return ShowPort(port).value("reason", std::string("?")); }
    bool WaitForReason(int port, const std::function<bool(const std::string &)> &predicate,
                       std::chrono::seconds deadline)
    {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (predicate(ReasonOf(port))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // One last look after the deadline, so a change during the final sleep still counts and a
        // zero deadline gets one check.
        return predicate(ReasonOf(port));
    }
    static bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }
};

TEST_F(ShowService, LacpBringUpWaitsThenDistributes)
{
    StartService({"--sim", "3,4", "--partner", "lacp-active", "--partner-rate", "fast"});
    EXPECT_EQ(ReasonOf(3), "not configured");
    RunResult text = Ctl({"show", "4"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out.rfind("port 4: none, link up 1000 Mb/s full duplex\n  not distributing: not configured\n", 0), 0u)
        << text.out;

    // The port is set without --active, so the exchange relies on the partner, which was started
    // as lacp-active.
    ASSERT_EQ(Ctl({"set", "3", "--mode", "lacp", "--key", "7", "--short"}).exit_code, 0);
    std::string waiting = ReasonOf(3);
    ASSERT_TRUE(StartsWith(waiting, "waiting: wait_while ")) << waiting;
    // stoi stops at the first character that is not a digit, so only the seconds after the prefix
    // are read.
    int left = std::stoi(waiting.substr(std::string("waiting: wait_while ").size()));
    // The wait starts at 60 and counts down; the lower bound leaves up to 10 seconds for the two
    // tarnctl runs on a slow machine.
    EXPECT_GE(left, 50);
    EXPECT_LE(left, 60);
    RunResult shown = Ctl({"show", "3"});
    EXPECT_NE(shown.out.find("\n  not distributing: waiting: wait_while "), std::string::npos) << shown.out;

    // The driver's wait is 60 s on the real clock.
    ASSERT_TRUE(WaitForReason(3, [](const std::string &r) { return r.empty(); }, std::chrono::seconds(75)))
        << ReasonOf(3);
    nlohmann::json port = ShowPort(3);
    EXPECT_EQ(port["distributing"], true);
    EXPECT_EQ(port["mux"]["state"], "DISTRIBUTING");
    EXPECT_EQ(port["partner"]["defaulted"], false);
    EXPECT_GT(port["counters"]["lacpdus_received"].get<int>(), 0);
    // The ports table must tell the same story as show for this port.
    nlohmann::json row = Port(3);
    EXPECT_EQ(row["link"], "up");
    EXPECT_EQ(row["partner"]["defaulted"], false);
}

TEST_F(ShowService, SilentPartnerIsNamedWithItsSilence)
{
    StartService({"--sim", "3", "--partner", "silent"});
    ASSERT_EQ(Ctl({"set", "3", "--mode", "lacp-individual", "--short"}).exit_code, 0);
    // Never heard: the partner values are the defaults from the start, and
    // the receive machine gives up waiting 3 s later.
    EXPECT_TRUE(StartsWith(ReasonOf(3), "partner defaulted: no LACPDU for ")) << ReasonOf(3);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends on the state or on the deadline without failing; the check below decides which
    // it was.
    while (ShowPort(3)["receive"]["state"] != "DEFAULTED" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // State, partner and reason are taken from one answer, so they describe the same moment.
    nlohmann::json port = ShowPort(3);
    EXPECT_EQ(port["receive"]["state"], "DEFAULTED");
    EXPECT_EQ(port["partner"]["defaulted"], true);
    std::string reason = port["reason"];
    ASSERT_TRUE(StartsWith(reason, "partner defaulted: no LACPDU for ")) << reason;
    // The receive machine defaults after 3 seconds of silence, so once the state is DEFAULTED the
    // reported silence cannot be shorter.
    EXPECT_GE(std::stoi(reason.substr(std::string("partner defaulted: no LACPDU for ").size())), 3) << reason;
    EXPECT_EQ(Port(3)["partner"]["defaulted"], true);
}

TEST_F(ShowService, ShowOfAnUnregisteredPortFails)
{
    StartService({"--sim", "3"});
    RunResult result = Ctl({"show", "9"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "tarnctl: port 9 is not registered with the driver\n");
}

TEST_F(ShowService, SetReadsBackAndSaysWhyTheDriverLeftThePort)
{
    StartService({"--sim", "3,4,5", "--partner", "static"});
    RunResult member = Ctl({"set", "4", "--mode", "static", "--aggregator", "9"});
    EXPECT_EQ(member.exit_code, 1);
    EXPECT_EQ(member.err, "tarnctl: port 4 stays unconfigured: aggregation 9 has no configured master\n");
    // Port 5 exists but is not configured, while 9 above is no port at all; both must give the
    // same kind of message.
    RunResult unconfigured_master = Ctl({"set", "4", "--mode", "static", "--aggregator", "5"});
    EXPECT_EQ(unconfigured_master.exit_code, 1);
    EXPECT_EQ(unconfigured_master.err, "tarnctl: port 4 stays unconfigured: aggregation 5 has no configured master\n");
    // The refused requests must leave the port as it was.
    EXPECT_EQ(Port(4)["mode"], "none");

    RunResult master = Ctl({"set", "3", "--mode", "static", "--master"});
    EXPECT_EQ(master.exit_code, 0) << master.err;
    // A successful set prints nothing on either stream.
    EXPECT_EQ(master.out + master.err, "");
    RunResult joined = Ctl({"set", "4", "--mode", "static", "--aggregator", "3"});
    EXPECT_EQ(joined.exit_code, 0) << joined.err;
    EXPECT_EQ(joined.out + joined.err, "");
}

TEST_F(ShowService, SaveWritesTheTableThatTheNextStartApplies)
{
    StartService({"--sim", "3,4,5", "--partner", "static"});
    ASSERT_EQ(Ctl({"set", "3", "--mode", "static", "--master"}).exit_code, 0);
    RunResult saved = Ctl({"set", "4", "--mode", "static", "--aggregator", "3", "--save"});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // Saving with port 4 writes every port, including port 3, which was set without --save. The
    // sixth field is 1 only for the master, and the last names the aggregation, so 3 and 4 both
    // end in 003. The unconfigured port 5 still gets a row, all zeros after its number.
    EXPECT_EQ(ReadFile(root_ + "/system32/drivers/tarnconfig.dat"),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              "003:001:000:0:0:1:003\r\n"
              "004:001:000:0:0:0:003\r\n"
              "005:000:000:0:0:0:000\r\n"
              ";end of port details\r\n");

    // The trunk comes back at the next start of the service.
    ASSERT_EQ(StopService(), 0);
    // Port 4 is now listed before its master, so the saved trunk must come back whatever the order
    // of the ports.
    StartService({"--sim", "4,5,3", "--partner", "static"});
    EXPECT_EQ(Port(3)["master"], true);
    EXPECT_EQ(Port(4)["mode"], "static");
    EXPECT_EQ(Port(4)["aggregator"], 3);
    EXPECT_EQ(Port(5)["mode"], "none");

    // save alone writes what the driver has now.
    ASSERT_EQ(Ctl({"set", "5", "--mode", "static", "--aggregator", "3"}).exit_code, 0);
    RunResult again = Ctl({"save"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_NE(ReadFile(root_ + "/system32/drivers/tarnconfig.dat").find("005:001:000:0:0:0:003\r\n"),
              std::string::npos);
}

TEST_F(ShowService, FailedSetSavesNothing)
{
    StartService({"--sim", "3,4"});
    // Port 3 is no master, so the set fails, and the save that would follow it must not happen.
    RunResult result = Ctl({"set", "4", "--mode", "static", "--aggregator", "3", "--save"});
    EXPECT_EQ(result.exit_code, 1);
    // The root is new for this test, so any file here could only have come from the failed
    // command.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/system32/drivers/tarnconfig.dat"));
}

TEST_F(ShowService, BusyDeviceIsWaitedForUpToTheGivenTime)
{
    StartService({"--sim", "3,4"});
    ctl::ControlClient::OpenResult holder = ctl::ControlClient::Open(root_ + "/tarn.sock");
    ASSERT_TRUE(holder.client) << holder.error;
    // The holder lets go after 0.7 seconds, well inside the 10 seconds tarnctl may wait. The
    // thread uses holder by reference, so it must be joined before holder goes out of scope.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        holder.client->Close();
    });
    RunResult set = Ctl({"--wait", "10", "set", "3", "--mode", "static", "--master"});
    release.join();
    EXPECT_EQ(set.exit_code, 0) << set.err;
    // This opens the device again, which works only because the holder has closed it.
    EXPECT_EQ(Port(3)["master"], true);

    // Nobody releases the device this time, so tarnctl must give up after 0.3 seconds, reported as
    // 300 ms.
    ctl::ControlClient::OpenResult again = ctl::ControlClient::Open(root_ + "/tarn.sock");
    ASSERT_TRUE(again.client) << again.error;
    RunResult busy = Ctl({"--wait", "0.3", "count"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err,
              "tarnctl: the control device is held by another client (it admits one at a time) (waited 300 ms)\n");
}

TEST_F(ShowService, WatchRefreshesTheTableAndReleasesTheDeviceBetween)
{
    StartService({"--sim", "3,4"});
    RunResult watch = Ctl({"watch", "--interval", "0.2", "--count", "3"});
    EXPECT_EQ(watch.exit_code, 0) << watch.err;
    // Not a terminal: the refreshes follow each other, separated by a blank line.
    size_t tables = 0;
    // Counts the tables by their heading, which appears once in each refresh; --count 3 must give
    // exactly three.
    for (size_t at = watch.out.find("PORT  LINK"); at != std::string::npos; at = watch.out.find("PORT  LINK", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 3u) << watch.out;
    EXPECT_NE(watch.out.find("port 3: not configured\n"), std::string::npos) << watch.out;
    // Output to a pipe must hold no terminal escape sequences, such as one that clears the screen.
    EXPECT_EQ(watch.out.find("\x1b["), std::string::npos);
    RunResult one = Ctl({"watch", "4", "--count", "1"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    // With a port number, watch prints that port's show text instead of the table.
    EXPECT_EQ(one.out.rfind("port 4: none", 0), 0u) << one.out;
}

}  // namespace
}  // namespace servicetest
