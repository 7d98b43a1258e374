// SPDX-License-Identifier: Apache-2.0
// tarnd under abuse: two services started at once on one root, clients
// that connect and say nothing, clients that vanish, a log on a full disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "control_client.h"
#include "control_protocol.h"
#include "raw_connection.h"
#include "service_fixture.h"
#include "socket_io.h"
#include "system_root.h"

namespace servicetest {
namespace {

namespace ctl = tarn::control;

// Runs tarnd through contention and misbehaving clients and checks that it keeps serving. The
// tests start it through the fixture or, where they need two at once or a special log, as a
// BackgroundProcess of their own. RawConnection plays the idle or vanishing client, and Ctl the
// ordinary one whose success shows that service goes on. The evidence comes from exit codes, the
// services' own output files and counts of driver lines in the debug log.
bool Exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Counts matches that do not overlap, as each search resumes what.size() past the last hit: "aa"
// in "aaaa" gives 2. An empty what is not allowed, since the search would never move on.
size_t Count(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Only the major is set; the rest keeps the defaults of RequestHeader.
ctl::RequestHeader CreateRequest()
{
    ctl::RequestHeader header;
    header.major = ctl::kMajorCreate;
    return header;
}

using AbuseTest = ServiceTest;

TEST_F(AbuseTest, TwoServicesStartedAtOnceOnOneRootExactlyOneServes)
{
    const std::string socket = tarn::ControlSocketPath(root_);
    const std::string pid_file = tarn::PidFilePath(root_);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both are destroyed at the end of the round, which kills whichever still runs if an
        // assertion leaves early.
        BackgroundProcess first, second;
        // Each service simulates one port, 3 or 4, so the count below is 1 whoever wins.
        ASSERT_TRUE(first.Start(kTarnd, {"--root", root_, "--sim", "3", "--log", root_ + "/first.log"},
                                root_ + "/first.out"));
        ASSERT_TRUE(second.Start(kTarnd, {"--root", root_, "--sim", "4", "--log", root_ + "/second.log"},
                                 root_ + "/second.out"));
        // The one that lost exits with its reason; the other serves.
        BackgroundProcess *winner = nullptr;
        BackgroundProcess *loser = nullptr;
        std::string loser_output;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (loser == nullptr && std::chrono::steady_clock::now() < until) {
            // Running being false means the exit is already collected, so the output file read
            // here is complete and the Wait below returns at once.
            if (!first.Running()) {
                loser = &first, winner = &second, loser_output = ReadFile(root_ + "/first.out");
            } else if (!second.Running()) {
                loser = &second, winner = &first, loser_output = ReadFile(root_ + "/second.out");
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_NE(loser, nullptr) << "both are running";
        EXPECT_EQ(loser->Wait(std::chrono::seconds(1)), 1) << loser_output;
        EXPECT_NE(loser_output.find("tarnd: another tarnd is serving " + root_), std::string::npos) << loser_output;
        EXPECT_EQ(Count(loser_output, "\n"), 1u) << "one line, the reason: " << loser_output;

        ASSERT_TRUE(WaitUntilServing(*winner, root_)) << ReadFile(root_ + "/first.out") << ReadFile(root_ + "/second.out");
        // The loser removed nothing of the winner's.
        EXPECT_TRUE(Exists(socket));
        RunResult count = Ctl({"count"});
        EXPECT_EQ(count.exit_code, 0) << count.err;
        EXPECT_EQ(count.out, "1\n");

        winner->Signal(SIGTERM);
        EXPECT_EQ(winner->Wait(std::chrono::seconds(30)), 0);
        // After SIGTERM the winner takes away its socket and pid file, which leaves the root free
        // for the next round.
        EXPECT_FALSE(Exists(socket));
        EXPECT_FALSE(Exists(pid_file));
    }
}

TEST_F(AbuseTest, ClientsThatSayNothingHoldUpNobody)
{
    StartService({"--sim", "3,4"});
    const std::string socket = tarn::ControlSocketPath(root_);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawConnection>(socket));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Served while all three are still waited for (each has two seconds
    // for its first request).
    RunResult count = Ctl({"count"});
    EXPECT_EQ(count.exit_code, 0) << count.err;
    EXPECT_EQ(count.out, "2\n");
    // This has to run within the service's wait for a first request; later the connection would
    // rightly be gone.
    EXPECT_TRUE(idle.back()->OpenNow()) << "the last idle connection was already ended";
    // In the end each of them is ended unanswered, and nothing reached the driver.
    for (const std::unique_ptr<RawConnection> &connection : idle) EXPECT_TRUE(connection->EndedByService());
    // The one create is that of Ctl; the silent clients never sent one.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), 1u);
}

TEST_F(AbuseTest, ConnectionsBeyondTheBoundAreEndedAtOnce)
{
    StartService({"--sim", "3"});
    const std::string socket = tarn::ControlSocketPath(root_);
    constexpr size_t kBound = 16;  // ControlServer::kMaxConnections
    std::vector<std::unique_ptr<RawConnection>> connections;
    // Twenty connections are made: indices 0 to 15 fill the bound and 16 to 19 go beyond it.
    // Connecting succeeds for those too; the service ends them afterwards.
    for (size_t i = 0; i < kBound + 4; ++i) {
        connections.push_back(std::make_unique<RawConnection>(socket));
        ASSERT_TRUE(connections.back()->connected()) << i;
    }
    for (size_t i = kBound; i < kBound + 4; ++i) EXPECT_TRUE(connections[i]->EndedByService()) << i;
    EXPECT_TRUE(connections.front()->OpenNow()) << "a connection within the bound was ended";
}

TEST_F(AbuseTest, AClientThatDropsTheConnectionReleasesTheDevice)
{
    StartService({"--sim", "3,4"});
    const std::string socket = tarn::ControlSocketPath(root_);
    for (int round = 0; round < 3; ++round) {
        {
            RawConnection holder(socket);
            ASSERT_EQ(holder.StatusOf(CreateRequest()), ctl::kStatusSuccess);
        }  // gone without IRP_MJ_CLOSE
        ctl::ControlClient::OpenResult next;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The service learns of the drop in its own time, so Busy is retried until the deadline;
        // another failure leaves the loop and the assertion reports it.
        do {
            next = ctl::ControlClient::Open(socket);
        } while (!next.client && next.failure == ctl::ControlClient::OpenFailure::Busy &&
                 std::chrono::steady_clock::now() < until);
        ASSERT_TRUE(next.client) << next.error;
        EXPECT_TRUE(next.client->Close());
    }
    // Three rounds with two successful opens each make six creates; the refused tries add none.
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), 6u);
    EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CLOSE\n"), 6u);
}

TEST_F(AbuseTest, ALogOnAFullDiskIsToldOnceAndTheServiceGoesOn)
{
    BackgroundProcess tarnd;
    const std::string output = root_ + "/tarnd.out";
    // Writes to /dev/full fail with ENOSPC, as on a full disk.
    ASSERT_TRUE(tarnd.Start(kTarnd, {"--root", root_, "--sim", "3,4", "--log", "/dev/full"}, output));
    ASSERT_TRUE(WaitUntilServing(tarnd, root_)) << ReadFile(output);
    for (int i = 0; i < 3; ++i) {
        RunResult count = Ctl({"count"});
        EXPECT_EQ(count.exit_code, 0) << count.err;
        EXPECT_EQ(count.out, "2\n");
    }
    tarnd.Signal(SIGTERM);
    EXPECT_EQ(tarnd.Wait(std::chrono::seconds(30)), 0) << ReadFile(output);
    // Read after the exit, so the file holds the last line too.
    std::string text = ReadFile(output);
    EXPECT_EQ(Count(text, "tarnd: cannot write /dev/full: No space left on device"), 1u) << text;
    EXPECT_NE(text.find("tarnd: stopped; nothing left at unload"), std::string::npos) << text;
}

}  // namespace
}  // namespace servicetest
