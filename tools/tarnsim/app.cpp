/*
 * Turns a command line into one simulation run and an exit code. The options are parsed first,
 * then the scenario file is read and checked as a whole, and only a scenario without errors
 * reaches the Simulation. Problems along the way are reported on err and end with kExitBadInput;
 * otherwise the exit code is what Simulation::Run returns.
 */
#include "app.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "checker.h"
#include "parser.h"
#include "root.h"
#include "simulation.h"

namespace tarnsim {

int RunTarnsim(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App app{"tarnsim: runs the tarn driver on the virtual clock with simulated adapters and a "
                 "simulated partner switch, driven by a scenario file, and prints a timeline."};
    std::string root_option;
    uint64_t seed = 1;
    bool check_only = false;
    std::string scenario_path;
    app.add_option("--root", root_option,
                   "system root (plays %SystemRoot%); default $TARN_ROOT, else /var/lib/tarn");
    app.add_option("--seed", seed, "seed of everything random in the run (default 1)");
    app.add_flag("--check", check_only, "parse and check the scenario only, run nothing");
    app.add_option("scenario", scenario_path, "scenario file (see docs/TARNSIM.md)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return kExitPassed;
    } catch (const CLI::ParseError &error) {
        err << "tarnsim: " << error.what() << " (try --help)\n";
        return kExitBadInput;
    }

    std::ifstream file(scenario_path);
    if (!file) {
        err << "tarnsim: cannot open " << scenario_path << ": " << std::strerror(errno) << "\n";
        return kExitBadInput;
    }
    Scenario scenario;
    try {
        scenario = ParseScenario(scenario_path, file);
        // Shares the handler with parsing: both throw ScenarioError with text that is printed as
        // it stands.
        CheckScenario(scenario);
    } catch (const ScenarioError &error) {
        err << error.what() << "\n";
        return kExitBadInput;
    }
    // Stops before the root is resolved, so --check gives the same answer whatever --root or the
    // environment says.
    if (check_only) {
        out << scenario_path << ": " << scenario.commands.size() << " commands, no errors\n";
        return kExitPassed;
    }

    SimulationOptions options;
    options.root = ResolveRoot(root_option, std::getenv(kRootVariable));
    options.seed = seed;
    try {
        Simulation simulation(scenario, options, out, err);
        return simulation.Run();
    } catch (const ScenarioError &error) {
        // Pushes out the timeline printed so far, so that it comes before the error when both
        // streams go to one terminal.
        out.flush();
        err << error.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace tarnsim
