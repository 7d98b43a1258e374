// SPDX-License-Identifier: Apache-2.0
#include "sim_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ntstandin_host.h"
#include "sim_invariants.h"
#include "sim_world.h"

namespace simcheck {

namespace {

// The child's messages to the parent, one line each: "S k" before step k,
// "F k invariant\tdetail" for the first violation, "P" at a clean end.
void Tell(int fd, const std::string &line)
{
    // Sends the whole line even when write takes only part of it. A write that fails or takes
    // nothing ends the attempt silently; the parent then judges the run by what did arrive and by
    // the exit status.
    std::string text = line + "\n";
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The parent splits the messages at newlines and cuts an "F" line at its first tab, so free text
// must hold neither: "a\tb\nc" goes out as "a b c".
std::string OneLine(std::string text)
{
    for (char &c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
}

// "S k" before step k, "I site" for each injected failure as it is seen,
// "R site" for the sites reached, then "F k invariant\tdetail" for the
// first violation or "P" at a clean end.
class ChildReport {
public:
    // Keeps only a reference to the options, so they must outlive the report.
    ChildReport(int fd, const RunOptions &options) : fd_(fd), options_(options) {}

    // Goes straight to the pipe with no buffer between, so the step number is already out if the
    // step then kills the process.
    void Step(size_t k) { Tell(fd_, "S " + std::to_string(k)); }
    // Sends only the injected failures that came after the last call, so it can be called after
    // every step without repeating a site.
    void Sites()
    {
        if (!options_.fail_nth_allocation && !options_.fail_each_site_once && !options_.track_sites) return;
        std::vector<std::string> injected = ntsim::InjectedFailureSites();
        for (size_t i = injected_told_; i < injected.size(); ++i) Tell(fd_, "I " + OneLine(injected[i]));
        injected_told_ = injected.size();
    }
    // Sends the full list on each call. Both callers end the process right after it, so the parent
    // gets each list once.
    void Reached()
    {
        if (!options_.track_sites) return;
        for (const std::string &site : ntsim::AllocationSitesReached()) Tell(fd_, "R " + OneLine(site));
    }
    // Ends the child at the first violation that is not ignored; later ones in `found` are
    // dropped. With nothing to report it still passes on newly injected sites and returns.
    void Violations(size_t k, const std::vector<Violation> &found, bool verbose)
    {
        Sites();
        for (const Violation &v : found) {
            if (options_.ignored.count(v.invariant)) continue;
            if (verbose) std::printf("    VIOLATED %s: %s\n", v.invariant.c_str(), v.detail.c_str());
            // _exit below does not flush stdio, so the line just printed would be lost without
            // this.
            std::fflush(stdout);
            Reached();
            // The invariant's name must hold no space or tab, since the parent finds it between
            // the space after k and the first tab.
            Tell(fd_, "F " + std::to_string(k) + " " + v.invariant + "\t" + OneLine(v.detail));
            ::_exit(1);
        }
    }
    // "P" must be the last thing sent: the parent takes a run as passed only with both this line
    // and exit status 0.
    [[noreturn]] void Passed()
    {
        Sites();
        Reached();
        Tell(fd_, "P");
        ::_exit(0);
    }

private:
    int fd_;
    const RunOptions &options_;
    // How many entries of the injected list have already gone to the parent.
    size_t injected_told_ = 0;
};

// Runs the world from start to finish inside the forked child and leaves only through _exit, never
// by returning. Each phase announces its step number first, so that a sudden death can be put down
// to the right step.
[[noreturn]] void ChildRun(const RandomRun &run, const std::vector<size_t> &chosen, const RunOptions &options,
                           const std::string &root, int fd, bool verbose)
{
    ChildReport report(fd, options);
    // Tracking alone does not count as injecting, because it makes no allocation fail.
    bool injecting = options.fail_nth_allocation != 0 || options.fail_each_site_once;
    auto arm = [&] {
        if (options.track_sites) ntsim::TrackAllocationSites(true);
        if (options.fail_nth_allocation != 0) ntsim::FailNthAllocation(options.fail_nth_allocation);
    };
    World world(run.plan, root);
    // Step 0 is announced before the start, so a death while starting is reported at index 0, the
    // same index as the first chosen step.
    report.Step(0);
    world.Start(arm, injecting);
    // Each site once from the first step on: DriverEntry's first site
    // would end the run before anything else is reached.
    if (options.fail_each_site_once) ntsim::FailEachCallSiteOnce(true);
    report.Violations(0, world.Check(), verbose);
    // k is the position within `chosen`, while chosen[k] is the index into the full run. With
    // chosen {1, 8, 22} and k = 1, the parent is told "S 1" but the printed number is #9.
    for (size_t k = 0; k < chosen.size(); ++k) {
        const Step &step = run.steps[chosen[k]];
        report.Step(k);
        if (verbose) {
            std::printf("  #%-3zu %s\n", chosen[k] + 1, Describe(step).c_str());
            std::fflush(stdout);
        }
        world.Apply(step);
        if (options.after_step) options.after_step(world, step);
        report.Violations(k, world.Check(), verbose);
    }
    // An index equal to the step count marks the final phase, which RunSeed names "the end-of-run
    // checks".
    report.Step(chosen.size());
    if (verbose) {
        std::printf("  end: every port unregistered, the driver unloaded\n");
        std::fflush(stdout);
    }
    report.Violations(chosen.size(), world.Finish(), verbose);
    report.Passed();
}

// The first line that starts with the verifier's prefix wins; otherwise the last non-empty line is
// returned as the best hint. A file that cannot be opened gives an empty string, as in a replay,
// where stderr is not redirected.
std::string VerifierStopLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::string tail;
    while (std::getline(in, line)) {
        if (line.rfind("VERIFIER STOP", 0) == 0) return line;
        if (!line.empty()) tail = line;
    }
    return tail;
}

}  // namespace

// Forks a child for the run, collects its messages over a pipe and turns them, with the exit
// status, into an Outcome. Trouble before the fork comes back as the invariant "setup".
Outcome RunSteps(const RandomRun &run, const std::vector<size_t> &chosen, const RunOptions &options,
                 std::ostream *timeline)
{
    // mkdtemp writes the final name into this array and returns a pointer to it, so it must be a
    // writable array that lives until the clean-up at the end.
    char root_template[] = "/tmp/tarn-sim-XXXXXX";
    const char *root = ::mkdtemp(root_template);
    Outcome outcome;
    if (root == nullptr) {
        outcome.passed = false;
        outcome.invariant = "setup";
        outcome.detail = std::string("cannot make a system root: ") + std::strerror(errno);
        return outcome;
    }
    // Lies beside the root directory, not in it, so it needs its own removal below.
    std::string stderr_path = std::string(root) + ".stderr";
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        outcome.passed = false;
        outcome.invariant = "setup";
        outcome.detail = "pipe failed";
        return outcome;
    }
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    if (timeline) timeline->flush();
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // With the default action an abort ends the child by signal, which the parent can tell
        // from an ordinary exit.
        std::signal(SIGABRT, SIG_DFL);
        // A replay shows the driver's own output (NTSIM_ECHO_DEBUG=1) and a
        // verifier's report as they come.
        int err = timeline != nullptr ? -1 : ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
            ::close(err);
        }
        if (timeline == nullptr) {
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDOUT_FILENO);
        }
        ::alarm(options.timeout_seconds);
        // Does not return, so the child never reaches the parent's code below.
        ChildRun(run, chosen, options, root, pipe_fds[1], timeline != nullptr);
    }
    ::close(pipe_fds[1]);
    // The read loop ends only when every write end is closed: the parent's own, closed just above,
    // and the child's, closed when it ends.
    std::string messages;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) messages.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    // Waiting comes after the pipe is drained. The other way round, a child with more to say than
    // the pipe holds would block in write while the parent waits for it.
    int status = 0;
    ::waitpid(child, &status, 0);

    size_t last_step = 0;
    bool passed = false;
    std::istringstream lines(messages);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("S ", 0) == 0) last_step = std::stoul(line.substr(2));
        if (line == "P") passed = true;
        if (line.rfind("I ", 0) == 0) outcome.injected_at.push_back(line.substr(2));
        if (line.rfind("R ", 0) == 0) outcome.sites_reached.push_back(line.substr(2));
        if (line.rfind("F ", 0) == 0) {
            // For "F 4 class-map\tport 7" the space is at 3 and the tab at 13, which gives step 4,
            // the nine characters "class-map" and the detail "port 7".
            size_t space = line.find(' ', 2);
            size_t tab = line.find('\t');
            outcome.passed = false;
            outcome.failed_at = std::stoul(line.substr(2, space - 2));
            outcome.invariant = line.substr(space + 1, tab - space - 1);
            outcome.detail = tab == std::string::npos ? "" : line.substr(tab + 1);
        }
    }
    // Reached when the child sent no "F" line and yet did not end cleanly. The last announced step
    // then stands in for the failing one.
    if (outcome.passed && !(passed && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        outcome.passed = false;
        outcome.failed_at = last_step;
        std::string stop = VerifierStopLine(stderr_path);
        // The order of these cases matters: a timeout and a verifier stop may both end the child
        // by a signal, and would be called a plain crash if that case came first.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            outcome.invariant = "hang";
            outcome.detail = "no end within " + std::to_string(options.timeout_seconds) + " s";
        } else if (stop.rfind("VERIFIER STOP", 0) == 0) {
            outcome.invariant = "verifier-stop";
            outcome.detail = stop;
        } else if (WIFSIGNALED(status)) {
            outcome.invariant = "crash";
            outcome.detail = std::string("killed by ") + ::strsignal(WTERMSIG(status)) +
                             (stop.empty() ? "" : ": " + stop);
        } else {
            // Also covers a child that exits with status 0 without having sent "P".
            outcome.invariant = "crash";
            outcome.detail = "exit status " + std::to_string(WEXITSTATUS(status)) + (stop.empty() ? "" : ": " + stop);
        }
    }
    // Violations were already printed by the verbose child. These three kinds are only known to
    // the parent, so it adds them to the timeline itself.
    if (timeline && !outcome.passed && (outcome.invariant == "crash" || outcome.invariant == "verifier-stop" ||
                                        outcome.invariant == "hang")) {
        *timeline << "    " << outcome.invariant << ": " << outcome.detail << "\n";
    }
    // The overloads that take an error code do not throw for file system errors, so a failed
    // clean-up leaves the outcome as it is.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::filesystem::remove(stderr_path, ignored);
    return outcome;
}

