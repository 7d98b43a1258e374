// SPDX-License-Identifier: Apache-2.0
// service_fixture.cpp - one tarnd per test on a temporary root.
#include "service_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "temp_root.h"

namespace servicetest {

// Gives each test its own temporary root and drives tarnd and tarnctl as separate processes
// against it. StartService and Ctl both put --root first, so the two programs meet on the same
// root. Port and WaitForPort build on Ports, which runs tarnctl again on each call, so every poll
// sees fresh state. The log helpers read files under the root, so they work only until TearDown
// removes it.
void ServiceTest::SetUp()
{
    root_ = testkit::MakeTempRoot("service");
    ASSERT_FALSE(root_.empty());
}

void ServiceTest::TearDown()
{
    // A test that stopped tarnd itself skips these checks. The stop comes before the root is
    // removed because ServiceOutput reads a file in it.
    if (tarnd_.Running()) {
        int code = StopService();
        EXPECT_EQ(code, 0) << "tarnd did not stop cleanly:\n" << ServiceOutput();
        EXPECT_NE(ServiceOutput().find("tarnd: stopped; nothing left at unload"), std::string::npos)
            << ServiceOutput();
    }
    testkit::RemoveTempRoot(root_);
}

void ServiceTest::StartService(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--root", root_, "--log", root_ + "/debug.log"};
    all.insert(all.end(), args.begin(), args.end());
    std::string failure = StartTarnd(tarnd_, kTarnd, all, root_, root_ + "/tarnd.out");
    ASSERT_TRUE(failure.empty()) << failure;
}

int ServiceTest::StopService()
{
    return StopTarnd(tarnd_);
}

RunResult ServiceTest::Ctl(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--root", root_};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(kTarnctl, all);
}

nlohmann::json ServiceTest::Ports()
{
    RunResult result = Ctl({"ports", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // With exceptions off, bad JSON gives a discarded value, which is_array() rejects; callers
    // then get an empty array.
    nlohmann::json ports = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(ports.is_array()) << result.out;
    return ports.is_array() ? ports : nlohmann::json::array();
}

nlohmann::json ServiceTest::Port(int number)
{
    for (const nlohmann::json &port : Ports()) {
        if (port["port"] == number) return port;
    }
    ADD_FAILURE() << "no port " << number;
    return nlohmann::json::object();
}

bool ServiceTest::WaitForPort(int number, const std::function<bool(const nlohmann::json &)> &predicate,
                              std::chrono::seconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    // The predicate is not tried again once the deadline has passed.
    while (std::chrono::steady_clock::now() < until) {
        if (predicate(Port(number))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void ServiceTest::WriteConfigFile(const std::string &text)
{
    testkit::WriteFile(root_ + "/system32/drivers/tarnconfig.dat", text);
}

std::string ServiceTest::DebugLog() const { return ReadFile(root_ + "/debug.log"); }

std::string ServiceTest::ServiceOutput() const { return ReadFile(root_ + "/tarnd.out"); }

size_t ServiceTest::CountInDebugLog(const std::string &text) const
{
    std::string log = DebugLog();
    size_t count = 0;
    // Resumes after the whole match, so overlaps are not counted: "aa" occurs twice in "aaaa". The
    // text must not be empty.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace servicetest
