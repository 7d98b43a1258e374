// SPDX-License-Identifier: Apache-2.0
// tarnctl: the control device "\\.\tarn" of a running tarnd, for scripts
// and administrators.  Exit codes: 0 done, 1 the service is down, busy, a
// request failed or the driver left a port as it was, 2 bad arguments
// (nothing is sent).
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configfile_format.h"
#include "control_client.h"
#include "control_requests.h"
#include "device_open.h"
#include "distribution_reason.h"
#include "key_warning.h"
#include "port_changes.h"
#include "port_show.h"
#include "port_table_view.h"
#include "system_root.h"
#include "value_ranges.h"

namespace {

// Parses the command line, judges a `set` request as far as that is possible without the driver,
// then opens the control device and runs the one subcommand given. `watch` opens and closes the
// device for each refresh; the others share a single connection in main. `set` reads the table,
// sends the changed record, reads the table again and lets JudgeReadBack compare, before anything
// is saved. Errors go through Fail to stderr with an exit code, which leaves stdout to results.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

// Hands the code back so that a caller can report and leave in one statement, `return Fail(...)`.
int Fail(const std::string &reason, int code)
{
    std::cerr << "tarnctl: " << reason << "\n";
    return code;
}

// Ports that tarn keeps apart but a switch would bundle, said on stderr so
// that scripts reading stdout are not disturbed.
void WarnOfSharedKeys(const std::vector<PORT_CONFIG> &records)
{
    for (const std::string &warning : tarnctl::SharedKeyWarnings(records)) {
        std::cerr << "tarnctl: warning: " << warning << "\n";
    }
}

// A CLI11 check with the project's one wording of range errors.
CLI::Validator Number(uint64_t min, uint64_t max, const std::string &what)
{
    // Captures by value because CLI11 keeps the function and calls it during parsing, after this
    // call has returned. An empty string from it accepts the input; other text becomes the parse
    // error.
    return CLI::Validator([min, max, what](std::string &text) { return tarn::NumberError(text, min, max, what); },
                          "N");
}

// One reading of the driver. The records stay empty when ReadSnapshot is called without them, as
// `show` and `watch PORT` do.
struct Snapshot {
    std::vector<PORT_CONFIG> records;
    std::vector<PORT_DIAGNOSTICS> diagnostics;
};

// The two lists come from separate requests, so they need not describe the same instant. A port
// may be in one and not in the other, which the table shows as "?". On failure the output may be
// partly filled and is not to be used.
bool ReadSnapshot(tarn::control::ControlClient &client, bool with_records, Snapshot &out, std::string &error)
{
    if (with_records && !tarn::control::ReadAllPorts(client, out.records, error)) return false;
    return tarn::control::ReadPortDiagnostics(client, out.diagnostics, error);
}

// The pointer leads into the given vector and is valid only as long as that vector lives
// unchanged; null means the port is not in the table.
const PORT_CONFIG *FindRecord(const std::vector<PORT_CONFIG> &records, unsigned port)
{
    for (const PORT_CONFIG &record : records) {
        if (record.portnumber == port) return &record;
    }
    return nullptr;
}

std::string NotRegistered(unsigned port) { return "port " + std::to_string(port) + " is not registered with the driver"; }

// The text of `show`: every port, or the one asked for.
bool ShowText(const std::vector<PORT_DIAGNOSTICS> &diagnostics, int port, bool json, std::string &text,
              std::string &error)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    text.clear();
    bool found = false;
    for (const PORT_DIAGNOSTICS &d : diagnostics) {
        // Port 0 selects every port. It cannot collide with a real request, since the option check
        // admits numbers from 1.
        if (port != 0 && d.PortNumber != port) continue;
        found = true;
        if (json) {
            all.push_back(tarn::view::ShowToJson(d));
        } else {
            // A blank line between two ports, none before the first.
            if (!text.empty()) text += "\n";
            text += tarn::view::FormatShow(d);
        }
    }
    // A port that was asked for and is missing is an error. Without a port number an empty list is
    // a valid answer: no text, or [] as JSON.
    if (port != 0 && !found) {
        error = NotRegistered(static_cast<unsigned>(port));
        return false;
    }
    // One requested port prints as a bare object, every port as an array. Element 0 exists in the
    // first case because the check above has already returned for a port that was not found.
    if (json) text = (port != 0 ? all.at(0).dump(2) : all.dump(2)) + "\n";
    return true;
}

