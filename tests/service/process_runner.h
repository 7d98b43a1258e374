// SPDX-License-Identifier: Apache-2.0
// process_runner.h - the built programs run from a test: to completion
// with their output captured, or in the background until signalled.  Every
// wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace servicetest {

struct RunResult {
    int exit_code = -1;   // -1: killed at the deadline or by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[1..]) and the environment of this
// process plus `env` ("NAME=value"), killing it at the deadline.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
              const std::vector<std::string> &env = {},
              std::chrono::milliseconds deadline = std::chrono::seconds(60));

class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();  // kills it if still running
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    // Starts `program`; its stdout and stderr go to `output_path`.
    bool Start(const std::string &program, const std::vector<std::string> &args, const std::string &output_path);
    pid_t pid() const { return pid_; }
    bool Running();   // false once it has exited (the exit is collected)
    void Signal(int signal);
    // Waits for the exit; -1 when it did not exit in time (it is killed) or
    // died of a signal.
    int Wait(std::chrono::milliseconds deadline);

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace servicetest