// Removes runs of neighbouring steps, big ones first, and keeps each removal after which the same
// invariant still breaks. The kept steps stay in ascending order. If nothing can be removed, the
// list comes back as it was given.
std::vector<size_t> Shrink(const RandomRun &run, std::vector<size_t> failing, const std::string &invariant,
                           const RunOptions &options, size_t *runs)
{
    size_t tried = 0;
    auto still_fails = [&](std::vector<size_t> &candidate) {
        ++tried;
        Outcome outcome = RunSteps(run, candidate, options);
        // A candidate that breaks in another way counts as not failing, so shrinking cannot drift
        // to a different problem.
        if (outcome.passed || outcome.invariant != invariant) return false;
        // Steps after the failing one are not needed.
        if (outcome.failed_at + 1 < candidate.size()) candidate.resize(outcome.failed_at + 1);
        return true;
    };
    size_t chunk = std::max<size_t>(1, failing.size() / 2);
    while (tried < options.shrink_runs) {
        bool removed = false;
        for (size_t i = 0; i < failing.size() && tried < options.shrink_runs;) {
            std::vector<size_t> candidate;
            for (size_t j = 0; j < failing.size(); ++j) {
                if (j < i || j >= i + chunk) candidate.push_back(failing[j]);
            }
            if (candidate.size() < failing.size() && still_fails(candidate)) {
                // i stays where it is, because the steps after the removed chunk have now moved
                // into its place.
                failing = candidate;
                removed = true;
            } else {
                i += chunk;
            }
        }
        // A pass with single steps that removes nothing ends the search.
        if (chunk == 1 && !removed) break;
        // The same size is tried again as long as it removes something; only a pass without
        // success halves it, down to 1.
        if (!removed) chunk = std::max<size_t>(1, chunk / 2);
    }
    if (runs) *runs = tried;
    return failing;
}

