// SPDX-License-Identifier: Apache-2.0
// control_bench - the control plane at full size: ports in static
// aggregations of eight, configured from tarnconfig.dat at start and
// through the control device afterwards.
//
// For each size (8, 16, 32, 64, 128 and 255 registered ports; the largest
// holds 31 aggregations of 8 and seven ports on their own) one child process
// boots the stand-in kernel on the virtual clock, writes the file, loads the
// driver and registers every port (start), then times IOCTL_SET_PORT (one
// LacpConfig each: a member leaves its aggregation and joins again) and
// IOCTL_READ_ALL_PORTS.  Each child is a process of its own because the
// stand-in kernel boots once per process.  The table gives microseconds per
// operation and per port; the closing lines say whether each grows linearly
// in the ports: its cost per port at 255 ports is within twice that at 32.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "configfile_format.h"
#include "control.h"
#include "ntstandin_host.h"
#include "portconfig.h"
#include "sim_adapter.h"
#include "tarn_internal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr USHORT kAggregationSize = 8;
constexpr int kSetRounds = 32;
constexpr int kReadRounds = 200;

struct Figures {
    double start_us = 0;
    double config_us = 0;  // per LacpConfig
    double read_us = 0;    // per IOCTL_READ_ALL_PORTS
};

double MicrosecondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

PORT_CONFIG Record(USHORT port, USHORT aggregation_master, bool master)
{
    PORT_CONFIG record;
    std::memset(&record, 0, sizeof record);
    record.portnumber = port;
    if (aggregation_master == 0) return record;
    record.aggregationEnabled = 1;
    record.AggregatorPort = master ? 1 : 0;
    record.AggregatorIdentifier = aggregation_master;
    return record;
}

// Ports 1..ports; aggregation k holds ports 8k+1..8k+8, its master the first.
std::vector<PORT_CONFIG> Records(USHORT ports)
{
    std::vector<PORT_CONFIG> records;
    for (USHORT port = 1; port <= ports; ++port) {
        USHORT first = static_cast<USHORT>((port - 1) / kAggregationSize * kAggregationSize + 1);
        bool whole = first + kAggregationSize - 1 <= ports;
        records.push_back(whole ? Record(port, first, port == first) : Record(port, 0, false));
    }
    return records;
}

bool SetPort(long long handle, const PORT_CONFIG &record)
{
    std::vector<uint8_t> input(PORT_CONFIG_SIZE);
    std::memcpy(input.data(), &record, PORT_CONFIG_SIZE);
    return ntsim::DeviceIoControl(handle, IOCTL_SET_PORT, input, 0).status == STATUS_SUCCESS;
}

// One size, in the child: false with a message on stderr when a step fails.
bool Measure(USHORT ports, const fs::path &root, Figures *figures)
{
    fs::create_directories(root / "system32" / "drivers");
    std::vector<PORT_CONFIG> records = Records(ports);
    std::string error;
    if (!tarn::WriteConfigFile((root / "system32" / "drivers" / "tarnconfig.dat").string(), records,
                               &error)) {
        std::fprintf(stderr, "control_bench: %s\n", error.c_str());
        return false;
    }
    ntsim::BootOptions options;
    options.system_root = root.string();
    ntsim::Boot(options);
    adaptersim::SimNetwork network;
    std::vector<adaptersim::SimAdapter *> adapters;
    for (USHORT port = 1; port <= ports; ++port) adapters.push_back(&network.AddAdapter(port));

    Clock::time_point begin = Clock::now();
    if (ntsim::LoadDriver(DriverEntry) != STATUS_SUCCESS) {
        std::fprintf(stderr, "control_bench: DriverEntry failed\n");
        return false;
    }
    for (adaptersim::SimAdapter *adapter : adapters) {
        if (adapter->Register() != STATUS_SUCCESS) {
            std::fprintf(stderr, "control_bench: registering a port failed\n");
            return false;
        }
    }
    ntsim::RunUntilIdle();
    figures->start_us = MicrosecondsSince(begin);
    ntsim::ClearDebug();

    long long handle = ntsim::OpenDevice("\\\\.\\tarn");
    if (handle <= 0) {
        std::fprintf(stderr, "control_bench: cannot open the control device\n");
        return false;
    }
    // The last member of the last whole aggregation leaves and joins again.
    USHORT whole = static_cast<USHORT>(ports / kAggregationSize * kAggregationSize);
    USHORT member = whole;
    USHORT master = static_cast<USHORT>(whole - kAggregationSize + 1);
    begin = Clock::now();
    for (int round = 0; round < kSetRounds; ++round) {
        if (!SetPort(handle, Record(member, 0, false)) || !SetPort(handle, Record(member, master, false))) {
            std::fprintf(stderr, "control_bench: IOCTL_SET_PORT failed\n");
            return false;
        }
        ntsim::RunUntilIdle();
    }
    figures->config_us = MicrosecondsSince(begin) / (2 * kSetRounds);
    ntsim::ClearDebug();

    begin = Clock::now();
    for (int round = 0; round < kReadRounds; ++round) {
        ntsim::DeviceRequestResult result =
            ntsim::DeviceIoControl(handle, IOCTL_READ_ALL_PORTS, {}, MAX_PORTS * PORT_CONFIG_SIZE);
        if (result.status != STATUS_SUCCESS || result.information != ports * PORT_CONFIG_SIZE) {
            std::fprintf(stderr, "control_bench: IOCTL_READ_ALL_PORTS returned %u bytes\n",
                         result.information);
            return false;
        }
    }
    figures->read_us = MicrosecondsSince(begin) / kReadRounds;

    ntsim::CloseDevice(handle);
    for (auto it = adapters.rbegin(); it != adapters.rend(); ++it) (*it)->Unregister();
    for (adaptersim::SimAdapter *adapter : adapters) adapter->CompletePendingFrames();
    ntsim::RunUntilIdle();
    ntsim::UnloadDriver();
    ntsim::Shutdown();
    return true;
}

