// SPDX-License-Identifier: Apache-2.0
#include "app.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "checker.h"
#include "parser.h"
#include "replay.h"
#include "root.h"
#include "simulation.h"

namespace tarnsim {

// Turns the command line into one of three jobs: replaying a seed, only checking a scenario, or
// running it. A replay returns before any file is opened. Otherwise the scenario is parsed and
// checked in full before the root is resolved or a Simulation is built, so bad input is reported
// without a partial timeline. Errors go to err and become exit codes here.
int RunTarnsim(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App app{"tarnsim: runs the tarn driver on the virtual clock with simulated adapters and a "
                 "simulated partner switch, driven by a scenario file, and prints a timeline."};
    std::string root_option;
    uint64_t seed = 1;
    bool check_only = false;
    std::string scenario_path;
    uint64_t replay_seed = 0;
    std::string replay_steps;
    std::string replay_ignore;
    app.add_option("--root", root_option,
                   "system root (plays %SystemRoot%); default $TARN_ROOT, else /var/lib/tarn");
    app.add_option("--seed", seed, "seed of everything random in the run (default 1)");
    app.add_flag("--check", check_only, "parse and check the scenario only, run nothing");
    CLI::Option *replay =
        app.add_option("--replay", replay_seed,
                       "run seed N of the seeded simulation (random system and steps, invariants after every "
                       "step) instead of a scenario; a failing seed is shrunk");
    app.add_option("--steps", replay_steps, "with --replay: only these step numbers, e.g. 2,9,23")->needs(replay);
    app.add_option("--ignore", replay_ignore, "with --replay: invariants not checked, comma-separated")
        ->needs(replay);
    app.add_option("scenario", scenario_path, "scenario file (see docs/TARNSIM.md)")->excludes(replay);

    try {
        // CallForHelp derives from ParseError, so its handler has to come first, or --help would
        // be reported as bad input.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return kExitPassed;
    } catch (const CLI::ParseError &error) {
        err << "tarnsim: " << error.what() << " (try --help)\n";
        return kExitBadInput;
    }

    // Tests whether the option was given, not its value, so --replay 0 still replays seed 0.
    if (*replay) return ReplaySeed(replay_seed, replay_steps, replay_ignore, out, err);
    if (scenario_path.empty()) {
        err << "tarnsim: a scenario file or --replay SEED is required (try --help)\n";
        return kExitBadInput;
    }

    std::ifstream file(scenario_path);
    if (!file) {
        err << "tarnsim: cannot open " << scenario_path << ": " << std::strerror(errno) << "\n";
        return kExitBadInput;
    }
    Scenario scenario;
    try {
        // Parsing and checking throw the same type, and the handler prints the message without
        // adding a position; CheckScenario has already put one in front.
        scenario = ParseScenario(scenario_path, file);
        CheckScenario(scenario);
    } catch (const ScenarioError &error) {
        err << error.what() << "\n";
        return kExitBadInput;
    }
    if (check_only) {
        out << scenario_path << ": " << scenario.commands.size() << " commands, no errors\n";
        return kExitPassed;
    }

    SimulationOptions options;
    options.root = ResolveRoot(root_option, std::getenv(kRootVariable));
    options.seed = seed;
    try {
        // Building or running the simulation can still throw for things the checker does not
        // track. The handler flushes out first so that the timeline printed so far comes before
        // the error.
        Simulation simulation(scenario, options, out, err);
        return simulation.Run();
    } catch (const ScenarioError &error) {
        out.flush();
        err << error.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace tarnsim
