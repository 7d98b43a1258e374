// SPDX-License-Identifier: Apache-2.0
// sim_steps.h - a random system and a random sequence of steps, both drawn
// from one seed: the adapters, the configuration file, the partner systems,
// and what happens to them (registrations, control requests, links,
// partner changes, wire faults, traffic, time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "portconfig.h"

namespace simcheck {

// How a partner system's LACP behaves; there are two systems, A and B.
struct PartnerSettings {
    bool active = true;
    bool short_timeout = false;
    uint16_t key = 33;
};

struct SystemPlan {
    uint64_t seed = 0;
    std::vector<uint16_t> ports;            // one simulated adapter each
    std::vector<uint16_t> down_at_start;    // links that start down
    std::vector<uint16_t> on_partner_b;     // links that lead to the second system
    std::vector<PORT_CONFIG> file;          // lines of tarnconfig.dat
    PartnerSettings partner[2];
};

enum class StepKind : uint8_t {
    Register,
    Unregister,
    Set,        // a control request (IOCTL_SET_PORT)
    Link,       // the cable up or down
    Partner,    // a partner system changes
    Wire,       // a fault on one direction of one link's wire
    Traffic,    // a burst of frames from a port's adapter
    Advance,    // virtual time moves
    Diagnostics,  // every port's diagnostics read, as tarnctl show does (not drawn at random)
};

enum class PartnerChange : uint8_t {
    Active,         // value: 1 active, 0 passive
    ShortTimeout,   // value: 1 short
    Key,            // value: the key on every link
    LinkKey,        // port, value: the key on one link
    Silent,         // value: 1 silent
    Aggregatable,   // value: 0 individual
    AnswerMarkers,  // value: 0 no marker responses
    MoveLink,       // port: the link now leads to system `partner`
    SendMarker,     // port: the partner sends a Marker PDU on the link (not drawn at random)
};

enum class WireFault : uint8_t {
    DropNext,       // value frames lost
    DropAll,        // value: 1 every frame lost, 0 none
    Delay,          // value milliseconds
    Duplicate,      // value frames arrive twice
    Reorder,        // value frames overtaken by those behind them
    Clear,          // the wire works again
};

struct Step {
    StepKind kind = StepKind::Advance;
    uint16_t port = 0;
    // Set
    uint8_t mode = 0;
    uint8_t master = 0;
    uint16_t aggregator = 0;
    uint16_t key = 0;
    uint8_t active = 0;
    uint8_t short_timeout = 0;
    // Link
    bool up = true;
    // Partner
    uint8_t partner = 0;  // 0 A, 1 B
    PartnerChange change = PartnerChange::Active;
    // Wire
    WireFault fault = WireFault::Clear;
    uint8_t to_partner = 1;  // direction: 1 our frames, 0 the partner's
    uint32_t value = 0;
    // Traffic
    uint32_t frames = 0;
    uint8_t first_class = 0;
    uint16_t classes = 1;
    uint16_t batch = 1;
    // Advance
    uint64_t hundred_ns = 0;
};

struct RandomRun {
    SystemPlan plan;
    std::vector<Step> steps;
};

// The system and steps of a seed; the same on every machine.
RandomRun Generate(uint64_t seed);

// One line for a step ("set 5 mode=2 master agg=5 key=7 active short").
std::string Describe(const Step &step);
// The system in a few lines.
std::vector<std::string> Describe(const SystemPlan &plan);

}  // namespace simcheck