// Empty items are skipped, so "class-order,,down-link" is accepted. Names read before an unknown
// one stay in `names` even though the result is false.
bool ParseInvariantNames(const std::string &text, std::set<std::string> &names, std::string &unknown)
{
    // A new invariant constant must be added here too, or it is refused as unknown. "crash",
    // "hang" and "verifier-stop" are not listed, so they cannot be ignored.
    static const std::set<std::string> known = {
        kAggregatorsPacked, kModeMatchesRecord, kAggregatorLive, kAggregatorOwner, kOneMode,
        kMemberSlots,       kClassMap,          kOnePartner,     kClassOrder,      kDownLink,
        kLacpduRate,        kTablesEmpty,       kUnloadClean};
    std::istringstream in(text);
    std::string name;
    while (std::getline(in, name, ',')) {
        if (name.empty()) continue;
        if (!known.count(name)) {
            unknown = name;
            return false;
        }
        names.insert(name);
    }
    return true;
}

// Turns 0-based indices into 1-based numbers: {1, 8, 22} becomes "2,9,23".
std::string StepNumbers(const std::vector<size_t> &chosen)
{
    std::string text;
    // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on literal + string.
    for (size_t index : chosen) {
        if (!text.empty()) text += ',';
        text += std::to_string(index + 1);
    }
    return text;
}

