// SPDX-License-Identifier: Apache-2.0
#include "simulation.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "configfile_format.h"
#include "sim_lacpdu_rate.h"
#include "expectations.h"
#include "ntstandin_host.h"
#include "port_show.h"
#include "port_table_view.h"
#include "record_words.h"
#include "status_text.h"
#include "tarn_internal.h"
#include "values.h"

namespace tarnsim {

namespace fs = std::filesystem;

namespace {

// Time moves in steps of this size, so that sent LACPDU and marker buffers
// come back soon after they were sent, as they would from hardware.
constexpr uint64_t kAdvanceStep = 10 * 10000;  // 10 ms
// The stand-in keeps a log of every call and frame; what the tally has
// counted is forgotten after every command and every this many steps.
constexpr unsigned kStepsBetweenForgetting = 1000;

// Class spread lines of show wires: this many "class:frames" pairs a line.
constexpr size_t kClassesPerLine = 8;

std::string MacText(const adaptersim::MacAddress &address)
{
    // Six pairs of hex digits and five dashes make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return text;
}

}  // namespace

Simulation::Simulation(const Scenario &scenario, const SimulationOptions &options, std::ostream &out,
                       std::ostream &err)
    : scenario_(scenario),
      options_(options),
      err_(err),
      timeline_(out, [this] { return booted_ ? ntsim::Now() : 0; }),
      random_(options.seed)
{
}

Simulation::~Simulation()
{
    // The watcher's lambda captures this, so it is taken away before any member goes.
    adaptersim::WatchLacpduRate(nullptr);
    // The network's adapters must go before the kernel does.
    partner_.reset();
    // adapters_ holds plain pointers into the network, so no port may be looked up from here on.
    network_.reset();
    log_.reset();
    // Run can throw over the root directory before it boots; then there is nothing to shut down.
    if (booted_) ntsim::Shutdown();
}

// Prepares the root, boots, loads the driver, opens the control device, executes the commands in
// order and cleans up through Finish. A failed expectation is counted and the run goes on, but a
// ScenarioError leaves at once without Finish, and the destructor does the remaining teardown.
int Simulation::Run()
{
    fs::path drivers = fs::path(options_.root) / "system32" / "drivers";
    std::error_code error;
    fs::create_directories(drivers, error);
    if (error || !fs::is_directory(drivers)) {
        throw ScenarioError("tarnsim: cannot use root " + options_.root + ": cannot create " + drivers.string() +
                            (error ? ": " + error.message() : ""));
    }
    config_path_ = (drivers / "tarnconfig.dat").string();

    ntsim::BootOptions boot;
    boot.clock = ntsim::ClockMode::Virtual;
    boot.system_root = options_.root;
    ntsim::Boot(boot);
    // Set directly after Boot, so that the destructor shuts the kernel down even if a later step
    // throws.
    booted_ = true;
    // Every scenario keeps to the standard's LACPDU rate, whatever it expects.
    adaptersim::WatchLacpduRate([this](const std::string &violation) {
        // Only stores the text under the lock. ReportRateFaults prints it later from Settle, which
        // keeps the timeline and err_ out of this callback.
        std::lock_guard<std::mutex> guard(rate_mutex_);
        rate_violations_.push_back(violation);
    });
    log_ = std::make_unique<DebugLog>();
    network_ = std::make_unique<adaptersim::SimNetwork>();

    timeline_.Note("tarnsim " + fs::path(scenario_.name).filename().string() + ", seed " +
                   std::to_string(options_.seed));
    NTSTATUS status = ntsim::LoadDriver(DriverEntry);
    if (!NT_SUCCESS(status)) {
        timeline_.Note("driver did not load: " + StatusText(status));
        err_ << "tarnsim: the driver did not load: " << StatusText(status) << "\n";
        return kExitDriverFault;
    }
    status = control_.Open();
    // Runs before the status is looked at, so work left by loading and opening is done whether or
    // not the open succeeded.
    Settle();
    if (!NT_SUCCESS(status)) {
        timeline_.Note("driver loaded; control device \\\\.\\tarn refused the open: " + StatusText(status));
        err_ << "tarnsim: the control device refused the open: " << StatusText(status) << "\n";
        // Unlike after a failed load, the driver is in place here and has to be unloaded.
        Finish();
        return kExitDriverFault;
    }
    timeline_.Note("driver loaded; control device \\\\.\\tarn open");

    for (const Command &command : scenario_.commands) {
        // Lets verdicts and rate faults name the line being executed, including faults that only
        // show up in the Settle after the command.
        current_ = &command;
        Execute(command);
        Settle();
        // Has to follow Settle, which moves the wires' frames into the tally; frames forgotten
        // before that would be missing from the counts.
        network_->ForgetHistory();
        if (quit_) break;
    }
    // Finish settles once more, and a rate fault found there should not be blamed on the last
    // command.
    current_ = nullptr;
    Finish();

    // A rate fault fails the run by itself, even when every expectation was met or the scenario
    // has none.
    if (failed_ == 0 && rate_faults_ == 0) {
        timeline_.Note(std::to_string(expectations_) + (expectations_ == 1 ? " expectation" : " expectations") +
                       ", all met");
        return kExitPassed;
    }
    if (failed_ != 0) {
        timeline_.Note(std::to_string(failed_) + " of " + std::to_string(expectations_) + " expectations failed");
    }
    if (rate_faults_ != 0) {
        timeline_.Note(std::to_string(rate_faults_) + (rate_faults_ == 1 ? " LACPDU" : " LACPDUs") +
                       " above the rate of three a second");
    }
    return kExitExpectationFailed;
}

void Simulation::Execute(const Command &command)
{
    // An expectation is one line: the command and its verdict.
    if (!std::holds_alternative<ExpectCommand>(command.body)) timeline_.Command(command.text);
    try {
        // Overload resolution picks the On for the type the variant holds, so a new command type
        // does not compile until it has one.
        std::visit([this](const auto &body) { On(body); }, command.body);
    } catch (const ScenarioError &error) {
        throw ScenarioError(scenario_.Where(command) + ": " + error.what());
    }
}

void Simulation::Result(const std::string &text)
{
    // Debug output that arose while the command worked is printed ahead of the result it led to.
    PrintNewLog();
    timeline_.Result(text);
}

// ---- adapters, partner, file ------------------------------------------------

void Simulation::On(const AdaptersCommand &command)
{
    for (uint16_t port : command.ports) {
        adaptersim::SimAdapter &adapter = network_->AddAdapter(port, command.link_up);
        adapters_[port] = &adapter;
        Result("adapter for port " + std::to_string(port) + ": " + MacText(adaptersim::AddressForPort(port)) +
               ", link " + (command.link_up ? "up" : "down"));
    }
}

void Simulation::On(const PartnerCommand &command)
{
    // A second partner command changes the existing switch, so its links stay connected.
    if (partner_) {
        partner_->Change(command);
        Result("partner now " + partner_->Describe());
        return;
    }
    partner_ = std::make_unique<PartnerLink>(command);
    // Ports registered before the switch existed are joined here, later ones by the register
    // command, so the two commands may come in either order.
    for (uint16_t port : registered_) partner_->Connect(Adapter(port));
    Result("partner " + partner_->Describe());
}

void Simulation::WriteConfigFile()
{
    // The file is written whole from the table, never appended to, so it matches file_records_
    // after each successful write.
    std::vector<PORT_CONFIG> records;
    for (const auto &[port, record] : file_records_) records.push_back(record);
    std::string error;
    if (!tarn::WriteConfigFile(config_path_, records, &error)) {
        throw ScenarioError("cannot write " + config_path_ + ": " + error);
    }
}

void Simulation::On(const ConfigCommand &command)
{
    // Keyed by port number: a second line for the same port replaces the first, and the count in
    // the message is one of distinct ports.
    file_records_[command.record.portnumber] = command.record;
    WriteConfigFile();
    Result("tarnconfig.dat line " + tarn::FormatConfigLine(command.record) + " (" +
           std::to_string(file_records_.size()) + (file_records_.size() == 1 ? " port line)" : " port lines)"));
}

void Simulation::On(const FileCommand &command)
{
    // Both actions forget the records, so the next config command starts a file with just its own
    // line.
    file_records_.clear();
    if (command.action == FileCommand::Action::Empty) {
        WriteConfigFile();
        Result("tarnconfig.dat holds no port line");
        return;
    }
    std::error_code error;
    // Removing a file that does not exist is not an error for fs::remove, so the command can be
    // repeated.
    fs::remove(config_path_, error);
    if (error) throw ScenarioError("cannot remove " + config_path_ + ": " + error.message());
    Result("tarnconfig.dat removed");
}

// ---- registration, configuration, links --------------------------------------

void Simulation::On(const RegisterCommand &command)
{
    for (uint16_t port : command.ports) {
        adaptersim::SimAdapter &adapter = Adapter(port);
        if (command.unregister) {
            // Frames from the switch reach tarn only while the port is registered.
            if (partner_) partner_->Disconnect(adapter);
            adapter.Unregister();
            // A later partner command and Finish both work through registered_, so it has to
            // follow each registration and removal.
            registered_.erase(port);
            Result("port " + std::to_string(port) + " unregistered");
            continue;
        }
        NTSTATUS status = adapter.Register();
        registered_.insert(port);
        // Connected after Register, the mirror image of disconnecting before Unregister.
        if (partner_) partner_->Connect(adapter);
        Result("port " + std::to_string(port) + " registered: " + StatusText(status));
    }
}

void Simulation::On(const SetCommand &command)
{
    // As the applet does: the record read back, changed, and sent.
    PORT_CONFIG record{};
    record.portnumber = command.port;
    // If the driver has no record for the port, the zeroed one with just the port number is used,
    // and the driver's answer to it is what the result shows.
    for (const PORT_CONFIG &r : control_.ReadAllPorts()) {
        if (r.portnumber == command.port) record = r;
    }
    if (command.mode) {
        // Takes the mode apart the way ModeOf puts it together: mode 2 turns LACP on and
        // aggregation off, mode 3 turns both on. Options not given in the command leave the value
        // that was read.
        record.lacpEnabled = (*command.mode >> 1) & 1;
        record.aggregationEnabled = *command.mode & 1;
    }
    if (command.master) record.AggregatorPort = *command.master ? 1 : 0;
    if (command.aggregator) record.AggregatorIdentifier = *command.aggregator;
    if (command.key) record.Key = *command.key;
    if (command.active) record.LACPActivity = *command.active ? 1 : 0;
    if (command.short_timeout) record.LACPTimeout = *command.short_timeout ? 1 : 0;
    if (command.collecting) record.Collecting = *command.collecting ? 1 : 0;
    if (command.distributing) record.Distributing = *command.distributing ? 1 : 0;
    NTSTATUS status = control_.SetPort(record);
    Result("IOCTL_SET_PORT " + tarn::FormatConfigLine(record) + ": " + StatusText(status));
}

void Simulation::On(const LinkCommand &command)
{
    // Ports are switched one after the other; one without an adapter ends the command with those
    // before it already changed.
    for (uint16_t port : command.ports) {
        // The cable: both ends see it.
        Adapter(port).SetLink(command.up);
        if (partner_) partner_->SetCable(port, command.up);
        Result("port " + std::to_string(port) + " link " + (command.up ? "up" : "down"));
    }
}

// ---- traffic and time -----------------------------------------------------

void Simulation::On(const SendCommand &command)
{
    SendOutcome outcome = SendTraffic(Adapter(command.port), command, random_);
    // Kept for a later expectation on the last send; each send replaces it.
    last_send_ = outcome;
    // The upper end is inclusive: first 16 with 8 classes reads "classes 16..23".
    std::string classes = command.classes == 1
                              ? "class " + std::to_string(command.first)
                              : "classes " + std::to_string(command.first) + ".." +
                                    std::to_string(command.first + command.classes - 1);
    std::string text = std::to_string(outcome.accepted) + " of " + std::to_string(outcome.offered) +
                       " frames to " + classes + " accepted";
    if (!outcome.through_tarn) text += ", sent by the adapter itself (port not aggregated)";
    Result(text);
    if (outcome.short_arrays > 0) {
        Result(std::to_string(outcome.short_arrays) + " of " + std::to_string(outcome.arrays) +
               " packet arrays not taken whole" +
               (outcome.failed_arrays > 0 ? ", " + std::to_string(outcome.failed_arrays) + " with status -1" : ""));
    }
}

void Simulation::On(const AdvanceCommand &command)
{
    uint64_t left = command.hundred_ns;
    unsigned steps = 0;
    while (left > 0) {
        // The last step takes what is left: 25 ms is 250000 units and runs as 100000, 100000 and
        // 50000. Advancing by 0 does nothing here.
        uint64_t step = std::min(left, kAdvanceStep);
        ntsim::Advance(step);
        left -= step;
        Settle();
        // 1000 steps are 10 s of simulated time, so a long advance does not pile up history until
        // the command ends. The Settle just before has already counted the frames.
        if (++steps % kStepsBetweenForgetting == 0) network_->ForgetHistory();
    }
}

// ---- show -------------------------------------------------------------------

void Simulation::On(const ShowCommand &command)
{
    switch (command.what) {
    case ShowCommand::What::Ports: ShowPorts(); break;
    case ShowCommand::What::Diagnostics: ShowDiagnostics(); break;
    case ShowCommand::What::Wires: ShowWires(); break;
    case ShowCommand::What::Log: ShowLog(); break;
    case ShowCommand::What::File: ShowFile(); break;
    case ShowCommand::What::Partner: ShowPartner(); break;
    }
}

void Simulation::ShowPartner()
{
    Result("partner " + partner_->Describe() + ":");
    for (const std::string &line : partner_->Table()) Result("  " + line);
}

void Simulation::ShowPorts()
{
    std::vector<PORT_CONFIG> records = control_.ReadAllPorts();
    Result(std::to_string(records.size()) + (records.size() == 1 ? " port" : " ports") +
           " in the driver's table:");
    for (const std::string &line : tarn::view::FormatPortTable(records, control_.ReadPortDiagnostics())) {
        Result("  " + line);
    }
}

void Simulation::ShowDiagnostics()
{
    std::vector<PORT_DIAGNOSTICS> records = control_.ReadPortDiagnostics();
    Result(std::to_string(records.size()) + (records.size() == 1 ? " port" : " ports") +
           " in the driver's diagnostics:");
    for (const PORT_DIAGNOSTICS &record : records) {
        std::string text = tarn::view::FormatShow(record);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            Result("  " + text.substr(start, end - start));
            start = end + 1;
        }
    }
}

