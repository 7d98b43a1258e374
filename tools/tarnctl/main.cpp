// tarnctl: the control device "\\.\tarn" of a running tarnd, for scripts
// and administrators.  Exit codes: 0 done, 1 the service is down, busy or a
// request failed, 2 bad arguments (nothing is sent).
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "control_client.h"
#include "control_requests.h"
#include "key_warning.h"
#include "port_changes.h"
#include "port_table.h"
#include "system_root.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

int Fail(const std::string &reason, int code)
{
    std::cerr << "tarnctl: " << reason << "\n";
    return code;
}

void WarnOfSharedKeys(const std::vector<PORT_CONFIG> &records)
{
    for (const std::string &warning : tarnctl::SharedKeyWarnings(records)) {
        std::cerr << "tarnctl: warning: " << warning << "\n";
    }
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"tarnctl: reads and changes the port configuration of the running tarn driver through its "
                 "control device \\\\.\\tarn (ROOT/tarn.sock)."};
    app.name("tarnctl");
    std::string root;
    app.add_option("--root", root, "system root of the service (default: $TARN_ROOT, else /var/lib/tarn)")
        ->type_name("DIR");
    app.require_subcommand(1);
    app.fallthrough();

    CLI::App *ports = app.add_subcommand("ports", "one row per registered port");
    bool json = false;
    ports->add_flag("--json", json, "print the ports as a JSON array");

    CLI::App *count = app.add_subcommand("count", "the number of registered ports");

    CLI::App *set = app.add_subcommand("set", "change one port: its current record with the changes applied");
    int port = 0;
    std::string mode;
    int key = -1;
    bool active = false, passive = false, short_timeout = false, long_timeout = false, master = false;
    int aggregator = -1;
    set->add_option("PORT", port, "port number, 1 to 255")->required()->check(CLI::Range(1, 255));
    set->add_option("--mode", mode, "none, static, lacp-individual or lacp")
        ->check(CLI::IsMember({"none", "static", "lacp-individual", "lacp"}))
        ->type_name("MODE");
    set->add_option("--key", key, "LACP key, 0 to 65535")->check(CLI::Range(0, 65535))->type_name("N");
    CLI::Option *active_flag = set->add_flag("--active", active, "LACP activity active");
    set->add_flag("--passive", passive, "LACP activity passive")->excludes(active_flag);
    CLI::Option *short_flag = set->add_flag("--short", short_timeout, "LACP short timeout");
    set->add_flag("--long", long_timeout, "LACP long timeout")->excludes(short_flag);
    set->add_flag("--master", master, "the port is the master port of its aggregation");
    set->add_option("--aggregator", aggregator, "the master port of the aggregation the port joins, 0 to 255")
        ->check(CLI::Range(0, 255))
        ->type_name("ID");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return Fail(e.what(), kExitBadArguments);
    }

    tarnctl::PortChanges changes;
    if (*set) {
        changes.port = static_cast<uint16_t>(port);
        if (!mode.empty()) changes.mode = tarnctl::ModeFromName(mode);
        if (key >= 0) changes.key = static_cast<uint16_t>(key);
        if (active || passive) changes.active = active;
        if (short_timeout || long_timeout) changes.short_timeout = short_timeout;
        changes.master = master;
        if (aggregator >= 0) changes.aggregator = static_cast<uint16_t>(aggregator);
        // What can be judged without the driver is judged before connecting.
        std::string error;
        if (!tarnctl::CheckChanges(changes, error)) return Fail(error, kExitBadArguments);
    }

    tarn::control::ControlClient::OpenResult opened =
        tarn::control::ControlClient::Open(tarn::ControlSocketPath(tarn::ResolveSystemRoot(root)));
    if (!opened.client) return Fail(opened.error, kExitFailed);
    tarn::control::ControlClient &client = *opened.client;

    std::string error;
    if (*count) {
        uint32_t n = 0;
        if (!tarn::control::GetPortCount(client, n, error)) return Fail(error, kExitFailed);
        std::cout << n << "\n";
        return kExitOk;
    }

    std::vector<PORT_CONFIG> records;
    if (!tarn::control::ReadAllPorts(client, records, error)) return Fail(error, kExitFailed);

    if (*ports) {
        WarnOfSharedKeys(records);
        if (json) {
            std::cout << tarnctl::PortsToJson(records).dump(2) << "\n";
        } else {
            std::cout << tarnctl::FormatPortTable(records);
        }
        return kExitOk;
    }

    const PORT_CONFIG *current = nullptr;
    for (const PORT_CONFIG &record : records) {
        if (record.portnumber == changes.port) current = &record;
    }
    if (current == nullptr) {
        return Fail("port " + std::to_string(changes.port) + " is not registered with the driver", kExitFailed);
    }
    PORT_CONFIG record{};
    if (!tarnctl::ApplyChanges(*current, changes, record, error)) return Fail(error, kExitBadArguments);
    if (!tarn::control::SetPort(client, record, error)) return Fail(error, kExitFailed);
    // What the driver made of it, as a switch will see it.
    std::vector<PORT_CONFIG> after;
    if (tarn::control::ReadAllPorts(client, after, error)) WarnOfSharedKeys(after);
    return kExitOk;
}
