// SPDX-License-Identifier: Apache-2.0
// sim_allocation_faults: every allocation of a scenario failed in turn.
// Run k fails the k-th allocation the driver makes (DriverEntry's among
// them), for k = 1, 2, ... until a run ends without reaching its k-th; each
// run must keep every invariant and unload with nothing left.  Then one run
// fails each allocation site the first time it is reached.  Prints the
// sites reached, the sites failed, and every run that broke something.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "fault_scenarios.h"
#include "sim_runner.h"

namespace {

// "LacpInit+0x1c via ZANTimeout+0x40" -> "LacpInit via ZANTimeout": offsets
// differ between builds, names do not (a routine without a symbol keeps its
// offset: it is told apart by it and the named caller after it).
std::string SiteName(const std::string &site)
{
    std::string name;
    std::istringstream words(site);
    std::string word;
    bool first = true;
    while (words >> word) {
        auto plus = word.find("+0x");
        bool unnamed = first && plus != std::string::npos && word.find("sim_") == 0;
        if (!name.empty()) name += " ";
        name += (plus == std::string::npos || unnamed) ? word : word.substr(0, plus);
        first = false;
    }
    return name;
}

// The report on stdout and, with --report-file, in that file as well.
struct Report {
    std::ofstream file;
    template <typename T> Report &operator<<(const T &value)
    {
        std::cout << value;
        if (file.is_open()) file << value;
        return *this;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"sim_allocation_faults: fails every allocation of a fault scenario in turn and checks the "
                 "invariants and the unload after each run."};
    std::string only;
    std::string ignore;
    uint64_t limit = 100000;
    uint64_t from = 1;
    app.add_option("--scenario", only, "run only this scenario");
    app.add_option("--from", from, "first k (default 1): runs of one scenario can be shared out");
    app.add_option("--ignore", ignore, "invariants not checked, comma-separated");
    app.add_option("--limit", limit, "the last k at most (default 100000)");
    std::string report_file;
    app.add_option("--report-file", report_file, "the report in this file as well (for allocation_sites.py)");
    bool timeline = false;
    app.add_flag("--timeline", timeline,
                 "run the scenario once without injection and print its steps (with NTSIM_ECHO_DEBUG=1 the "
                 "driver's output too)");
    CLI11_PARSE(app, argc, argv);

    Report report;
    if (!report_file.empty()) {
        report.file.open(report_file, std::ios::trunc);
        if (!report.file) {
            std::cerr << "sim_allocation_faults: cannot write " << report_file << "\n";
            return 2;
        }
    }
    simcheck::RunOptions base;
    std::string unknown;
    if (!simcheck::ParseInvariantNames(ignore, base.ignored, unknown)) {
        std::cerr << "sim_allocation_faults: --ignore: no invariant is named " << unknown << "\n";
        return 2;
    }
    base.timeout_seconds = 60;

    unsigned broken = 0;
    unsigned scenarios = 0;
    for (const simcheck::FaultScenario &scenario : simcheck::FaultScenarios()) {
        if (!only.empty() && scenario.name != only) continue;
        ++scenarios;
        std::vector<size_t> all(scenario.run.steps.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        if (timeline) {
            std::cout << scenario.name << ":\n";
            simcheck::Outcome outcome = simcheck::RunSteps(scenario.run, all, base, &std::cout);
            if (!outcome.passed) ++broken;
            continue;
        }

        simcheck::RunOptions tracking = base;
        tracking.track_sites = true;
        simcheck::Outcome clean = simcheck::RunSteps(scenario.run, all, tracking);
        if (!clean.passed) {
            report << scenario.name << ": FAILED without injection: " << clean.invariant << ": " << clean.detail
                      << "\n";
            ++broken;
            continue;
        }
        std::set<std::string> reached;
        for (const std::string &site : clean.sites_reached) reached.insert(SiteName(site));

        std::map<std::string, unsigned> failed;  // site -> runs that failed it
        uint64_t k = from;
        bool ended = false;
        for (; k <= limit; ++k) {
            simcheck::RunOptions options = tracking;
            options.fail_nth_allocation = k;
            simcheck::Outcome outcome = simcheck::RunSteps(scenario.run, all, options);
            for (const std::string &site : outcome.injected_at) ++failed[SiteName(site)];
            for (const std::string &site : outcome.sites_reached) reached.insert(SiteName(site));
            if (!outcome.passed) {
                ++broken;
                std::string where = outcome.failed_at < all.size()
                                        ? "step " + std::to_string(outcome.failed_at + 1) + " (" +
                                              simcheck::Describe(scenario.run.steps[outcome.failed_at]) + ")"
                                        : std::string("the end-of-run checks");
                report << scenario.name << ": allocation " << k << " failed"
                          << (outcome.injected_at.empty() ? "" : " at " + outcome.injected_at.front()) << ": "
                          << outcome.invariant << " at " << where << ": " << outcome.detail << "\n";
            }
            if (outcome.passed && outcome.injected_at.empty()) {
                ended = true;  // the run made fewer than k allocations
                break;
            }
        }

        simcheck::RunOptions each = tracking;
        each.fail_each_site_once = true;
        simcheck::Outcome once = simcheck::RunSteps(scenario.run, all, each);
        if (!once.passed) {
            ++broken;
            report << scenario.name << ": failing each site once: " << once.invariant << ": " << once.detail
                      << "\n";
        }
        std::set<std::string> failed_once;
        for (const std::string &site : once.injected_at) failed_once.insert(SiteName(site));

        report << scenario.name << ": allocations " << from << " to " << (ended ? k - 1 : k - 1)
                  << " failed in turn" << (ended ? " (the run makes " + std::to_string(k - 1) + ")" : "")
                  << ", then each of " << failed_once.size() << " sites once; " << reached.size()
                  << " allocation sites reached:\n";
        for (const std::string &site : reached) {
            report << "  " << site << (failed.count(site) ? "  (failed)" : "  (reached, never failed)") << "\n";
        }
    }
    if (scenarios == 0) {
        std::cerr << "sim_allocation_faults: no scenario named " << only << "\n";
        return 2;
    }
    report << (broken == 0 ? "every run kept the invariants and unloaded clean\n"
                              : std::to_string(broken) + " runs broke something\n");
    return broken == 0 ? 0 : 1;
}
