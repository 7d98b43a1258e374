// SPDX-License-Identifier: Apache-2.0
#include "sim_steps.h"

#include <algorithm>
#include <set>

#include "random.h"

namespace simcheck {

namespace {

// One millisecond: 10000 units of 100 ns.
constexpr uint64_t kMs = 10000;  // 100 ns units

// `from` must not be empty, as there would be no element to return. A value listed twice is twice
// as likely.
template <typename T>
T Pick(tarnsim::Random &random, const std::vector<T> &from)
{
    return from[random.Below(static_cast<uint32_t>(from.size()))];
}

bool Chance(tarnsim::Random &random, uint32_t percent) { return random.Below(100) < percent; }

// Swaps each place, from the last down, with a random one at or below it. Its randomness comes
// only from `random`, so a seed repeats the same order.
void Shuffle(tarnsim::Random &random, std::vector<uint16_t> &ports)
{
    for (size_t i = ports.size(); i > 1; --i) std::swap(ports[i - 1], ports[random.Below(static_cast<uint32_t>(i))]);
}

// Splits the mode into its two bits: bit 1 is LACP, bit 0 aggregation. Mode 2 thus gives
// lacpEnabled 1 and aggregationEnabled 0. Fields not set here stay zero.
PORT_CONFIG Line(uint16_t port, uint8_t mode, uint16_t key, bool active, bool short_timeout, bool master,
                 uint16_t aggregator)
{
    PORT_CONFIG record{};
    record.portnumber = port;
    record.lacpEnabled = (mode >> 1) & 1;
    record.aggregationEnabled = mode & 1;
    record.Key = key;
    record.LACPActivity = active ? 1 : 0;
    record.LACPTimeout = short_timeout ? 1 : 0;
    record.AggregatorPort = master ? 1 : 0;
    record.AggregatorIdentifier = aggregator;
    return record;
}

// Includes 33 and 44, the keys that Generate gives the two partners.
const std::vector<uint16_t> kKeys = {0, 1, 7, 33, 44};

// The file: ports in random groups of one to eight, each static, LACP or
// LACP on its own; some ports have no line, a few lines make no sense.
std::vector<PORT_CONFIG> DrawFile(tarnsim::Random &random, std::vector<uint16_t> ports,
                                  std::vector<uint16_t> &masters)
{
    // `ports` is a copy, so shuffling it leaves the plan's sorted list alone.
    std::vector<PORT_CONFIG> file;
    Shuffle(random, ports);
    size_t next = 0;
    while (next < ports.size()) {
        size_t left = ports.size() - next;
        // In 70 of 100 groups the size is 1 to 4, otherwise 1 to 8, and never more than the ports
        // left.
        size_t size = std::min<size_t>(left, 1 + random.Below(Chance(random, 70) ? 4 : 8));
        // One roll decides for the whole group: 15% no line, 5% mode none, 35% static, 33% LACP,
        // 7% LACP on its own, 5% senseless lines.
        uint32_t kind = random.Below(100);
        uint16_t master = ports[next];
        // Drawn once per group so that its members agree on key and timing. They are drawn even
        // for kinds that do not use them; skipping them there would shift every later draw of the
        // seed.
        uint16_t key = Pick(random, kKeys);
        bool active = Chance(random, 70);
        bool short_timeout = Chance(random, 40);
        for (size_t i = 0; i < size; ++i) {
            uint16_t port = ports[next + i];
            if (kind < 15) continue;  // no line
            if (kind < 20) {
                file.push_back(Line(port, 0, 0, false, false, false, 0));
            } else if (kind < 55) {
                // The first port of the group is the master, and every member, itself included,
                // names it as aggregator.
                file.push_back(Line(port, 1, 0, false, false, i == 0, master));
            } else if (kind < 88) {
                file.push_back(Line(port, 3, key, active, short_timeout, i == 0, master));
            } else if (kind < 95) {
                // Here each port is its own master and names itself, so the group has no shared
                // aggregator.
                file.push_back(Line(port, 2, key, active, short_timeout, true, port));
            } else {
                // A line the applet would not write: any mode, any aggregation.
                file.push_back(Line(port, static_cast<uint8_t>(random.Below(4)), Pick(random, kKeys),
                                    Chance(random, 50), Chance(random, 50), Chance(random, 50),
                                    Pick(random, ports)));
            }
        }
        // Only static and LACP groups have a shared master worth aiming at later; StepDrawer
        // prefers these ports for members and traffic.
        if (kind >= 20 && kind < 88) masters.push_back(master);
        next += size;
    }
    // Each port belongs to one group and has at most one line, so sorting by port number leaves no
    // ties.
    std::sort(file.begin(), file.end(),
              [](const PORT_CONFIG &a, const PORT_CONFIG &b) { return a.portnumber < b.portnumber; });
    return file;
}

Step Advance(uint64_t hundred_ns)
{
    Step step;
    step.kind = StepKind::Advance;
    step.hundred_ns = hundred_ns;
    return step;
}

// Durations past every timer's period: fast periodic and marker (1 s),
// short timeout (3 s), rebalancing (15 s), slow periodic (30 s), wait_while
// and churn (60 s), long timeout (90 s).
Step DrawAdvance(tarnsim::Random &random)
{
    // 1.1 s, 3.2 s and 15.1 s appear twice and so come up in 2 of 11 draws each, the others in 1
    // of 11.
    static const std::vector<uint64_t> kDurations = {10 * kMs,    250 * kMs,   1100 * kMs,  1100 * kMs,
                                                     3200 * kMs,  3200 * kMs,  15100 * kMs, 15100 * kMs,
                                                     31000 * kMs, 61000 * kMs, 95000 * kMs};
    return Advance(Pick(random, kDurations));
}

// Draws steps while keeping its own picture of which ports are registered and which links are
// down. That picture follows the drawn steps, not what the driver makes of them. The generator,
// plan and masters are held by reference and must outlive it.
class StepDrawer {
public:
    StepDrawer(tarnsim::Random &random, const SystemPlan &plan, const std::vector<uint16_t> &masters)
        : random_(random), plan_(plan), masters_(masters)
    {
        for (uint16_t port : plan.down_at_start) down_.insert(port);
    }