// Goes over the adapters twice: first for the totals of each wire, noting on which wires each
// class was seen, then for the spread of classes. The closing line names the classes found on
// several wires. All counts run from the last clearing of the tally.
void Simulation::ShowWires()
{
    char text[160];
    std::snprintf(text, sizeof text, "%4s  %-4s  %8s  %6s  %6s  %8s  %5s", "wire", "link", "data", "lacpdu",
                  "marker", "response", "other");
    Result(text);
    uint64_t total = 0;
    std::map<uint8_t, std::set<uint16_t>> wires_of_class;
    for (const auto &[port, adapter] : adapters_) {
        WireCounts counts = wires_.Of(port);
        total += counts.data;
        for (const auto &[mac_class, frames] : counts.classes) wires_of_class[mac_class].insert(port);
        std::snprintf(text, sizeof text, "%4u  %-4s  %8llu  %6llu  %6llu  %8llu  %5llu", port,
                      LinkState(port).c_str(), static_cast<unsigned long long>(counts.data),
                      static_cast<unsigned long long>(counts.lacpdu), static_cast<unsigned long long>(counts.marker),
                      static_cast<unsigned long long>(counts.marker_response),
                      static_cast<unsigned long long>(counts.other));
        Result(text);
    }
    Result("data frames " + std::to_string(total) + " on " + std::to_string(adapters_.size()) + " wires; class:frames per wire:");
    for (const auto &[port, adapter] : adapters_) {
        WireCounts counts = wires_.Of(port);
        std::snprintf(text, sizeof text, "%4u ", port);
        std::string prefix = text;
        if (counts.classes.empty()) {
            Result(prefix + " -");
            continue;
        }
        std::string line;
        size_t on_line = 0;
        for (const auto &[mac_class, frames] : counts.classes) {
            // Appended piece by piece: GCC 12 at -O3 warns (falsely) on " " + string.
            line += ' ';
            line += std::to_string(mac_class);
            line += ':';
            line += std::to_string(frames);
            if (++on_line == kClassesPerLine) {
                Result(prefix + line);
                // As wide as the "%4u " prefix, so continuation lines stay aligned under the first
                // one.
                prefix = "     ";
                line.clear();
                on_line = 0;
            }
        }
        // With exactly 8 or 16 classes the last full line is already out and nothing is left to
        // print.
        if (!line.empty()) Result(prefix + line);
    }
    std::string moved;
    for (const auto &[mac_class, ports] : wires_of_class) {
        // A class that kept to one wire is left out; one seen on wires 1 and 2 is listed with
        // both.
        if (ports.size() < 2) continue;
        moved += " " + std::to_string(mac_class) + "(" + FormatPortList(PortList(ports.begin(), ports.end())) + ")";
    }
    if (!moved.empty()) Result("classes on more than one wire:" + moved);
}

