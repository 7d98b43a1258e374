// SPDX-License-Identifier: Apache-2.0
// service_options.h - tarnd's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnd {

enum class PartnerMode { LacpActive, LacpPassive, Static, Silent };

struct ServiceOptions {
    std::string root;                       // resolved: --root, $TARN_ROOT or the default
    std::vector<uint16_t> sim_ports;        // --sim: one simulated adapter per port number
    PartnerMode partner = PartnerMode::LacpActive;
    bool partner_fast = false;              // --partner-rate fast
    std::vector<std::string> interfaces;    // --interfaces
    std::string log_file;                   // --log; resolved: ROOT/tarnd.log by default
    bool verbose = false;                   // --verbose: the debug log on the terminal too
    std::string pcap_file;                  // --pcap; empty: none
    unsigned processors = 2;                // worker threads playing the processors
};

struct ParseOutcome {
    bool run = false;      // false: exit with `exit_code` (help, or bad arguments)
    int exit_code = 0;
};

// Parses argv; prints help or the one-line reason for bad arguments itself
// (exit code 2, as every tool of the project).  `have_linux_backend` says
// whether --interfaces can be served by this build.
ParseOutcome ParseServiceOptions(int argc, char **argv, ServiceOptions &options, bool have_linux_backend);

// ROOT/tarnd.log: where the driver's debug output goes without --log.
std::string DefaultLogPath(const std::string &root);

// "3,4,5,6" -> {3, 4, 5, 6}; false with a reason for anything else (ports
// 1 to 255, each once).
bool ParsePortList(const std::string &text, std::vector<uint16_t> &ports, std::string &error);

}  // namespace tarnd