    // Must come before the first Draw, since it fills registered_, from which the later steps
    // choose their ports.
    std::vector<Step> Registrations()
    {
        std::vector<uint16_t> order = plan_.ports;
        Shuffle(random_, order);
        std::vector<Step> steps;
        for (uint16_t port : order) {
            // A skipped port stays out of registered_, so Registration can pick it later.
            if (Chance(random_, 12)) continue;  // registers later, or never
            Step step;
            step.kind = StepKind::Register;
            step.port = port;
            steps.push_back(step);
            registered_.insert(port);
            // A pause of 10 ms or 1.1 s now and then lets timers run between two registrations.
            if (Chance(random_, 15)) steps.push_back(Advance(Chance(random_, 50) ? 10 * kMs : 1100 * kMs));
        }
        return steps;
    }

    Step Draw()
    {
        // The limits are cumulative and give these shares out of 100: Set 26, Advance 20, Traffic
        // 14, Link 9, Partner 10, Wire 8 and Registration 13. Moving one limit changes the two
        // shares beside it.
        uint32_t roll = random_.Below(100);
        if (roll < 26) return Set();
        if (roll < 46) return DrawAdvance(random_);
        if (roll < 60) return Traffic();
        if (roll < 69) return Link();
        if (roll < 79) return Partner();
        if (roll < 87) return Wire();
        return Registration();
    }

private:
    uint16_t AnyPort() { return Pick(random_, plan_.ports); }
    // One time in twenty the port comes from all ports, so steps also hit ports that are not
    // registered. The same happens when none is registered, which keeps Pick from getting an empty
    // list.
    uint16_t RegisteredPort()
    {
        if (registered_.empty() || Chance(random_, 5)) return AnyPort();
        return Pick(random_, std::vector<uint16_t>(registered_.begin(), registered_.end()));
    }

    Step Set()
    {
        Step step;
        step.kind = StepKind::Set;
        step.port = RegisteredPort();
        // Mode and master flag are drawn apart from each other, so odd pairs such as mode none
        // with master also occur.
        step.mode = static_cast<uint8_t>(random_.Below(4));
        step.master = Chance(random_, 45) ? 1 : 0;
        if (step.master) {
            // A master mostly names itself; in about one case in ten it names any port, which may
            // be another one.
            step.aggregator = Chance(random_, 90) ? step.port : AnyPort();
        } else {
            // A member mostly joins a master from the file, if there is one; otherwise it names
            // any port, which may be no master at all.
            step.aggregator = !masters_.empty() && Chance(random_, 70) ? Pick(random_, masters_) : AnyPort();
        }
        step.key = Pick(random_, kKeys);
        step.active = Chance(random_, 70) ? 1 : 0;
        step.short_timeout = Chance(random_, 40) ? 1 : 0;
        return step;
    }