void Simulation::ShowLog()
{
    // Takes the same unshown lines as PrintNewLog, so with echo on they have normally been printed
    // already and there is nothing new to show.
    std::vector<LogLine> lines = log_->TakeUnshown();
    if (lines.empty()) {
        Result("no new debug output");
        return;
    }
    for (const LogLine &line : lines) timeline_.Debug(line.time, line.text);
}

void Simulation::ShowFile()
{
    std::ifstream in(config_path_, std::ios::binary);
    if (!in) {
        Result("tarnconfig.dat does not exist");
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode and getline strips only the line feed, so a carriage
        // return before it is dropped by hand.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Result("  " + line);
    }
}

void Simulation::On(const ClearWiresCommand &)
{
    wires_.Clear();
    Result("wire counts cleared");
}

void Simulation::On(const LogCommand &command)
{
    echo_log_ = command.echo;
}

// ---- expectations ---------------------------------------------------------

void Simulation::On(const ExpectCommand &command)
{
    ExpectationContext context;
    // Handed over as functions, so that the evaluation reads the driver when it needs the records
    // and not in advance.
    context.read_ports = [this] { return control_.ReadAllPorts(); };
    context.port_count = [this] { return control_.PortCount(); };
    context.wires = &wires_;
    context.last_send = &last_send_;
    context.log = log_.get();
    // Null as long as the scenario has had no partner command.
    context.partner = partner_.get();
    Verdict verdict = Evaluate(command, context);
    ++expectations_;
    // The verdict goes to the timeline directly and not through Result, so pending debug output
    // has to be printed here to come before it.
    PrintNewLog();
    if (verdict.passed) {
        timeline_.Command(current_->text + ": ok");
        return;
    }
    // Counted without ending the run, so one run can report several failures. The timeline and
    // err_ both get the failure, but only err_ gets the file and line.
    ++failed_;
    timeline_.Command(current_->text + ": FAILED, " + verdict.failure);
    err_ << scenario_.Where(*current_) << ": expectation failed: " << current_->text << ": " << verdict.failure
         << "\n";
}