std::optional<std::vector<size_t>> ParseStepNumbers(const std::string &text, size_t step_count)
{
    std::vector<size_t> chosen;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // stoul alone would accept leading blanks, a sign, or digits followed by other text such
        // as "12x".
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        size_t number = std::stoul(item);
        if (number < 1 || number > step_count) return std::nullopt;
        // The numbers must rise strictly, so "9,2" and "2,2" are both refused. This keeps the
        // steps in the order of the run.
        if (!chosen.empty() && number - 1 <= chosen.back()) return std::nullopt;
        chosen.push_back(number - 1);
    }
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

// Writes nothing to `report` when the run passes. After a failure the returned outcome is still
// that of the full run, so its failed_at refers to all steps and not to the shrunk list.
Outcome RunSeed(uint64_t seed, const RunOptions &options, std::ostream &report, bool shrink)
{
    RandomRun run = Generate(seed);
    std::vector<size_t> all(run.steps.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    Outcome outcome = RunSteps(run, all, options);
    if (outcome.passed) return outcome;

    auto where = [&](const std::vector<size_t> &chosen, size_t failed_at) {
        if (failed_at >= chosen.size()) return std::string("the end-of-run checks");
        return "step " + std::to_string(chosen[failed_at] + 1) + " (" + Describe(run.steps[chosen[failed_at]]) + ")";
    };
    report << "seed " << seed << ": FAILED at " << where(all, outcome.failed_at) << " of " << all.size() << "\n"
           << "  " << outcome.invariant << ": " << outcome.detail << "\n";
    for (const std::string &line : Describe(run.plan)) report << "  " << line << "\n";
    // Keeps the failing step and those before it. The cap covers the end-of-run checks: with 40
    // steps and failed_at 40, all 40 are kept instead of 41.
    std::vector<size_t> failing(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(outcome.failed_at + 1, all.size())));
    if (shrink) {
        size_t runs = 0;
        failing = Shrink(run, failing, outcome.invariant, options, &runs);
        report << "  shrunk to " << failing.size() << (failing.size() == 1 ? " step" : " steps") << " (" << runs
               << " runs):\n";
    } else {
        report << "  steps up to the failure:\n";
    }
    for (size_t index : failing) report << "    #" << index + 1 << " " << Describe(run.steps[index]) << "\n";
    std::string ignore;
    // The first name brings the option, the others a comma, giving " --ignore
    // class-order,down-link". The replay needs the same names, or it could stop earlier at an
    // ignored invariant.
    for (const std::string &name : options.ignored) ignore += (ignore.empty() ? " --ignore " : ",") + name;
    report << "  replay: tarnsim --replay " << seed << ignore << "\n"
           << "  replay the shrunk steps: tarnsim --replay " << seed << ignore << " --steps " << StepNumbers(failing)
           << "\n";
    report.flush();
    return outcome;
}

}  // namespace simcheck