std::string TableText(const Snapshot &snapshot)
{
    std::string text;
    for (const std::string &line : tarn::view::FormatPortTable(snapshot.records, snapshot.diagnostics)) {
        text += line + "\n";
    }
    return text;
}

// Writes the driver's table to tarnconfig.dat as the applet does.
bool Save(const std::string &root, const std::vector<PORT_CONFIG> &records, std::string &error)
{
    // All keys are checked before the directory or the file is touched, so one key that is too
    // large leaves an existing tarnconfig.dat as it was.
    for (const PORT_CONFIG &record : records) {
        if (record.Key > tarn::kMaxPortKey) {
            error = "port " + std::to_string(record.portnumber) + " has key " + std::to_string(record.Key) +
                    ", which tarnconfig.dat cannot keep (0.." + std::to_string(tarn::kMaxPortKey) + "); nothing written";
            return false;
        }
    }
    const std::string path = tarn::ConfigFilePath(root);
    std::error_code ec;
    // The error code overload reports failure without throwing. A directory that already exists is
    // not an error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        error = "cannot create " + std::filesystem::path(path).parent_path().string() + ": " + ec.message();
        return false;
    }
    return tarn::WriteConfigFile(path, records, &error);
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"tarnctl: shows and changes the ports of the running tarn driver through its control device "
                 "\\\\.\\tarn (ROOT/tarn.sock)."};
    app.name("tarnctl");
    std::string root;
    app.add_option("--root", root, "system root of the service (default: $TARN_ROOT, else /var/lib/tarn)")
        ->type_name("DIR");
    double wait_seconds = 3;
    app.add_option("--wait", wait_seconds,
                   "how long to wait for the control device while another client holds it (default 3)")
        ->check(CLI::Range(0.0, 600.0))
        ->type_name("SECONDS");
    app.require_subcommand(1);
    // Lets options of the main command also stand after the subcommand, as in `tarnctl ports
    // --wait 5`. Subcommands inherit the setting when they are added, so this has to come before
    // them.
    app.fallthrough();

    CLI::App *ports = app.add_subcommand("ports", "one row per registered port, with its link and partner");
    // Shared by `ports` and `show`; exactly one subcommand is accepted, so the two uses cannot
    // mix.
    bool json = false;
    ports->add_flag("--json", json, "print the ports as a JSON array");

    CLI::App *count = app.add_subcommand("count", "the number of registered ports");

    CLI::App *show = app.add_subcommand("show", "a port's whole LACP state, its counters and why it does not "
                                                "distribute");
    int show_port = 0;
    show->add_option("PORT", show_port, "port number, 1 to 255 (default: every port)")
        ->check(Number(tarn::kMinPortNumber, tarn::kMaxPortNumber, "port"));
    show->add_flag("--json", json, "print the same fields as JSON");

    CLI::App *watch = app.add_subcommand("watch", "the port table, or one port's state, refreshed until interrupted");
    int watch_port = 0;
    double interval = 1;
    // 0 stands for "no limit". The check on --count starts at 1, so it comes only from this
    // default.
    int refreshes = 0;
    watch->add_option("PORT", watch_port, "port number, 1 to 255 (default: the table of every port)")
        ->check(Number(tarn::kMinPortNumber, tarn::kMaxPortNumber, "port"));
    watch->add_option("--interval", interval, "seconds between refreshes (default 1)")
        ->check(CLI::Range(0.1, 3600.0))
        ->type_name("SECONDS");
    watch->add_option("--count", refreshes, "stop after N refreshes (default: never)")
        ->check(CLI::Range(1, 1000000))
        ->type_name("N");

    CLI::App *save = app.add_subcommand("save", "write the driver's table to tarnconfig.dat, read at the next start");

    CLI::App *set = app.add_subcommand("set", "change one port, read it back and say what happened");
    int port = 0;
    std::string mode;
    // -1 means "not given", because 0 is a legal key. The same holds for the aggregator below.
    int key = -1;
    bool active = false, passive = false, short_timeout = false, long_timeout = false, master = false;
    bool save_too = false;
    int aggregator = -1;
    set->add_option("PORT", port, "port number, 1 to 255")
        ->required()
        ->check(Number(tarn::kMinPortNumber, tarn::kMaxPortNumber, "port"));
    set->add_option("--mode", mode, "none, static, lacp-individual or lacp")
        ->check(CLI::IsMember({"none", "static", "lacp-individual", "lacp"}))
        ->type_name("MODE");
    set->add_option("--key", key, "LACP key, 0 to 999 (what tarnconfig.dat keeps)")
        ->check(Number(0, tarn::kMaxPortKey, "key"))
        ->type_name("N");
    CLI::Option *active_flag = set->add_flag("--active", active, "LACP activity active");
    // Excluding the pair matters later: the change is taken from `active` alone, and with both
    // flags set `passive` would be lost without a word. The timeout pair works the same way.
    set->add_flag("--passive", passive, "LACP activity passive")->excludes(active_flag);
    CLI::Option *short_flag = set->add_flag("--short", short_timeout, "LACP short timeout");
    set->add_flag("--long", long_timeout, "LACP long timeout")->excludes(short_flag);
    set->add_flag("--master", master, "the port is the master port of its aggregation");
    set->add_option("--aggregator", aggregator, "the master port of the aggregation the port joins, 0 to 255")
        ->check(Number(0, tarn::kMaxAggregationId, "aggregation id"))
        ->type_name("ID");
    set->add_flag("--save", save_too, "also write the driver's table to tarnconfig.dat once the change took effect");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 also reports --help by an exception, with exit code 0; app.exit prints the help
        // and returns that code. Real parse errors have various codes of their own, which are all
        // mapped to 2.
        if (e.get_exit_code() == 0) return app.exit(e);
        return Fail(e.what(), kExitBadArguments);
    }

    tarnctl::PortChanges changes;
    if (*set) {
        changes.port = static_cast<uint16_t>(port);
        if (!mode.empty()) changes.mode = tarnctl::ModeFromName(mode);
        if (key >= 0) changes.key = static_cast<uint16_t>(key);
        // --active stores true and --passive stores false. With neither, the field is not assigned
        // and so does not count as a request. For example, `--passive` alone enters here with
        // `active` false.
        if (active || passive) changes.active = active;
        if (short_timeout || long_timeout) changes.short_timeout = short_timeout;
        changes.master = master;
        if (aggregator >= 0) changes.aggregator = static_cast<uint16_t>(aggregator);
        // What can be judged without the driver is judged before connecting.
        if (changes.Empty()) {
            return Fail("nothing to set for port " + std::to_string(port) +
                            ": give --mode, --key, --active/--passive, --short/--long, --master or --aggregator",
                        kExitBadArguments);
        }
        std::string error;
        if (!tarnctl::CheckChanges(changes, error)) return Fail(error, kExitBadArguments);
    }

    const std::string resolved_root = tarn::ResolveSystemRoot(root);
    const std::string socket = tarn::ControlSocketPath(resolved_root);
    // Converted after the multiplication, so fractions survive: 0.5 s becomes 500 ms. The range
    // check on --wait bounds the result at 600000 ms.
    const auto wait = std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000));

    if (*watch) {
        const bool terminal = ::isatty(STDOUT_FILENO) != 0;
        const auto period = std::chrono::milliseconds(static_cast<long long>(interval * 1000));
        // Sleeps before each pass except the first, so the first output comes at once and --count
        // 3 sleeps twice. A failure in any pass ends the watch with exit code 1.
        for (int shown = 0; refreshes == 0 || shown < refreshes; ++shown) {
            if (shown > 0) std::this_thread::sleep_for(period);
            // The device is held only while reading, so a `set` between two
            // refreshes gets it.
            tarn::control::ControlClient::OpenResult opened = tarnctl::OpenDevice(socket, wait);
            if (!opened.client) return Fail(opened.error, kExitFailed);
            Snapshot snapshot;
            std::string error;
            // The configuration records are needed for the table only; one port's state comes from
            // its diagnostics alone.
            if (!ReadSnapshot(*opened.client, watch_port == 0, snapshot, error)) return Fail(error, kExitFailed);
            // Closed before formatting, printing and the next sleep, so the device is free for
            // most of the period.
            opened.client->Close();
            std::string text;
            if (watch_port != 0) {
                if (!ShowText(snapshot.diagnostics, watch_port, false, text, error)) return Fail(error, kExitFailed);
            } else {
                text = TableText(snapshot);
                // Below the table, one line for each port that does not distribute; distributing
                // ports give an empty reason and are left out.
                for (const PORT_DIAGNOSTICS &d : snapshot.diagnostics) {
                    std::string reason = tarn::view::DistributionReason(d);
                    if (!reason.empty()) text += "port " + std::to_string(d.PortNumber) + ": " + reason + "\n";
                }
            }
            // Moves the cursor home and clears the screen, so that each refresh replaces the last
            // one. Output to a file or pipe gets no escape codes, just a blank line between
            // refreshes.
            if (terminal) std::cout << "\x1b[H\x1b[2J";
            else if (shown > 0) std::cout << "\n";
            // Flushed each time, since a pipe or file would otherwise hold the text back in the
            // buffer over many refreshes.
            std::cout << text << std::flush;
        }
        return kExitOk;
    }

    tarn::control::ControlClient::OpenResult opened = tarnctl::OpenDevice(socket, wait);
    if (!opened.client) return Fail(opened.error, kExitFailed);
    // Refers into `opened`, which has to stay alive to the end of main for the requests below.
    tarn::control::ControlClient &client = *opened.client;

    std::string error;
    if (*count) {
        uint32_t n = 0;
        if (!tarn::control::GetPortCount(client, n, error)) return Fail(error, kExitFailed);
        std::cout << n << "\n";
        return kExitOk;
    }

    if (*show) {
        Snapshot snapshot;
        // `show` works from the diagnostics alone, so the configuration table is not requested.
        if (!ReadSnapshot(client, false, snapshot, error)) return Fail(error, kExitFailed);
        std::string text;
        if (!ShowText(snapshot.diagnostics, show_port, json, text, error)) return Fail(error, kExitFailed);
        std::cout << text;
        return kExitOk;
    }

    if (*ports) {
        Snapshot snapshot;
        if (!ReadSnapshot(client, true, snapshot, error)) return Fail(error, kExitFailed);
        WarnOfSharedKeys(snapshot.records);
        if (json) {
            std::cout << tarn::view::PortsToJson(snapshot.records, snapshot.diagnostics).dump(2) << "\n";
        } else {
            std::cout << TableText(snapshot);
        }
        return kExitOk;
    }

    // Only `save` and `set` get this far, and both start from the driver's current table.
    std::vector<PORT_CONFIG> records;
    if (!tarn::control::ReadAllPorts(client, records, error)) return Fail(error, kExitFailed);

    if (*save) {
        WarnOfSharedKeys(records);
        if (!Save(resolved_root, records, error)) return Fail(error, kExitFailed);
        return kExitOk;
    }

    const PORT_CONFIG *current = FindRecord(records, changes.port);
    if (current == nullptr) return Fail(NotRegistered(changes.port), kExitFailed);
    // The state before the change, kept for JudgeReadBack to compare with the table read
    // afterwards.
    const PORT_CONFIG before = *current;
    PORT_CONFIG record{};
    // A refusal here counts as bad arguments, because no change has been sent to the driver yet.
    // From SetPort on, failures give exit code 1.
    if (!tarnctl::ApplyChanges(before, changes, record, error)) return Fail(error, kExitBadArguments);
    if (!tarn::control::SetPort(client, record, error)) return Fail(error, kExitFailed);

    // The driver reports nothing of how it applied the record: its table says.
    std::vector<PORT_CONFIG> after_table;
    if (!tarn::control::ReadAllPorts(client, after_table, error)) return Fail(error, kExitFailed);
    const PORT_CONFIG *after = FindRecord(after_table, changes.port);
    if (after == nullptr) return Fail(NotRegistered(changes.port) + " any more", kExitFailed);
    // An empty verdict means the change took effect. The judgement comes before the save, so a
    // change that the driver did not take never reaches the file through --save.
    std::string verdict = tarnctl::JudgeReadBack(before, changes, record, *after, after_table);
    if (!verdict.empty()) return Fail(verdict, kExitFailed);
    // What the driver made of it, as a switch will see it.
    WarnOfSharedKeys(after_table);
    // Writes the table as read back, with every port in it and not just the changed one. If this
    // fails the exit code is 1, although the driver already has the change.
    if (save_too && !Save(resolved_root, after_table, error)) return Fail(error, kExitFailed);
    return kExitOk;
}