void Simulation::On(const QuitCommand &)
{
    quit_ = true;
}

// ---- plumbing ---------------------------------------------------------------

void Simulation::Settle()
{
    // Settling takes two rounds. The first lets queued work run, which may send frames; completing
    // those frames hands their buffers back, which may queue new work for the second round.
    ntsim::RunUntilIdle();
    for (auto &[port, adapter] : adapters_) adapter->CompletePendingFrames();
    ntsim::RunUntilIdle();
    // Collected after the second round, so that frames sent during it are counted too. Debug lines
    // and rate faults follow once the system is quiet.
    for (auto &[port, adapter] : adapters_) wires_.Collect(port, adapter->wire);
    PrintNewLog();
    ReportRateFaults();
}

void Simulation::ReportRateFaults()
{
    std::vector<std::string> faults;
    {
        // The lock covers only the swap; printing works on the local list, so the watcher's
        // callback never waits for output.
        std::lock_guard<std::mutex> guard(rate_mutex_);
        faults.swap(rate_violations_);
    }
    for (const std::string &fault : faults) {
        ++rate_faults_;
        timeline_.Note("LACPDU rate: " + fault);
        err_ << (current_ != nullptr ? scenario_.Where(*current_) + ": " : std::string("tarnsim: ")) << fault << "\n";
    }
}

