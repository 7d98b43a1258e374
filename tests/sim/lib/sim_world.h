// SPDX-License-Identifier: Apache-2.0
// sim_world.h - one random system running: the stand-in kernel on the
// virtual clock over a system root of its own, the driver loaded, the
// plan's adapters, two partner systems at the far ends of the wires, and a
// client on the control device.  Steps are applied one at a time; after
// each one the invariants are checked.  One World per process: the
// driver's tables are globals of the image.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control_client.h"
#include "sim_adapter.h"
#include "sim_partner.h"
#include "sim_steps.h"

namespace simcheck {

// One invariant broken: its name (stable, used to tell failures apart
// while shrinking) and what was seen.
struct Violation {
    std::string invariant;
    std::string detail;
};

class World {
public:
    World(const SystemPlan &plan, std::string root);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Boots, writes the file, loads the driver and opens the control device;
    // `before_load` runs after the boot (fault injection is armed there).
    // With `load_may_fail` a DriverEntry that fails is no violation if it
    // leaves nothing behind; the run then has nothing more to do.
    void Start(const std::function<void()> &before_load = {}, bool load_may_fail = false);
    void Apply(const Step &step);
    // Every invariant over the driver's records and what the wires carried
    // since the last check.
    std::vector<Violation> Check();
    // Unregisters every port, unloads the driver; the tables must be empty
    // and nothing may be left: no pool block, contiguous block or armed timer.
    std::vector<Violation> Finish();

    // For tests of the checker: a data frame of `mac_class` with sequence
    // number `sequence` put on the wire of `port` as if the driver had sent
    // it, and an LACPDU likewise.
    void InjectDataFrame(uint16_t port, uint8_t mac_class, uint32_t sequence);
    void InjectLacpdu(uint16_t port);
    adaptersim::SimAdapter *Adapter(uint16_t port) { return network_->FindPort(port); }
    bool Registered(uint16_t port) const { return registered_.count(port) != 0; }

private:
    void Settle();
    void CollectWires();
    void Register(uint16_t port);
    void Unregister(uint16_t port);
    void Connect(uint16_t port);
    void Set(const Step &step);
    void Link(const Step &step);
    void Partner(const Step &step);
    void Wire(const Step &step);
    void Traffic(const Step &step);
    void Advance(uint64_t hundred_ns);
    void OnSlowFrameSent(uint16_t port, const std::vector<uint8_t> &frame);
    void Note(const std::string &invariant, const std::string &detail);

    SystemPlan plan_;
    std::string root_;
    bool booted_ = false;
    bool loaded_ = false;
    std::unique_ptr<adaptersim::SimNetwork> network_;
    std::unique_ptr<adaptersim::SimPartner> partners_[2];
    tarnsim::ControlClient control_;
    std::set<uint16_t> registered_;
    std::map<uint16_t, int> partner_of_;   // link -> 0 (A) or 1 (B)
    std::map<std::pair<uint16_t, int>, adaptersim::WireImpairment> impairments_;  // (link, to_partner)
    uint32_t marker_transactions_ = 0;

    // What was seen between checks.
    std::vector<Violation> seen_;
    std::map<uint16_t, std::deque<std::pair<uint64_t, uint8_t>>> lacpdu_times_;  // per port: the last second's, with the actor state
    std::array<int64_t, 256> last_sequence_{};               // per class, -1 none yet
    std::array<uint32_t, 256> next_sequence_{};
};

}  // namespace simcheck
