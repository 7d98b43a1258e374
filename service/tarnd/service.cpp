// SPDX-License-Identifier: Apache-2.0
// service.cpp - boot the stand-in kernel on the real clock, load the driver,
// start the adapters, serve the control device until told to stop.
#include "service.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "control_protocol.h"
#include "control_server.h"
#include "debug_log.h"
#include "frame_recorder.h"
#include "ntstandin_host.h"
#include "pid_file.h"
#include "ready_notice.h"
#include "root_lock.h"
#include "sim_ports.h"
#include "system_root.h"
#include "tarn_internal.h"

#if TARND_HAVE_LINUX_BACKEND
#include "linux_adapter.h"
#endif

namespace tarnd {

namespace {

// Carries one run of the service from its checks to its exit code. RunService claims the root,
// opens the outputs, boots the kernel, loads the driver, starts the adapters and then the control
// server, and waits for a signal. The end takes these down in reverse: server, adapters, driver,
// kernel. A start that fails halfway undoes what is already up through the same two lambdas,
// stop_adapters and unload, in that order.
std::string Hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// One write per line: the adapters' threads report here too.
void Say(const std::string &line)
{
    std::string text = "tarnd: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// How a registration went, as the status table names it; a missing
// configuration file is no failure, the port just starts unconfigured.
std::string Registered(NTSTATUS status)
{
    std::string text = tarn::control::StatusName(static_cast<uint32_t>(status));
    if (status == STATUS_NO_SUCH_FILE) text += " (no tarnconfig.dat: the port starts unconfigured)";
    return text;
}

}  // namespace

int RunService(const ServiceOptions &options)
{
    namespace fs = std::filesystem;
    // Everything that decides whether this root can be served comes before
    // the driver is loaded: the directory, its lock, the socket, the files.
    std::error_code error_code;
    fs::create_directories(options.root, error_code);
    if (!fs::is_directory(options.root)) {
        Say("the system root " + options.root + " is not a directory" +
            (error_code ? " (" + error_code.message() + ")" : ""));
        return kExitFailed;
    }
    std::string error;
    RootLock lock;
    if (lock.Take(options.root, error) != RootLock::Outcome::Taken) {
        Say(error);
        return kExitFailed;
    }
    const std::string socket_path = tarn::ControlSocketPath(options.root);
    ControlServer server;
    if (!server.Listen(socket_path, error)) {
        Say(error);
        return kExitFailed;
    }

    DebugLog log;
    if (!log.OpenFile(options.log_file, error)) {
        Say(error);
        return kExitFailed;
    }
    if (options.verbose) log.MirrorTo(stderr);
    log.OnWriteFailure([](const std::string &reason) { Say(reason); });
    std::unique_ptr<FrameRecorder> recorder;
    if (!options.pcap_file.empty()) {
        recorder = std::make_unique<FrameRecorder>();
        if (!recorder->Open(options.pcap_file, error)) {
            Say(error);
            return kExitFailed;
        }
    }
    Say("starting on " + options.root + "; the driver's debug output goes to " + options.log_file);
    if (options.sim_ports.empty() && options.interfaces.empty()) {
        Say("warning: no port to serve (name real interfaces with --interfaces, or simulated ones with --sim)");
    }

    // Every thread started from here on (the kernel's processors and timer
    // thread, the adapters', the server's) inherits the mask, so the
    // signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ntsim::SetDebugSink([&log](const std::string &text) { log.Write(text); });
    ntsim::BootOptions boot;
    boot.clock = ntsim::ClockMode::Real;
    boot.processors = options.processors;
    boot.system_root = options.root;
    ntsim::Boot(boot);

    NTSTATUS loaded = ntsim::LoadDriver(DriverEntry);
    if (!NT_SUCCESS(loaded)) {
        std::string name = tarn::control::StatusName(static_cast<uint32_t>(loaded));
        if (name.rfind("0x", 0) != 0) name += " (" + Hex32(static_cast<uint32_t>(loaded)) + ")";
        Say("DriverEntry failed: " + name);
        ntsim::Shutdown();
        ntsim::SetDebugSink(nullptr);
        return kExitFailed;
    }

    auto unload = [&]() {
        ntsim::WaitIdle();
        std::string report = ntsim::UnloadDriverWithReport();
        ntsim::WaitIdle();
        ntsim::Shutdown();
        ntsim::SetDebugSink(nullptr);
        return report;
    };

#if TARND_HAVE_LINUX_BACKEND
    std::unique_ptr<adapterlinux::LinuxPorts> linux_ports;
    if (!options.interfaces.empty()) {
        adapterlinux::Options linux_options;
        linux_options.log = [](const std::string &line) { Say(line); };
        if (recorder) {
            FrameRecorder *to = recorder.get();
            linux_options.slow_frame = [to](uint16_t, bool, const std::vector<uint8_t> &frame) { to->Record(frame); };
        }
        adapterlinux::LinuxPorts::OpenResult opened = adapterlinux::LinuxPorts::Open(options.interfaces, linux_options);
        if (!opened.ports) {
            Say(opened.error);
            unload();
            return kExitFailed;
        }
        linux_ports = std::move(opened.ports);
        // Two adapters with one port number would share the driver's slot.
        for (const adapterlinux::PortInfo &info : linux_ports->Ports()) {
            for (uint16_t sim : options.sim_ports) {
                if (sim != info.port_number) continue;
                Say("port " + std::to_string(sim) + " is both a simulated adapter and " + info.interface);
                linux_ports.reset();
                unload();
                return kExitBadArguments;
            }
        }
    }
#endif

    SimPorts sim_ports(options.sim_ports, options.partner, options.partner_fast, recorder.get());
    std::vector<NTSTATUS> statuses = sim_ports.Start();
    for (size_t i = 0; i < statuses.size(); ++i) {
        Say("port " + std::to_string(options.sim_ports[i]) + " registered (simulated), " + Registered(statuses[i]));
    }
#if TARND_HAVE_LINUX_BACKEND
    if (linux_ports) {
        std::vector<NTSTATUS> linux_statuses = linux_ports->Start();
        std::vector<adapterlinux::PortInfo> infos = linux_ports->Ports();
        for (size_t i = 0; i < linux_statuses.size() && i < infos.size(); ++i) {
            Say("port " + std::to_string(infos[i].port_number) + " registered (" + infos[i].interface + "), " +
                Registered(linux_statuses[i]));
        }
    }
#endif

    auto stop_adapters = [&]() {
#if TARND_HAVE_LINUX_BACKEND
        if (linux_ports) linux_ports->Stop();
#endif
        sim_ports.Stop();
    };

    server.Serve();
    PidFile pid_file;
    if (!pid_file.Write(tarn::PidFilePath(options.root), error)) {
        Say(error);
        server.Stop();
        stop_adapters();
        unload();
        return kExitFailed;
    }
    const std::string serving = "serving \\\\.\\tarn on " + socket_path + " (pid " + std::to_string(::getpid()) + ")";
    if (!NotifyReadyOnceServing(socket_path, serving, error)) {
        Say(error);
        server.Stop();
        stop_adapters();
        unload();
        return kExitFailed;
    }
    Say(serving);

    int received = 0;
    while (sigwait(&stop_signals, &received) != 0) {
    }
    Say(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    NotifyStopping();

    server.Stop();
#if TARND_HAVE_LINUX_BACKEND
    // What each port carried and, stage by stage, what it lost.
    if (linux_ports) {
        for (const adapterlinux::PortInfo &info : linux_ports->Ports()) {
            const adapterlinux::PortCounters &c = info.counters;
            Say("port " + std::to_string(info.port_number) + " (" + info.interface + ") counters: received " +
                std::to_string(c.received) + " in " + std::to_string(c.receive_calls) + " calls, sent " +
                std::to_string(c.sent) + " in " + std::to_string(c.send_calls) +
                " calls; dropped: tap_queue " + std::to_string(c.tap_queue_dropped) + ", tap_read " +
                std::to_string(c.tap_read_dropped) + ", driver " + std::to_string(c.driver_dropped) +
                ", socket_send " + std::to_string(c.socket_send_dropped) + ", receive_queue " +
                std::to_string(c.receive_queue_dropped) + ", tap_write " + std::to_string(c.tap_write_dropped) +
                ", receive_total " + std::to_string(c.receive_dropped));
        }
    }
#endif
    stop_adapters();
    std::string report = unload();
    if (recorder) recorder->Close();
    if (!report.empty()) {
        Say("driver resources left at unload:\n" + report);
        return kExitLeak;
    }
    Say("stopped; nothing left at unload");
    return kExitClean;
}

}  // namespace tarnd
