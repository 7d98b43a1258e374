// SPDX-License-Identifier: Apache-2.0
// fuzz_system.cpp - one input's system and the check at its end.
#include "fuzz_system.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "configfile_format.h"
#include "lacp.h"
#include "ntstandin_host.h"
#include "tarn_internal.h"

namespace tarnfuzz {

namespace fs = std::filesystem;

// Ends the process through abort, which runs neither destructors nor atexit handlers, so after a
// failed check the directory made by ProcessRoot stays on disk.
void Fail(const std::string &what)
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Both statics are set up on the first call only. With TMPDIR unset or empty and process id 4242
// the result is /tmp/tarn-fuzz-4242, and every input run by that process shares it.
const std::string &ProcessRoot()
{
    // Never destroyed: the exit handler below still needs it.
    static const std::string &root = *[] {
        const char *tmp = std::getenv("TMPDIR");
        fs::path path = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                        ("tarn-fuzz-" + std::to_string(::getpid()));
        std::error_code ignored;
        // An earlier process with the same id may have left its directory behind. Errors are
        // ignored here, whereas create_directories below has no error code argument and throws if
        // it fails.
        fs::remove_all(path, ignored);
        fs::create_directories(path / "system32" / "drivers");
        return new std::string(path.string());
    }();
    // Registered after root is set, so the ProcessRoot call inside the exit handler just returns
    // the existing path.
    static const bool cleanup = [] {
        // Gone with the process, however it ends but a crash.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(ProcessRoot(), ignored);
        });
        return true;
    }();
    (void)cleanup;
    return root;
}

static fs::path ConfigPath()
{
    return fs::path(ProcessRoot()) / "system32" / "drivers" / "tarnconfig.dat";
}

FuzzSystem::FuzzSystem()
{
    ntsim::BootOptions boot;
    boot.clock = ntsim::ClockMode::Virtual;
    boot.system_root = ProcessRoot();
    std::error_code ignored;
    // The root outlives a single input, so the file of the previous one would otherwise be read by
    // this one's registrations.
    fs::remove(ConfigPath(), ignored);
    ntsim::Boot(boot);
    if (ntsim::LoadDriver(DriverEntry) != STATUS_SUCCESS) Fail("DriverEntry failed");
    partner_ = std::make_unique<adaptersim::SimPartner>();
}

FuzzSystem::~FuzzSystem()
{
    Finish();
}

void FuzzSystem::WriteConfigBytes(const std::vector<uint8_t> &bytes) const
{
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write " + ConfigPath().string());
}

void FuzzSystem::WriteConfig(const std::vector<PORT_CONFIG> &records) const
{
    std::string text = tarn::FormatConfigFile(records);
    WriteConfigBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

adaptersim::SimAdapter &FuzzSystem::AddPort(uint16_t port, bool partner)
{
    adaptersim::SimAdapter &adapter = network_.AddAdapter(port);
    adapter.complete_frames_at_once = true;
    // The counter moves only for wired adapters: adding ports 5 and 9 with a partner and 7 without
    // passes 1 for port 5 and 2 for port 9.
    if (partner) partner_->Connect(adapter, ++partner_ports_);
    ports_.push_back(port);
    return adapter;
}

adaptersim::SimAdapter &FuzzSystem::Port(uint16_t port)
{
    adaptersim::SimAdapter *adapter = network_.FindPort(port);
    if (adapter == nullptr) Fail("no adapter for port " + std::to_string(port));
    return *adapter;
}

bool FuzzSystem::Register(uint16_t port)
{
    if (Registered(port)) return true;
    adaptersim::SimAdapter &adapter = Port(port);
    NTSTATUS status = adapter.Register();
    // Pending work runs before the table is looked at, so the result reflects a settled state.
    ntsim::RunUntilIdle();
    // A file that cannot be read fails the registration, but the port stays
    // registered (unconfigured) and is unregistered as any other.
    bool listed = Registered(port);
    if (NT_SUCCESS(status) && !listed) {
        Fail("LacpRegister of port " + std::to_string(port) + " succeeded but the port is not listed");
    }
    return listed;
}

void FuzzSystem::Unregister(uint16_t port)
{
    if (!Registered(port)) return;
    Port(port).Unregister();
    ntsim::RunUntilIdle();
    if (AdapterArray[port] != nullptr || LACPPortp[port] != nullptr) {
        Fail("port " + std::to_string(port) + " still listed after LacpUnInitialize");
    }
    // The record belongs to the adapter, not to the driver's tables, so it can still be read after
    // the port has left them.
    if (Port(port).record.LacpMode != LACP_MODE_NONE) {
        Fail("port " + std::to_string(port) + " keeps LacpMode " + std::to_string(Port(port).record.LacpMode) +
             " after LacpUnInitialize");
    }
}

bool FuzzSystem::Registered(uint16_t port) const
{
    // Comparing with this adapter's own record means a slot holding another record does not count
    // as registered. An unknown port gives false.
    const adaptersim::SimAdapter *adapter = const_cast<adaptersim::SimNetwork &>(network_).FindPort(port);
    return adapter != nullptr && AdapterArray[port] == &adapter->record;
}

void FuzzSystem::SetLink(uint16_t port, bool up)
{
    // Needs the partner, which Finish destroys, so links can't change after that.
    partner_->SetLinkEnabled(port, up);
    Port(port).SetLink(up);
    ntsim::RunUntilIdle();
}

void FuzzSystem::Advance(uint64_t hundred_ns)
{
    // Counts in 100 ns units: 61 * kSecond is 610,000,000.
    ntsim::Advance(hundred_ns);
}

void FuzzSystem::Finish()
{
    if (finished_) return;
    // Set before the work, so the destructor's call does nothing after an explicit Finish. Ports
    // already unregistered are skipped by Unregister.
    finished_ = true;
    for (uint16_t port : ports_) Unregister(port);
    ntsim::RunUntilIdle();
    for (ULONG index = 0; index < MAX_PORTS; ++index) {
        if (AdapterArray[index] != nullptr || LACPPortp[index] != nullptr) {
            Fail("port " + std::to_string(index) + " still in the tables with every port unregistered");
        }
        if (LACPAggrp[index] != nullptr) {
            Fail("aggregator table entry " + std::to_string(index) + " left with every port unregistered");
        }
    }
    partner_.reset();
    // The report and the debug text are both collected before Shutdown ends the simulated system.
    std::string report = ntsim::UnloadDriverWithReport();
    if (!report.empty()) Fail("the unload found driver resources left:\n" + report);
    if (ntsim::DebugContains("VERIFIER")) Fail("verifier output:\n" + ntsim::DebugText());
    ntsim::Shutdown();
}

PORT_CONFIG LacpRecord(USHORT port, bool aggregation, USHORT key, bool active, bool short_timeout)
{
    // Fields not assigned below keep their unconfigured values. LacpRecord(4, true, 7, true,
    // false) gives identifier 4, key 7, activity 1 and timeout 0.
    PORT_CONFIG record = Unconfigured(port);
    record.lacpEnabled = 1;
    record.aggregationEnabled = aggregation ? 1 : 0;
    record.LACPActivity = active ? 1 : 0;
    record.LACPTimeout = short_timeout ? 1 : 0;
    record.AggregatorPort = 1;
    record.AggregatorIdentifier = port;
    record.Key = key;
    return record;
}

}  // namespace tarnfuzz
