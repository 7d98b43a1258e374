// SPDX-License-Identifier: Apache-2.0
#include "replay.h"

#include <sstream>

#include "sim_runner.h"

namespace tarnsim {

// Rebuilds a run from its seed, executes all or the chosen steps with the timeline on out, and
// turns the outcome into an exit code. Names and step numbers are checked before anything is
// executed, so bad input returns 2 with a message on err alone.
int ReplaySeed(uint64_t seed, const std::string &steps, const std::string &ignore, std::ostream &out,
               std::ostream &err)
{
    simcheck::RunOptions options;
    std::string unknown;
    if (!simcheck::ParseInvariantNames(ignore, options.ignored, unknown)) {
        err << "tarnsim: --ignore: no invariant is named " << unknown << "\n";
        return 2;
    }
    simcheck::RandomRun run = simcheck::Generate(seed);
    std::vector<size_t> chosen;
    if (steps.empty()) {
        for (size_t i = 0; i < run.steps.size(); ++i) chosen.push_back(i);
    } else {
        auto parsed = simcheck::ParseStepNumbers(steps, run.steps.size());
        if (!parsed) {
            err << "tarnsim: --steps wants ascending step numbers 1.." << run.steps.size() << " of seed " << seed
                << ", comma-separated\n";
            return 2;
        }
        chosen = *parsed;
    }
    out << "seed " << seed << ": " << run.steps.size() << " steps";
    if (!steps.empty()) out << ", replaying " << chosen.size();
    out << "\n";
    for (const std::string &line : simcheck::Describe(run.plan)) out << "  " << line << "\n";
    simcheck::Outcome outcome = simcheck::RunSteps(run, chosen, options, &out);
    if (outcome.passed) {
        out << "seed " << seed << ": every invariant held\n";
        return 0;
    }
    // failed_at is an index into chosen, not into run.steps, and chosen holds 0-based numbers.
    // Replaying 2,9,23 with failed_at 1 finds chosen[1] = 8 and prints step 9. An index past the
    // end of chosen means that the closing checks failed.
    std::string where = outcome.failed_at < chosen.size()
                            ? "step " + std::to_string(chosen[outcome.failed_at] + 1)
                            : std::string("the end-of-run checks");
    out << "seed " << seed << ": FAILED at " << where << ": " << outcome.invariant << ": " << outcome.detail
        << "\n";
    if (steps.empty()) {
        // The whole seed: shrink it, as the seed runner does.
        std::ostringstream report;
        simcheck::RunSeed(seed, options, report, true);
        out << report.str();
    }
    err << "tarnsim: seed " << seed << " failed: " << outcome.invariant << "\n";
    return 1;
}

}  // namespace tarnsim