void Simulation::PrintNewLog()
{
    // Lines stay in the log while echo is off, ready for a show log command.
    if (!echo_log_ || !log_) return;
    for (const LogLine &line : log_->TakeUnshown()) timeline_.Debug(line.time, line.text);
}

void Simulation::Finish()
{
    timeline_.Note(quit_ ? "quit: unregistering every port" : "end of scenario: unregistering every port");
    control_.Close();
    // Iterates over a copy, because erasing from registered_ inside the loop would invalidate the
    // iterator. The lookups cannot throw: a port enters registered_ only after its adapter was
    // found.
    for (uint16_t port : std::set<uint16_t>(registered_)) {
        if (partner_) partner_->Disconnect(Adapter(port));
        Adapter(port).Unregister();
        registered_.erase(port);
    }
    // Completes frames still pending after the ports have gone, so their buffers are returned
    // before the driver unloads.
    Settle();
    log_->EndPartialLine();
    PrintNewLog();
    // A leak is a verifier stop inside UnloadDriver: the process ends there
    // with the report on stderr (see the abort handler in the command line).
    ntsim::UnloadDriver();
    // Picks up what the driver printed while unloading, which the earlier call could not see.
    PrintNewLog();
    timeline_.Note("driver unloaded, nothing left behind");
}

adaptersim::SimAdapter &Simulation::Adapter(uint16_t port)
{
    auto found = adapters_.find(port);
    // Carries the reason alone, since Execute puts the file and line in front.
    if (found == adapters_.end()) throw ScenarioError("port " + std::to_string(port) + " has no adapter");
    return *found->second;
}

std::string Simulation::LinkState(uint16_t port)
{
    auto found = adapters_.find(port);
    // Answers "-" where Adapter would throw, so a table can still print its row.
    if (found == adapters_.end()) return "-";
    return (found->second->record.LinkFlags & LINK_FLAG_LINK_UP) ? "up" : "down";
}

}  // namespace tarnsim
