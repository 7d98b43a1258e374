// SPDX-License-Identifier: Apache-2.0
// service_options.cpp - tarnd's command line, parsed with CLI11.
#include "service_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <set>

#include "system_root.h"
#include "value_ranges.h"

namespace tarnd {

bool ParsePortList(const std::string &text, std::vector<uint16_t> &ports, std::string &error)
{
    ports.clear();
    std::set<uint16_t> seen;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        // The same ranges and words as every tool's.
        std::string range_error = tarn::NumberError(item, tarn::kMinPortNumber, tarn::kMaxPortNumber, "port");
        if (!range_error.empty()) {
            error = "--sim: " + range_error;
            return false;
        }
        int port = std::stoi(item);
        if (!seen.insert(static_cast<uint16_t>(port)).second) {
            error = "--sim: port " + item + " is named twice";
            return false;
        }
        ports.push_back(static_cast<uint16_t>(port));
        start = end + 1;
    }
    return true;
}

std::string DefaultLogPath(const std::string &root)
{
    if (!root.empty() && root.back() == '/') return root + "tarnd.log";
    return root + "/tarnd.log";
}

namespace {

ParseOutcome BadArguments(const std::string &reason)
{
    std::cerr << "tarnd: " << reason << "\n";
    return {false, 2};
}

}  // namespace

ParseOutcome ParseServiceOptions(int argc, char **argv, ServiceOptions &options, bool have_linux_backend)
{
    CLI::App app{"tarnd: runs the tarn driver as a service on the stand-in kernel (real clock), "
                 "with simulated or real adapters, and serves its control device \\\\.\\tarn on "
                 "ROOT/tarn.sock."};
    app.name("tarnd");
    std::string root;
    std::string sim;
    std::string partner = "lacp-active";
    std::string rate = "slow";
    std::string interfaces;
    app.add_option("--root", root,
                   "system root (default: $TARN_ROOT, else /var/lib/tarn); the driver reads "
                   "ROOT/system32/drivers/tarnconfig.dat")
        ->type_name("DIR");
    CLI::Option *sim_option =
        app.add_option("--sim", sim,
                       "simulated adapters for these port numbers, e.g. 3,4,5,6 (addresses ending in "
                       "02..05), each wired to the simulated 802.3ad switch")
            ->type_name("PORTS");
    app.add_option("--partner", partner, "the simulated switch's ports: lacp-active, lacp-passive, static or silent")
        ->check(CLI::IsMember({"lacp-active", "lacp-passive", "static", "silent"}))
        ->needs(sim_option)
        ->type_name("MODE");
    app.add_option("--partner-rate", rate, "the switch's LACP timeout: fast (short) or slow (long)")
        ->check(CLI::IsMember({"fast", "slow"}))
        ->needs(sim_option)
        ->type_name("RATE");
    app.add_option("--interfaces", interfaces, "real Linux interfaces as adapter ports, e.g. eth1,eth2")
        ->type_name("LIST");
    app.add_option("--log", options.log_file,
                   "append the driver's debug output to this file, one timestamped line per message "
                   "(default ROOT/tarnd.log)")
        ->type_name("FILE");
    app.add_flag("--verbose", options.verbose, "show the driver's debug output on the terminal as well");
    app.add_option("--pcap", options.pcap_file,
                   "record every slow-protocol frame sent and received, per port, in this pcap file")
        ->type_name("FILE");
    app.add_option("--processors", options.processors, "worker threads that play the processors")
        ->check(CLI::Range(1u, 64u))
        ->type_name("N");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return {false, 0};
    } catch (const CLI::ParseError &e) {
        return BadArguments(std::string(e.what()) + " (try --help)");
    }

    std::string error;
    if (!sim.empty() && !ParsePortList(sim, options.sim_ports, error)) return BadArguments(error);
    options.partner = partner == "lacp-passive" ? PartnerMode::LacpPassive
                      : partner == "static"     ? PartnerMode::Static
                      : partner == "silent"     ? PartnerMode::Silent
                                                : PartnerMode::LacpActive;
    options.partner_fast = rate == "fast";
    // An empty list is no interface at all (the service's defaults file
    // may name none).
    size_t start = 0;
    while (!interfaces.empty() && start <= interfaces.size()) {
        size_t end = interfaces.find(',', start);
        if (end == std::string::npos) end = interfaces.size();
        std::string name = interfaces.substr(start, end - start);
        if (name.empty()) return BadArguments("--interfaces: an empty interface name in \"" + interfaces + "\"");
        if (std::find(options.interfaces.begin(), options.interfaces.end(), name) != options.interfaces.end()) {
            return BadArguments("--interfaces: interface " + name + " is named twice");
        }
        options.interfaces.push_back(name);
        start = end + 1;
    }
    if (!options.interfaces.empty() && !have_linux_backend) {
        return BadArguments("real interfaces are not supported in this build");
    }
    options.root = tarn::ResolveSystemRoot(root);
    if (options.log_file.empty()) options.log_file = DefaultLogPath(options.root);
    return {true, 0};
}

}  // namespace tarnd
