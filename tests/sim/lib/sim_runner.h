// SPDX-License-Identifier: Apache-2.0
// sim_runner.h - a seed's run in a child process (a crash or a verifier
// stop ends only the child), the shrinking of a failing run to the few
// steps that still fail the same way, and the report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sim_steps.h"

namespace simcheck {

class World;

struct RunOptions {
    std::set<std::string> ignored;      // invariants not checked
    unsigned timeout_seconds = 120;     // a child that runs longer is a failure ("hang")
    size_t shrink_runs = 400;           // at most this many runs to shrink a failure
    // Fault injection, armed before the driver loads: fail the n-th
    // allocation (0: none), or each allocation site the first time.
    uint64_t fail_nth_allocation = 0;
    bool fail_each_site_once = false;
    bool track_sites = false;           // report the allocation sites reached
    // For the runner's own tests: runs in the child after each step, before
    // the check, to break something on purpose.
    std::function<void(World &, const Step &)> after_step;
};

struct Outcome {
    bool passed = true;
    size_t failed_at = 0;               // index into the steps run; == their count: the end-of-run checks
    std::string invariant;              // what broke: an invariant's name, "verifier-stop", "crash", "hang"
    std::string detail;
    // With fault injection or site tracking:
    std::vector<std::string> injected_at;   // the site of each injected failure
    std::vector<std::string> sites_reached;
};

// Runs the plan with the steps `chosen` (indices into run.steps, in order).
// With a timeline, every step and its verdict is printed to it.
Outcome RunSteps(const RandomRun &run, const std::vector<size_t> &chosen, const RunOptions &options,
                 std::ostream *timeline = nullptr);

// The fewest steps found that still fail with the same invariant.
std::vector<size_t> Shrink(const RandomRun &run, std::vector<size_t> failing, const std::string &invariant,
                           const RunOptions &options, size_t *runs);

// Runs a seed; on failure prints it, the shrunk step list and the replay
// command to `report`.  Returns the outcome of the whole run.
Outcome RunSeed(uint64_t seed, const RunOptions &options, std::ostream &report, bool shrink = true);

// "class-order,down-link" -> the names, for RunOptions::ignored.  False
// with `unknown` set for a name that no check reports.
bool ParseInvariantNames(const std::string &text, std::set<std::string> &names, std::string &unknown);

// "2,9,23" (1-based step numbers) for the replay command; the reverse.
std::string StepNumbers(const std::vector<size_t> &chosen);
std::optional<std::vector<size_t>> ParseStepNumbers(const std::string &text, size_t step_count);

}  // namespace simcheck