    Step Traffic()
    {
        static const std::vector<uint16_t> kClasses = {1, 3, 8, 64, 256};
        static const std::vector<uint16_t> kBatches = {1, 2, 7, 32, 64};
        Step step;
        step.kind = StepKind::Traffic;
        // Masters come from the file, so the chosen port need not be registered at this point.
        step.port = !masters_.empty() && Chance(random_, 60) ? Pick(random_, masters_) : RegisteredPort();
        // Four times in five 1 to 100 frames, otherwise 1 to 600.
        step.frames = 1 + random_.Below(Chance(random_, 80) ? 100 : 600);
        // First class and count are drawn separately, so together they can pass 255, as with 250
        // and 64.
        step.first_class = static_cast<uint8_t>(random_.Below(256));
        step.classes = Pick(random_, kClasses);
        step.batch = Pick(random_, kBatches);
        return step;
    }

    Step Link()
    {
        Step step;
        step.kind = StepKind::Link;
        step.port = AnyPort();
        // A link that is down comes up nine times in ten, and one that is up goes down nine times
        // in ten. The rest repeat the present state on purpose-free terms: the step then changes
        // nothing in down_.
        step.up = down_.count(step.port) != 0 ? Chance(random_, 90) : Chance(random_, 10);
        if (step.up) {
            down_.erase(step.port);
        } else {
            down_.insert(step.port);
        }
        return step;
    }

    Step Partner()
    {
        Step step;
        step.kind = StepKind::Partner;
        step.partner = Chance(random_, 25) ? 1 : 0;
        // Drawn for every change, though Describe names the link only for those that act on a
        // single one.
        step.port = AnyPort();
        step.change = static_cast<PartnerChange>(random_.Below(8));
        // The meaning of the value depends on the change: a key for the first two, an on/off flag
        // for the rest. Silence is switched on in 35% of its draws, the other flags in 60%.
        switch (step.change) {
        case PartnerChange::Key:
        case PartnerChange::LinkKey: step.value = Pick(random_, std::vector<uint16_t>{33, 44, 7, 1}); break;
        case PartnerChange::Silent: step.value = Chance(random_, 35) ? 1 : 0; break;
        case PartnerChange::Aggregatable:
        case PartnerChange::AnswerMarkers: step.value = Chance(random_, 40) ? 0 : 1; break;
        default: step.value = Chance(random_, 60) ? 1 : 0; break;
        }
        return step;
    }

    Step Wire()
    {
        Step step;
        step.kind = StepKind::Wire;
        step.port = AnyPort();
        step.to_partner = Chance(random_, 50) ? 1 : 0;
        // The bound matches the six faults handled below and must grow with them.
        step.fault = static_cast<WireFault>(random_.Below(6));
        switch (step.fault) {
        case WireFault::DropNext: step.value = 1 + random_.Below(5); break;
        // 0 is drawn as often as 1, so a later step can also end the dropping.
        case WireFault::DropAll: step.value = Chance(random_, 50) ? 1 : 0; break;
        // A delay in milliseconds, from 1 to 1500.
        case WireFault::Delay: step.value = 1 + random_.Below(1500); break;
        case WireFault::Duplicate: step.value = 1 + random_.Below(4); break;
        case WireFault::Reorder: step.value = 1 + random_.Below(4); break;
        case WireFault::Clear: break;
        }
        return step;
    }

    Step Registration()
    {
        Step step;
        std::vector<uint16_t> unregistered;
        for (uint16_t port : plan_.ports) {
            if (!registered_.count(port)) unregistered.push_back(port);
        }
        // An empty list on one side forces the other choice; if both have ports, 55% unregister. A
        // plan has at least three ports, so one side is always filled and Pick never gets an empty
        // list.
        bool unregister = !registered_.empty() && (unregistered.empty() || Chance(random_, 55));
        if (unregister) {
            step.kind = StepKind::Unregister;
            step.port = Pick(random_, std::vector<uint16_t>(registered_.begin(), registered_.end()));
            registered_.erase(step.port);
        } else {
            step.kind = StepKind::Register;
            step.port = Pick(random_, unregistered);
            registered_.insert(step.port);
        }
        return step;
    }

