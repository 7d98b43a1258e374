// service_options.cpp - tarnd's command line, parsed with CLI11.
#include "service_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <set>

#include "system_root.h"

namespace tarnd {

// Turns tarnd's command line into ServiceOptions. CLI11 checks the option names, the fixed choices
// and the processor range; what it cannot check, the two comma lists, is split by hand afterwards.
// Some options are stored straight into the result, while the others go through local strings that
// are converted once parsing has succeeded. Each failure prints its reason and yields exit code 2,
// and the system root is resolved last, when the rest has been accepted.
bool ParsePortList(const std::string &text, std::vector<uint16_t> &ports, std::string &error)
{
    ports.clear();
    std::set<uint16_t> seen;
    size_t start = 0;
    // The bound includes the size so that an empty last item is seen: "3," has size 2, start
    // becomes 2, and the empty item is refused, as is an empty text. With "3,4" start goes 0, 2, 4
    // and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        // At most three digits keep std::stoi from overflowing, and a sign or a space is refused;
        // "007" passes as 7.
        if (item.empty() || item.size() > 3 || !std::all_of(item.begin(), item.end(), ::isdigit)) {
            error = "--sim: \"" + item + "\" is not a port number (1 to 255)";
            return false;
        }
        int port = std::stoi(item);
        if (port < 1 || port > 255) {
            error = "--sim: port " + item + " is out of range (1 to 255)";
            return false;
        }
        // Numbers are compared, not their spelling, so "3,03" is a duplicate. On failure ports
        // keeps the items accepted before it.
        if (!seen.insert(static_cast<uint16_t>(port)).second) {
            error = "--sim: port " + item + " is named twice";
            return false;
        }
        ports.push_back(static_cast<uint16_t>(port));
        start = end + 1;
    }
    return true;
}

ParseOutcome ParseServiceOptions(int argc, char **argv, ServiceOptions &options)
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
    app.add_option("--log", options.log_file, "write the driver's debug output here instead of stderr")
        ->type_name("FILE");
    app.add_option("--pcap", options.pcap_file,
                   "record every slow-protocol frame sent and received, per port, in this pcap file")
        ->type_name("FILE");
    app.add_option("--processors", options.processors, "worker threads that play the processors")
        ->check(CLI::Range(1u, 64u))
        ->type_name("N");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // exit prints the help or the error and returns 0 for help; CLI11's various error codes
        // all become 2.
        int code = app.exit(e);
        return {false, code == 0 ? 0 : 2};
    }

    std::string error;
    if (!sim.empty() && !ParsePortList(sim, options.sim_ports, error)) {
        std::cerr << "tarnd: " << error << "\n";
        return {false, 2};
    }
    // IsMember has let only the four names through, so the last branch stands for lacp-active
    // alone.
    options.partner = partner == "lacp-passive" ? PartnerMode::LacpPassive
                      : partner == "static"     ? PartnerMode::Static
                      : partner == "silent"     ? PartnerMode::Silent
                                                : PartnerMode::LacpActive;
    options.partner_fast = rate == "fast";
    size_t start = 0;
    while (!interfaces.empty() && start <= interfaces.size()) {
        size_t end = interfaces.find(',', start);
        if (end == std::string::npos) end = interfaces.size();
        // Empty items are skipped here, unlike in --sim: "eth1,,eth2" gives two interfaces, while
        // "," gives none and is refused below.
        if (end > start) options.interfaces.push_back(interfaces.substr(start, end - start));
        start = end + 1;
    }
    if (!interfaces.empty() && options.interfaces.empty()) {
        std::cerr << "tarnd: --interfaces names no interface\n";
        return {false, 2};
    }
    options.root = tarn::ResolveSystemRoot(root);
    return {true, 0};
}

}  // namespace tarnd