// Runs one size in a child process and reads its figures back.
bool MeasureInChild(USHORT ports, Figures *figures)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    fs::path root = fs::temp_directory_path() /
                    ("tarn-control-bench-" + std::to_string(getpid()) + "-" + std::to_string(ports));
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(fds[0]);
        Figures measured;
        bool ok = Measure(ports, root, &measured);
        ssize_t written = ok ? write(fds[1], &measured, sizeof measured) : 0;
        _exit(ok && written == static_cast<ssize_t>(sizeof measured) ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], figures, sizeof *figures);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return got == static_cast<ssize_t>(sizeof *figures) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::string arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: control_bench [--ports N]\n"
                        "Times start, LacpConfig and IOCTL_READ_ALL_PORTS with 8 to 255 ports\n"
                        "in static aggregations of 8 and says whether each grows linearly.\n"
                        "--ports N  one size only (1..255), in this process, for a profiler\n");
            return 0;
        }
        if (arg == "--ports" && argc == 3) {
            char *end = nullptr;
            long ports = std::strtol(argv[2], &end, 10);
            if (end == argv[2] || *end != '\0' || ports < 1 || ports > 255) {
                std::fprintf(stderr, "control_bench: --ports takes 1..255, not %s\n", argv[2]);
                return 2;
            }
            fs::path root = fs::temp_directory_path() /
                            ("tarn-control-bench-" + std::to_string(getpid()));
            Figures figures;
            bool ok = Measure(static_cast<USHORT>(ports), root, &figures);
            std::error_code ignored;
            fs::remove_all(root, ignored);
            if (!ok) return 1;
            std::printf("ports %ld: start %.1f us, LacpConfig %.2f us, IOCTL_READ_ALL_PORTS %.2f us\n",
                        ports, figures.start_us, figures.config_us, figures.read_us);
            return 0;
        }
        std::fprintf(stderr, "control_bench: unknown argument %s (try --help)\n", arg.c_str());
        return 2;
    }
    const USHORT sizes[] = {8, 16, 32, 64, 128, 255};
    std::vector<Figures> results;
    std::printf("%6s %6s %12s %10s %14s %12s %10s %12s\n", "ports", "aggrs", "start us",
                "us/port", "LacpConfig us", "us/port", "read us", "us/port");
    for (USHORT ports : sizes) {
        Figures figures;
        if (!MeasureInChild(ports, &figures)) {
            std::fprintf(stderr, "control_bench: the run with %u ports failed\n", ports);
            return 1;
        }
        results.push_back(figures);
        std::printf("%6u %6u %12.1f %10.2f %14.2f %12.3f %10.2f %12.3f\n", ports,
                    ports / kAggregationSize, figures.start_us, figures.start_us / ports,
                    figures.config_us, figures.config_us / ports, figures.read_us,
                    figures.read_us / ports);
    }
    // Per port at 32 ports against per port at 255: linear when within 2x.
    const Figures &small = results[2];
    const Figures &full = results.back();
    auto report = [](const char *name, double small_total, double full_total) {
        double ratio = (full_total / 255.0) / (small_total / 32.0);
        std::printf("%s: %.2f per-port cost at 255 ports vs 32 (%s)\n", name, ratio,
                    ratio <= 2.0 ? "linear" : "grows faster than linear");
    };
    std::printf("\n");
    report("control_start_linearity", small.start_us, full.start_us);
    report("control_lacpconfig_linearity", small.config_us, full.config_us);
    report("control_read_all_ports_linearity", small.read_us, full.read_us);
    return 0;
}