    tarnsim::Random &random_;
    const SystemPlan &plan_;
    const std::vector<uint16_t> &masters_;
    // Ports registered after the steps drawn so far. The sorted order of a set also makes picking
    // from it repeatable.
    std::set<uint16_t> registered_;
    // Links down after the steps drawn so far, beginning with the plan's down_at_start.
    std::set<uint16_t> down_;
};

}  // namespace

// The seed alone determines plan and steps, which is why a replay needs no more than the seed and
// step numbers. Adding, removing or reordering a single draw gives existing seeds different runs.
RandomRun Generate(uint64_t seed)
{
    // The multiplication may wrap, which is well defined for unsigned numbers. As the factor is
    // odd, two different seeds never give the same value here.
    tarnsim::Random random(seed * 0x2545F4914F6CDD1Dull + 0x5EED);
    RandomRun run;
    SystemPlan &plan = run.plan;
    plan.seed = seed;

    // 3 to 16 ports with numbers from 1 to 40. The set drops repeats, so the loop below draws
    // until enough different ones are found, and it hands them over in ascending order.
    size_t count = 3 + random.Below(14);
    std::set<uint16_t> chosen;
    while (chosen.size() < count) chosen.insert(static_cast<uint16_t>(1 + random.Below(40)));
    plan.ports.assign(chosen.begin(), chosen.end());
    // About 30% of the runs use partner B at all; in these each port is linked to it with a chance
    // of 35%. In the others on_partner_b stays empty.
    bool second_system = Chance(random, 30);
    for (uint16_t port : plan.ports) {
        if (Chance(random, 8)) plan.down_at_start.push_back(port);
        if (second_system && Chance(random, 35)) plan.on_partner_b.push_back(port);
    }
    for (int i = 0; i < 2; ++i) {
        plan.partner[i].active = Chance(random, 75);
        plan.partner[i].short_timeout = Chance(random, 30);
        plan.partner[i].key = i == 0 ? 33 : 44;
    }
    std::vector<uint16_t> masters;
    // Fills `masters` before the drawer, which keeps a reference to it, starts to choose from it.
    plan.file = DrawFile(random, plan.ports, masters);

    StepDrawer drawer(random, plan, masters);
    run.steps = drawer.Registrations();
    // 15 to 60 steps on top of the registrations.
    size_t steps = 15 + random.Below(46);
    for (size_t i = 0; i < steps; ++i) run.steps.push_back(drawer.Draw());
    return run;
}

namespace {

// The mask keeps the index inside the table for any mode. The order follows the bits set in Line,
// so 2 is LACP without aggregation.
const char *ModeName(uint8_t mode)
{
    static const char *const kNames[] = {"none", "static", "lacp-individual", "lacp"};
    return kNames[mode & 3];
}

const char *ChangeName(PartnerChange change)
{
    // Without a default case, compilers can warn when a new change has no name here.
    switch (change) {
    case PartnerChange::Active: return "active";
    case PartnerChange::ShortTimeout: return "short-timeout";
    case PartnerChange::Key: return "key";
    case PartnerChange::LinkKey: return "link-key";
    case PartnerChange::Silent: return "silent";
    case PartnerChange::Aggregatable: return "aggregatable";
    case PartnerChange::AnswerMarkers: return "answer-markers";
    case PartnerChange::MoveLink: return "move-link";
    case PartnerChange::SendMarker: return "send-marker";
    }
    return "?";
}

const char *FaultName(WireFault fault)
{
    switch (fault) {
    case WireFault::DropNext: return "drop-next";
    case WireFault::DropAll: return "drop-all";
    case WireFault::Delay: return "delay-ms";
    case WireFault::Duplicate: return "duplicate-next";
    case WireFault::Reorder: return "reorder-next";
    case WireFault::Clear: return "clear";
    }
    return "?";
}

std::string Seconds(uint64_t hundred_ns)
{
    char text[32];
    // A second has 1e7 units of 100 ns, so 1100 * kMs, or 11000000, prints as "1.100s".
    std::snprintf(text, sizeof text, "%.3fs", static_cast<double>(hundred_ns) / 1e7);
    return text;
}

std::string PortList(const std::vector<uint16_t> &ports)
{
    std::string text;
    // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on literal + string.
    for (uint16_t port : ports) {
        if (!text.empty()) text += ',';
        text += std::to_string(port);
    }
    // An empty list prints as "-", so that the line does not look cut off.
    return text.empty() ? "-" : text;
}

}  // namespace

std::string Describe(const Step &step)
{
    std::string port = std::to_string(step.port);
    switch (step.kind) {
    case StepKind::Register: return "register " + port;
    case StepKind::Unregister: return "unregister " + port;
    case StepKind::Set:
        // Gives, for example, "set 5 mode=lacp master agg=5 key=33 active short".
        return "set " + port + " mode=" + ModeName(step.mode) + (step.master ? " master" : " member") +
               " agg=" + std::to_string(step.aggregator) + " key=" + std::to_string(step.key) +
               (step.active ? " active" : " passive") + (step.short_timeout ? " short" : " long");
    case StepKind::Link: return "link " + port + (step.up ? " up" : " down");
    case StepKind::Partner: {
        std::string text = std::string("partner ") + (step.partner ? "B " : "A ") + ChangeName(step.change);
        // The changes that act on one link; for the others the drawn port has no meaning and is
        // left out.
        bool on_link = step.change == PartnerChange::LinkKey || step.change == PartnerChange::MoveLink ||
                       step.change == PartnerChange::SendMarker;
        if (on_link) text += " link " + port;
        // Moving a link and sending a marker print no value. A key change on a link reads "partner
        // B link-key link 7 44".
        if (step.change != PartnerChange::MoveLink && step.change != PartnerChange::SendMarker) {
            text += ' ';
            text += std::to_string(step.value);
        }
        return text;
    }
    case StepKind::Wire: {
        // Reads, for example, "wire 7 to-partner delay-ms 300"; clearing ends after the fault's
        // name.
        std::string text = "wire " + port + (step.to_partner ? " to-partner " : " from-partner ") + FaultName(step.fault);
        if (step.fault != WireFault::Clear) {
            // Appended piece by piece: GCC 12 at -O3 warns (falsely, restrict) on literal + string.
            text += ' ';
            text += std::to_string(step.value);
        }
        return text;
    }
    case StepKind::Traffic:
        // The classes are printed as first and count, so "250+64" means 64 classes from 250 on and
        // not a sum.
        return "send " + port + " " + std::to_string(step.frames) + " frames classes " +
               std::to_string(step.first_class) + "+" + std::to_string(step.classes) + " batch " +
               std::to_string(step.batch);
    case StepKind::Advance: return "advance " + Seconds(step.hundred_ns);
    case StepKind::Diagnostics: return "read diagnostics";
    }
    return "?";
}

std::vector<std::string> Describe(const SystemPlan &plan)
{
    std::vector<std::string> lines;
    lines.push_back("adapters " + PortList(plan.ports) + " (" + std::to_string(plan.ports.size()) + ")");
    lines.push_back("links down at start " + PortList(plan.down_at_start));
    for (int i = 0; i < 2; ++i) {
        const PartnerSettings &p = plan.partner[i];
        lines.push_back(std::string("partner ") + (i ? "B" : "A") + (p.active ? " active" : " passive") +
                        (p.short_timeout ? " short" : " long") + " key " + std::to_string(p.key));
    }
    lines.push_back("links to partner B " + PortList(plan.on_partner_b));
    for (const PORT_CONFIG &r : plan.file) {
        char text[64];
        // Puts the two mode bits together again, the reverse of Line. Port 5 as active LACP master
        // with key 33 and short timeout prints as "file 005:003:033:1:1:1:005".
        std::snprintf(text, sizeof text, "file %03u:%03u:%03u:%u:%u:%u:%03u", r.portnumber,
                      r.lacpEnabled * 2 + r.aggregationEnabled, r.Key, r.LACPActivity, r.LACPTimeout,
                      r.AggregatorPort, r.AggregatorIdentifier);
        lines.push_back(text);
    }
    return lines;
}

}  // namespace simcheck
