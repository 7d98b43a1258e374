// SPDX-License-Identifier: Apache-2.0
// sim_seeds: runs the seeded simulation for a range of seeds, each in a
// child process, and reports every failing seed with its shrunk steps.
#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <sstream>

#include "sim_runner.h"

// Runs consecutive seeds one after another through RunSeed, which writes its reports to standard
// output, and collects the seeds that failed. A summary line closes the run. The exit code is 0 if
// all seeds run have passed, 1 if one failed, and 2 for an unknown name after --ignore.
int main(int argc, char **argv)
{
    CLI::App app{"sim_seeds: random systems of the tarn driver on the virtual clock, one per seed, with the "
                 "invariants checked after every step; a failing seed is shrunk and printed with its replay "
                 "command."};
    uint64_t first = 1;
    uint64_t count = 100;
    double time_limit = 0;
    std::string ignore;
    bool no_shrink = false;
    app.add_option("--first", first, "first seed (default 1)");
    app.add_option("--count", count, "number of seeds (default 100)");
    app.add_option("--time-limit", time_limit, "stop starting new seeds after this many seconds (0: none)");
    app.add_option("--ignore", ignore, "invariants not checked, comma-separated");
    app.add_flag("--no-shrink", no_shrink, "report failing seeds without shrinking them");
    CLI11_PARSE(app, argc, argv);

    simcheck::RunOptions options;
    std::string unknown;
    // Checked before any seed runs, so a misspelled name ends the program instead of leaving an
    // invariant switched on unnoticed.
    if (!simcheck::ParseInvariantNames(ignore, options.ignored, unknown)) {
        std::cerr << "sim_seeds: --ignore: no invariant is named " << unknown << "\n";
        return 2;
    }

    auto start = std::chrono::steady_clock::now();
    uint64_t run = 0;
    std::vector<uint64_t> failed;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        // The limit is tested only between seeds: one already started is finished, shrinking
        // included, so the total time can exceed the limit.
        if (time_limit > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > time_limit) {
            break;
        }
        ++run;
        simcheck::Outcome outcome = simcheck::RunSeed(seed, options, std::cout, !no_shrink);
        if (!outcome.passed) failed.push_back(seed);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts the seeds actually run, which may be fewer than asked for: first 1 with a stop after
    // 40 prints 1 to 40.
    std::cout << run << " seeds run (" << first << " to " << first + run - 1 << ") in " << seconds << " s, "
              << failed.size() << " failed";
    for (uint64_t seed : failed) std::cout << " " << seed;
    std::cout << "\n";
    return failed.empty() ? 0 : 1;
}
