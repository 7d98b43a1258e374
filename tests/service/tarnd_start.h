// SPDX-License-Identifier: Apache-2.0
// tarnd_start.h - a tarnd of the test's own, started on a system root and
// stopped with SIGTERM; every wait has a deadline.
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"

namespace servicetest {

// Starts `program` (tarnd) with `args`, its output in `output_path`, and
// waits until it serves `root`.  Empty when it does; else why not, with
// what it printed.
std::string StartTarnd(BackgroundProcess &tarnd, const std::string &program, const std::vector<std::string> &args,
                       const std::string &root, const std::string &output_path);

// Waits (at most 30 s) until `tarnd`, serving `root`, has written its pid
// file; false when it exits first or takes too long.
bool WaitUntilServing(BackgroundProcess &tarnd, const std::string &root);

// SIGTERM and the exit code (-1: did not exit within 30 s).
int StopTarnd(BackgroundProcess &tarnd);

}  // namespace servicetest
