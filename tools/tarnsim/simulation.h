// SPDX-License-Identifier: Apache-2.0
// simulation.h - one run of a scenario: the stand-in kernel booted on the
// virtual clock over the system root, the real driver loaded, adapters of
// the in-memory stand-in registering with it, a user-mode client on its
// control device, and at the end every port unregistered and the driver
// unloaded with its leak check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "control_client.h"
#include "debug_log.h"
#include "partner_link.h"
#include "random.h"
#include "scenario.h"
#include "sim_adapter.h"
#include "timeline.h"
#include "traffic.h"
#include "wire_tally.h"

namespace tarnsim {

// Exit codes of a run.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitExpectationFailed = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitDriverFault = 3;  // the driver did not load or refused its client (a verifier
                                            // stop, a leak at unload among them, also ends with 3: main.cpp)

struct SimulationOptions {
    std::string root;                   // plays %SystemRoot%
    uint64_t seed = 1;
};

class Simulation {
public:
    // `out` gets the timeline; `err` one line per failed expectation or fault.
    Simulation(const Scenario &scenario, const SimulationOptions &options, std::ostream &out,
               std::ostream &err);
    ~Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // Runs the whole scenario; throws ScenarioError for a root that cannot be
    // used or a command that cannot run.  Returns one of the exit codes.
    int Run();

private:
    void Execute(const Command &command);
    void On(const AdaptersCommand &command);
    void On(const PartnerCommand &command);
    void On(const ConfigCommand &command);
    void On(const FileCommand &command);
    void On(const RegisterCommand &command);
    void On(const SetCommand &command);
    void On(const LinkCommand &command);
    void On(const SendCommand &command);
    void On(const AdvanceCommand &command);
    void On(const ShowCommand &command);
    void On(const ClearWiresCommand &command);
    void On(const LogCommand &command);
    void On(const ExpectCommand &command);
    void On(const QuitCommand &command);

    void ShowPorts();
    void ShowDiagnostics();
    void ShowWires();
    void ShowLog();
    void ShowFile();
    void ShowPartner();
    void WriteConfigFile();

    // Queued work drained, sent LACPDU and marker buffers given back, the
    // wires counted; in echo mode the new debug lines printed.
    void Settle();
    void PrintNewLog();
    // LACPDUs sent above the standard's rate since the last call, each a fault.
    void ReportRateFaults();
    void Result(const std::string &text);
    void Finish();

    adaptersim::SimAdapter &Adapter(uint16_t port);
    std::string LinkState(uint16_t port);

    const Scenario &scenario_;
    SimulationOptions options_;
    std::ostream &err_;
    std::string config_path_;
    Timeline timeline_;
    Random random_;

    std::unique_ptr<DebugLog> log_;
    std::unique_ptr<adaptersim::SimNetwork> network_;
    std::unique_ptr<PartnerLink> partner_;
    ControlClient control_;
    std::map<uint16_t, adaptersim::SimAdapter *> adapters_;
    std::set<uint16_t> registered_;
    std::map<uint16_t, PORT_CONFIG> file_records_;
    WireTally wires_;
    std::optional<SendOutcome> last_send_;

    bool echo_log_ = false;
    bool quit_ = false;
    bool booted_ = false;
    const Command *current_ = nullptr;
    unsigned expectations_ = 0;
    unsigned failed_ = 0;
    std::mutex rate_mutex_;
    std::vector<std::string> rate_violations_;  // seen on the sending thread, reported by Settle
    unsigned rate_faults_ = 0;
};

}  // namespace tarnsim
