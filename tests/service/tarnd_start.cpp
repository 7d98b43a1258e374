// SPDX-License-Identifier: Apache-2.0
// tarnd_start.cpp - up when its pid file names it.
#include "tarnd_start.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "text_files.h"

namespace servicetest {

namespace {

// Bounds both the start and the stop. The timeout message in StartTarnd spells out 30 s and has to
// change with it.
constexpr std::chrono::seconds kDeadline{30};

}  // namespace

bool WaitUntilServing(BackgroundProcess &tarnd, const std::string &root)
{
    const std::string pid_file = root + "/tarnd.pid";
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        // Checked before the file, so a process that has died ends the wait at once.
        if (!tarnd.Running()) return false;
        // The whole content must match: for pid 4321 a leftover "99\n" or a half-written "432"
        // just means another poll 20 ms later.
        if (testkit::ReadFile(pid_file) == std::to_string(tarnd.pid()) + "\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string StartTarnd(BackgroundProcess &tarnd, const std::string &program, const std::vector<std::string> &args,
                       const std::string &root, const std::string &output_path)
{
    if (!tarnd.Start(program, args, output_path)) return "cannot start " + program;
    if (WaitUntilServing(tarnd, root)) return {};
    // WaitUntilServing returns false for both causes; asking again whether it runs picks the
    // message.
    if (!tarnd.Running()) return "tarnd exited while starting:\n" + testkit::ReadFile(output_path);
    return "tarnd did not come up within 30 s:\n" + testkit::ReadFile(output_path);
}

int StopTarnd(BackgroundProcess &tarnd)
{
    tarnd.Signal(SIGTERM);
    return tarnd.Wait(kDeadline);
}

}  // namespace servicetest
