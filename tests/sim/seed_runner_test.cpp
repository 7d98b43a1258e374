// SPDX-License-Identifier: Apache-2.0
// The seed runner catches what breaks in its child process: an invariant
// broken on purpose after a kind of step, a crash, a verifier stop and a
// run that does not end are each reported under their name, the seed is
// shrunk to the one step that sets it off, and the report prints the
// replay commands.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ntstandin_host.h"
#include "sim_runner.h"
#include "sim_world.h"

namespace simcheck {
namespace {

constexpr uint64_t kSeed = 7;

struct Breakage {
    const char *name;
    StepKind after;         // set off by the first step of this kind
    std::string invariant;  // as reported
    std::function<void(World &, const Step &)> act;
};

void DuplicateFrame(World &world, const Step &step)
{
    world.InjectDataFrame(step.port, 250, 1);
    world.InjectDataFrame(step.port, 250, 1);
}

const Breakage kBreakages[] = {
    {"ClassOrder", StepKind::Traffic, "class-order", DuplicateFrame},
    {"Crash", StepKind::Traffic, "crash", [](World &, const Step &) { std::raise(SIGSEGV); }},
    {"VerifierStop", StepKind::Advance, "verifier-stop",
     [](World &, const Step &) { ntsim::VerifierStop("broken on purpose"); }},
    {"Hang", StepKind::Advance, "hang", [](World &, const Step &) { ::pause(); }},
};

class SeedRunnerTest : public ::testing::TestWithParam<Breakage> {};

TEST_P(SeedRunnerTest, ReportsShrinksAndPrintsTheReplay)
{
    const Breakage &breakage = GetParam();
    RandomRun run = Generate(kSeed);
    size_t first = run.steps.size();
    for (size_t i = 0; i < run.steps.size() && first == run.steps.size(); ++i) {
        if (run.steps[i].kind == breakage.after) first = i;
    }
    ASSERT_LT(first, run.steps.size()) << "seed " << kSeed << " has such a step";

    RunOptions options;
    options.timeout_seconds = 1;
    options.after_step = [&breakage](World &world, const Step &step) {
        if (step.kind == breakage.after) breakage.act(world, step);
    };
    std::ostringstream report;
    Outcome outcome = RunSeed(kSeed, options, report, true);
    ASSERT_FALSE(outcome.passed) << report.str();
    EXPECT_EQ(outcome.invariant, breakage.invariant) << outcome.detail;
    EXPECT_EQ(outcome.failed_at, first);
    const std::string text = report.str();
    // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on literal + string.
    std::string step = "#";
    step += std::to_string(first + 1);
    step += ' ';
    EXPECT_NE(text.find("seed 7: FAILED at step " + std::to_string(first + 1)), std::string::npos) << text;
    EXPECT_NE(text.find("shrunk to 1 step "), std::string::npos) << text;
    EXPECT_NE(text.find("    " + step), std::string::npos) << text;
    EXPECT_NE(text.find("replay: tarnsim --replay 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tarnsim --replay 7 --steps " + std::to_string(first + 1) + "\n"), std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(BrokenOnPurpose, SeedRunnerTest, ::testing::ValuesIn(kBreakages),
                         [](const ::testing::TestParamInfo<Breakage> &info) { return info.param.name; });

// The same seed with nothing broken passes: the failures above are the
// breakages', not the seed's.
TEST(SeedRunnerBaseline, TheSeedItselfPasses)
{
    std::ostringstream report;
    EXPECT_TRUE(RunSeed(kSeed, RunOptions{}, report, true).passed) << report.str();
}

}  // namespace
}  // namespace simcheck
