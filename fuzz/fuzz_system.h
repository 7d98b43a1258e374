// SPDX-License-Identifier: Apache-2.0
// fuzz_system.h - what every fuzz target runs one input on: the stand-in
// kernel booted afresh on the virtual clock with a system root of the
// process's own, the driver loaded through DriverEntry, adapters of the
// in-memory stand-in (each handing back transmitted frames at once) and a
// simulated 802.3ad partner on the wires that ask for one.
//
// Finish() ends the input as a machine stops: every registered port
// unregisters, the driver's tables must then be empty, and the unload's
// leak check must find nothing.  Anything else is reported on stderr and
// aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port_records.h"
#include "portconfig.h"
#include "sim_adapter.h"
#include "sim_partner.h"

namespace tarnfuzz {

inline constexpr uint64_t kMs = 10000;  // 100 ns units
inline constexpr uint64_t kSecond = 1000 * kMs;

// Reports what is wrong and aborts.
[[noreturn]] void Fail(const std::string &what);

// ROOT of this process (made once, empty, under $TMPDIR or /tmp).
const std::string &ProcessRoot();

class FuzzSystem {
public:
    FuzzSystem();
    ~FuzzSystem();
    FuzzSystem(const FuzzSystem &) = delete;
    FuzzSystem &operator=(const FuzzSystem &) = delete;

    // tarnconfig.dat for the next registrations: exactly these bytes, or
    // the records as the applet writes them.
    void WriteConfigBytes(const std::vector<uint8_t> &bytes) const;
    void WriteConfig(const std::vector<PORT_CONFIG> &records) const;

    // A new adapter for `port` (link up), wired to the partner when asked.
    adaptersim::SimAdapter &AddPort(uint16_t port, bool partner);
    adaptersim::SimAdapter &Port(uint16_t port);
    const std::vector<uint16_t> &Ports() const { return ports_; }

    // LacpRegister; true when the port is in the driver's table afterwards
    // (also when it failed reading the file: the port is then unconfigured).
    bool Register(uint16_t port);
    // LacpUnInitialize of a registered port; nothing otherwise.
    void Unregister(uint16_t port);
    bool Registered(uint16_t port) const;
    // Both ends of the cable.
    void SetLink(uint16_t port, bool up);

    void Advance(uint64_t hundred_ns);

    adaptersim::SimPartner &Partner() { return *partner_; }

    // See above.  Idempotent; the destructor calls it.
    void Finish();

private:
    adaptersim::SimNetwork network_;
    std::unique_ptr<adaptersim::SimPartner> partner_;
    std::vector<uint16_t> ports_;
    uint16_t partner_ports_ = 0;
    bool finished_ = false;
};

// Records as the applet makes them.
using testkit::StaticMaster;
using testkit::StaticMember;
using testkit::Unconfigured;
// Mode 3 (aggregation) or 2 on the port as its own master.
PORT_CONFIG LacpRecord(USHORT port, bool aggregation, USHORT key, bool active, bool short_timeout);

}  // namespace tarnfuzz
