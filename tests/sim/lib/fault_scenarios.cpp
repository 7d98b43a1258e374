// SPDX-License-Identifier: Apache-2.0
#include "fault_scenarios.h"

namespace simcheck {

namespace {

constexpr uint64_t kSecond = 10000000;

PORT_CONFIG Line(uint16_t port, uint8_t mode, uint16_t key, bool master, uint16_t aggregator)
{
    PORT_CONFIG record{};
    record.portnumber = port;
    record.lacpEnabled = (mode >> 1) & 1;
    record.aggregationEnabled = mode & 1;
    record.Key = key;
    record.LACPActivity = 1;
    record.AggregatorPort = master ? 1 : 0;
    record.AggregatorIdentifier = aggregator;
    return record;
}

class Steps {
public:
    Steps &Register(uint16_t port) { return Add(StepKind::Register, port); }
    Steps &Unregister(uint16_t port) { return Add(StepKind::Unregister, port); }
    Steps &Advance(uint64_t hundred_ns)
    {
        Add(StepKind::Advance, 0).steps.back().hundred_ns = hundred_ns;
        return *this;
    }
    Steps &Send(uint16_t port, uint32_t frames, uint16_t classes, uint16_t batch, uint8_t first = 0)
    {
        Step &step = Add(StepKind::Traffic, port).steps.back();
        step.frames = frames;
        step.classes = classes;
        step.batch = batch;
        step.first_class = first;
        return *this;
    }
    Steps &Set(uint16_t port, uint8_t mode, bool master, uint16_t aggregator, uint16_t key)
    {
        Step &step = Add(StepKind::Set, port).steps.back();
        step.mode = mode;
        step.master = master ? 1 : 0;
        step.aggregator = aggregator;
        step.key = key;
        step.active = 1;
        return *this;
    }
    Steps &Diagnostics() { return Add(StepKind::Diagnostics, 0); }
    Steps &Link(uint16_t port, bool up)
    {
        Add(StepKind::Link, port).steps.back().up = up;
        return *this;
    }
    Steps &Partner(PartnerChange change, uint16_t port, uint32_t value = 0)
    {
        Step &step = Add(StepKind::Partner, port).steps.back();
        step.change = change;
        step.value = value;
        return *this;
    }
    std::vector<Step> steps;

private:
    Steps &Add(StepKind kind, uint16_t port)
    {
        Step step;
        step.kind = kind;
        step.port = port;
        steps.push_back(step);
        return *this;
    }
};

// A static trunk 3 (4 and 5 members, 4 registering first; the master
// leaving and coming back) and an LACP trunk 6 (7 and 8) with key 7, against
// an active partner with key 7.
FaultScenario Trunks()
{
    FaultScenario scenario;
    scenario.name = "trunks";
    SystemPlan &plan = scenario.run.plan;
    plan.ports = {3, 4, 5, 6, 7, 8};
    plan.partner[0].key = 7;
    plan.file = {Line(3, 1, 0, true, 3), Line(4, 1, 0, false, 3), Line(5, 1, 0, false, 3),
                 Line(6, 3, 7, true, 6), Line(7, 3, 7, true, 6),  Line(8, 3, 7, true, 6)};
    Steps s;
    s.Register(4).Register(6).Register(7).Register(3).Register(5).Register(8);
    s.Send(3, 64, 64, 8).Send(6, 32, 16, 4);
    s.Advance(61 * kSecond);
    s.Send(6, 256, 32, 32).Send(6, 64, 1, 1, 200);
    s.Partner(PartnerChange::SendMarker, 7);
    s.Advance(16 * kSecond);
    s.Link(8, false).Advance(kSecond + kSecond / 10).Link(8, true);
    s.Link(4, false).Send(3, 32, 32, 8).Link(4, true);
    // The master leaves: its members wait on the deferred list, and join
    // again when it is back.
    s.Unregister(3).Register(3).Send(3, 32, 32, 8);
    s.Set(5, 2, true, 5, 7);
    s.Set(3, 3, true, 3, 7);
    s.Advance(61 * kSecond);
    s.Set(7, 0, true, 7, 0);
    s.Unregister(6).Register(6);
    s.Unregister(3).Register(3);
    s.Advance(3 * kSecond);
    scenario.run.steps = s.steps;
    return scenario;
}

// LACP against a partner that stops answering markers (the rebalancing's
// markers time out), the diagnostics read, a member leaving for a port of its
// own and back, a port moved to a second partner system, a silent partner,
// and LACP on a port of its own made static and back.
FaultScenario LacpMarkers()
{
    FaultScenario scenario;
    scenario.name = "lacp-markers";
    SystemPlan &plan = scenario.run.plan;
    plan.ports = {10, 11, 12};
    plan.partner[0].key = 5;
    // Our short timeout: the partner sends every second, we every 30 s.
    PORT_CONFIG master = Line(10, 3, 5, true, 10);
    master.LACPTimeout = 1;
    PORT_CONFIG member = Line(11, 3, 5, true, 10);
    member.LACPTimeout = 1;
    plan.file = {master, member, Line(12, 2, 5, true, 12)};
    Steps s;
    s.Register(11).Register(10).Register(12);
    s.Advance(61 * kSecond);
    s.Partner(PartnerChange::AnswerMarkers, 0, 0);
    s.Send(10, 128, 64, 16).Send(10, 200, 1, 8, 9).Send(10, 100, 1, 8, 10);
    s.Advance(15 * kSecond);
    // Two heavy classes and a light one on one port, next to a quiet one:
    // the rebalancing moves a class with a marker that is never answered.
    s.Send(10, 8, 8, 1, 30).Send(10, 300, 1, 8, 30).Send(10, 300, 1, 8, 32).Send(10, 300, 1, 8, 34);
    s.Advance(15 * kSecond).Diagnostics();
    // A member made an individual port says so and starts again: more
    // LACPDUs than the rate allows, the last on the deferral timer.
    s.Set(11, 2, true, 11, 5).Advance(2 * kSecond).Set(11, 3, true, 10, 5).Advance(3 * kSecond);
    // Again, and at once out of LACP: its rate window is full, so its last
    // LACPDU is held until the window opens; then it joins again.
    s.Set(11, 2, true, 11, 5).Set(11, 3, true, 10, 5).Set(11, 2, true, 11, 5).Set(11, 0, true, 11, 0);
    s.Advance(2 * kSecond);
    s.Set(11, 3, true, 10, 5).Advance(3 * kSecond);
    s.Partner(PartnerChange::MoveLink, 11).Advance(kSecond);
    s.Partner(PartnerChange::Silent, 0, 1).Advance(kSecond);
    // An individual port that no partner answers becomes a static master:
    // its aggregator gets the rebalancing timer it never had; then LACP again.
    s.Set(12, 1, true, 12, 0).Advance(kSecond).Set(12, 2, true, 12, 5);
    s.Set(12, 3, false, 10, 5);
    s.Unregister(10);
    s.Advance(kSecond);
    scenario.run.steps = s.steps;
    return scenario;
}

}  // namespace

std::vector<FaultScenario> FaultScenarios() { return {Trunks(), LacpMarkers()}; }

}  // namespace simcheck
