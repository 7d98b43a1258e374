// SPDX-License-Identifier: Apache-2.0
#include "sim_world.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "configfile_format.h"
#include "lacp.h"
#include "ntstandin_host.h"
#include "sim_invariants.h"
#include "sim_packet_array.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

namespace simcheck {

namespace {

// Time moves in steps of this size; after each the sent LACPDU and marker
// buffers come back, as they would from hardware soon after sending.
constexpr uint64_t kAdvanceStep = 10 * 10000;  // 10 ms
constexpr uint64_t kSecond = 10000000;
constexpr unsigned kLacpduPerSecond = 3;
constexpr unsigned kStepsBetweenForgetting = 500;

// The sequence number lies behind the 14-byte Ethernet header, in bytes 16 to 19. CollectWires
// therefore skips frames shorter than 20 bytes.
constexpr size_t kSequenceOffset = 16;
constexpr size_t kActorStateOffset = 32;  // of an LACPDU: the actor's state octet  // where a data frame carries its sequence number

// Partner A (0) keeps the default system address. B gets its own, so LACP sees two distinct
// systems and links to A and B do not belong in one aggregation.
adaptersim::PartnerConfig PartnerConfigOf(const PartnerSettings &settings, int which)
{
    adaptersim::PartnerConfig config;
    if (which == 1) config.system = {0x02, 0x50, 0x52, 0x54, 0x4E, 0xB0};
    config.active = settings.active;
    config.short_timeout = settings.short_timeout;
    config.key = settings.key;
    return config;
}

// A minimal 60-byte IPv4-typed frame. The class is the last byte of the destination address (byte
// 5), where CollectWires reads it back. The sequence number is copied in host byte order on both
// sides.
std::vector<uint8_t> DataFrame(uint8_t mac_class, uint32_t sequence)
{
    std::vector<uint8_t> frame(60, 0);
    const uint8_t header[14] = {0x02, 0x00, 0x00, 0x00, 0x00, mac_class, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
                                0x08, 0x00};
    std::memcpy(frame.data(), header, sizeof header);
    std::memcpy(frame.data() + kSequenceOffset, &sequence, sizeof sequence);
    return frame;
}

// Marker frames share EtherType 0x8809 with LACPDUs, so the subtype octet after the header has to
// be compared too. The size test comes first because it guards the three reads.
bool IsLacpdu(const std::vector<uint8_t> &frame)
{
    return frame.size() > 14 && frame[12] == 0x88 && frame[13] == 0x09 && frame[14] == SLOW_SUBTYPE_LACP;
}

}  // namespace

World::World(const SystemPlan &plan, std::string root) : plan_(plan), root_(std::move(root))
{
    // Sequence numbers start at 0, so the mark before the first frame must be lower. With 0 here,
    // the first frame of a class would be reported as sent twice.
    last_sequence_.fill(-1);
    for (uint16_t port : plan_.ports) partner_of_[port] = 0;
    // Runs after the loop above so that it overrides the default of partner A.
    for (uint16_t port : plan_.on_partner_b) partner_of_[port] = 1;
}

World::~World()
{
    // The partners and the network's adapters go before the kernel does.
    partners_[0].reset();
    // After Finish the partners are already gone; resetting an empty pointer does nothing.
    partners_[1].reset();
    network_.reset();
    if (booted_) ntsim::Shutdown();
}

void World::Start(const std::function<void()> &before_load, bool load_may_fail)
{
    namespace fs = std::filesystem;
    fs::path drivers = fs::path(root_) / "system32" / "drivers";
    fs::create_directories(drivers);
    std::string error;
    // On failure booted_ and loaded_ both stay false: Apply then ignores its steps, Finish only
    // hands out this note, and the destructor does not shut down a kernel that was never booted.
    if (!tarn::WriteConfigFile((drivers / "tarnconfig.dat").string(), plan_.file, &error)) {
        Note(kUnloadClean, "cannot write the configuration file: " + error);
        return;
    }
    ntsim::BootOptions boot;
    boot.clock = ntsim::ClockMode::Virtual;
    boot.system_root = root_;
    ntsim::Boot(boot);
    booted_ = true;
    network_ = std::make_unique<adaptersim::SimNetwork>();
    // The tap is set before any adapter exists, so no slow frame goes out unobserved. Frames
    // received from the partners are not judged, only those sent.
    network_->SetSlowFrameTap([this](uint16_t port, bool received, const std::vector<uint8_t> &frame) {
        if (!received) OnSlowFrameSent(port, frame);
    });
    for (int i = 0; i < 2; ++i) {
        partners_[i] = std::make_unique<adaptersim::SimPartner>(PartnerConfigOf(plan_.partner[i], i));
    }
    if (before_load) before_load();
    NTSTATUS status = ntsim::LoadDriver(DriverEntry);
    if (!NT_SUCCESS(status)) {
        std::string left = ntsim::UnloadReport();
        if (!load_may_fail) {
            Note(kUnloadClean, "the driver did not load");
        } else if (!left.empty()) {
            Note(kUnloadClean, "DriverEntry failed and left: " + left);
        }
        return;
    }
    loaded_ = true;
    control_.Open();
    std::set<uint16_t> down(plan_.down_at_start.begin(), plan_.down_at_start.end());
    // The adapters are created with their initial link state but not registered; a Register step
    // does that and connects the partner.
    for (uint16_t port : plan_.ports) network_->AddAdapter(port, down.count(port) == 0);
    Settle();
}

// Keeps the first detail per invariant until Check empties the list. Ten frames on a down link
// between two checks give one violation, the one for the first frame.
void World::Note(const std::string &invariant, const std::string &detail)
{
    // One report of a kind per check is enough to tell what broke.
    for (const Violation &v : seen_) {
        if (v.invariant == invariant) return;
    }
    seen_.push_back({invariant, detail});
}

// ---- steps ---------------------------------------------------------------

void World::Apply(const Step &step)
{
    if (!loaded_) return;
    switch (step.kind) {
    case StepKind::Register: Register(step.port); break;
    case StepKind::Unregister: Unregister(step.port); break;
    case StepKind::Set: Set(step); break;
    case StepKind::Link: Link(step); break;
    case StepKind::Partner: Partner(step); break;
    case StepKind::Wire: Wire(step); break;
    case StepKind::Traffic: Traffic(step); break;
    case StepKind::Advance: Advance(step.hundred_ns); break;
    case StepKind::Diagnostics: control_.ReadPortDiagnostics(); break;
    }
    Settle();
}

// Joins the port to the partner its link leads to. The partner gets the present link state and the
// stored wire faults again, since both may have changed while the port was unregistered or led to
// the other system. The port must have an adapter in the plan.
void World::Connect(uint16_t port)
{
    adaptersim::SimAdapter &adapter = *network_->FindPort(port);
    adaptersim::SimPartner &partner = *partners_[partner_of_[port]];
    partner.Connect(adapter, port);
    if (!(adapter.record.LinkFlags & LINK_FLAG_LINK_UP)) partner.SetLinkEnabled(port, false);
    for (int to_partner = 0; to_partner < 2; ++to_partner) {
        auto found = impairments_.find({port, to_partner});
        if (found == impairments_.end()) continue;
        partner.SetImpairment(port,
                              to_partner ? adaptersim::Direction::ToPartner : adaptersim::Direction::FromPartner,
                              found->second);
    }
}

void World::Register(uint16_t port)
{
    // A repeated Register is ignored, as is an Unregister of a port that is not registered. A step
    // sequence stays valid when some of its steps are left out.
    if (registered_.count(port)) return;
    network_->FindPort(port)->Register();
    registered_.insert(port);
    Connect(port);
}

void World::Unregister(uint16_t port)
{
    if (!registered_.count(port)) return;
    adaptersim::SimAdapter &adapter = *network_->FindPort(port);
    // Frames from the switch reach tarn only while the port is registered.
    partners_[partner_of_[port]]->Disconnect(adapter);
    adapter.Unregister();
    registered_.erase(port);
}

void World::Set(const Step &step)
{
    // As the applet does: the record read back, changed, and sent.
    PORT_CONFIG record{};
    // A port with no record yet starts from zeros. For others, the fields not assigned below keep
    // the values the driver reported.
    record.portnumber = step.port;
    for (const PORT_CONFIG &r : control_.ReadAllPorts()) {
        if (r.portnumber == step.port) record = r;
    }
    // Mode is two bits: 2 is LACP, 1 is aggregation. Mode 3 sets both, mode 1 gives a static
    // aggregation, mode 2 gives LACP on a port by itself, and 0 clears both.
    record.lacpEnabled = (step.mode >> 1) & 1;
    record.aggregationEnabled = step.mode & 1;
    record.AggregatorPort = step.master;
    record.AggregatorIdentifier = step.aggregator;
    record.Key = step.key;
    record.LACPActivity = step.active;
    record.LACPTimeout = step.short_timeout;
    control_.SetPort(record);
}

void World::Link(const Step &step)
{
    adaptersim::SimAdapter &adapter = *network_->FindPort(step.port);
    // CollectWires judges frames by the link state at the time it runs. Frames sent while the link
    // was up must be taken before it goes down, or they would be reported as sent on a down link.
    CollectWires();
    // The cable: both ends see it.
    adapter.SetLink(step.up);
    // For an unregistered port only the adapter changes; Connect passes a down link on to the
    // partner later.
    if (registered_.count(step.port)) partners_[partner_of_[step.port]]->SetLinkEnabled(step.port, step.up);
}

void World::Partner(const Step &step)
{
    adaptersim::SimPartner &partner = *partners_[step.partner];
    bool on = step.value != 0;
    switch (step.change) {
    case PartnerChange::Active: partner.SetActive(on); break;
    case PartnerChange::ShortTimeout: partner.SetShortTimeout(on); break;
    case PartnerChange::Key: partner.SetKey(static_cast<uint16_t>(step.value)); break;
    case PartnerChange::LinkKey: partner.SetLinkKey(step.port, static_cast<uint16_t>(step.value)); break;
    case PartnerChange::Silent: partner.SetSilent(on); break;
    case PartnerChange::Aggregatable: partner.SetAggregatable(on); break;
    case PartnerChange::AnswerMarkers: partner.SetAnswerMarkers(on); break;
    case PartnerChange::SendMarker:
        // Without a registered link to this very partner the step does nothing and uses up no
        // transaction number. The first marker carries 1.
        if (registered_.count(step.port) && partner_of_[step.port] == step.partner) {
            partner.SendMarker(step.port, ++marker_transactions_);
        }
        break;
    case PartnerChange::MoveLink:
        if (partner_of_[step.port] == step.partner) break;
        if (registered_.count(step.port)) {
            // The old partner is looked up through partner_of_, so it must be disconnected before
            // the entry changes. Connect then reads the new entry.
            partners_[partner_of_[step.port]]->Disconnect(*network_->FindPort(step.port));
            partner_of_[step.port] = step.partner;
            Connect(step.port);
        } else {
            // Only remembered here; the next Register connects to the new system.
            partner_of_[step.port] = step.partner;
        }
        break;
    }
}

void World::Wire(const Step &step)
{
    // Faults are kept per link and direction, not per partner, so they outlast an unregistration
    // or a move. The entry is created without faults on first use, and later faults add to it: a
    // Delay followed by DropNext leaves both set until Clear.
    adaptersim::WireImpairment &impairment = impairments_[{step.port, step.to_partner}];
    switch (step.fault) {
    case WireFault::DropNext: impairment.drop_next = step.value; break;
    case WireFault::DropAll: impairment.drop_all = step.value != 0; break;
    // Milliseconds to 100 ns units: 5 becomes 50000. Widening first keeps delays above about 429
    // seconds from overflowing 32 bits.
    case WireFault::Delay: impairment.delay_100ns = uint64_t{step.value} * 10000; break;
    case WireFault::Duplicate: impairment.duplicate_next = step.value; break;
    case WireFault::Reorder: impairment.reorder_next = step.value; break;
    case WireFault::Clear: impairment = {}; break;
    }
    if (registered_.count(step.port)) {
        partners_[partner_of_[step.port]]->SetImpairment(
            step.port, step.to_partner ? adaptersim::Direction::ToPartner : adaptersim::Direction::FromPartner,
            impairment);
    }
}

void World::Traffic(const Step &step)
{
    adaptersim::SimAdapter &adapter = *network_->FindPort(step.port);
    // The adapter driver hands tarn only the traffic of an aggregated port.
    if (!registered_.count(step.port) || adapter.record.LacpMode == 0) return;
    uint32_t sent = 0;
    while (sent < step.frames) {
        // Ten frames with a batch of 4 go out as 4, 4 and 2. The batch must not be 0, or the loop
        // would not end; classes must not be 0 either, as it is a divisor below.
        uint32_t count = std::min<uint32_t>(step.batch, step.frames - sent);
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t i = 0; i < count; ++i) {
            // Classes take turns: first_class 10 with 3 classes gives 10, 11, 12, 10. The cast
            // wraps past 255 to 0.
            uint8_t mac_class = static_cast<uint8_t>(step.first_class + (sent + i) % step.classes);
            // The number is used up even if the driver drops the frame. The order check allows
            // gaps, so lost frames are no violation there.
            frames.push_back(DataFrame(mac_class, next_sequence_[mac_class]++));
        }
        adaptersim::PacketArray packets(std::move(frames));
        ULONG status = 0;
        AggrSendPackets(adapter.get(), packets.get(), 0, &status);
        sent += count;
    }
    CollectWires();
}

void World::Advance(uint64_t hundred_ns)
{
    unsigned steps = 0;
    while (hundred_ns > 0) {
        // 25 ms are walked as 10, 10 and 5. Settling after each part returns the sent buffers
        // before the next timers come due.
        uint64_t step = std::min(hundred_ns, kAdvanceStep);
        ntsim::Advance(step);
        hundred_ns -= step;
        Settle();
        if (++steps % kStepsBetweenForgetting == 0) network_->ForgetHistory();
    }
}

// ---- observing -----------------------------------------------------------

void World::Settle()
{
    // The first run lets queued work send its frames, then their buffers are completed, and the
    // second run handles whatever the completions queued.
    ntsim::RunUntilIdle();
    for (uint16_t port : plan_.ports) network_->FindPort(port)->CompletePendingFrames();
    ntsim::RunUntilIdle();
    CollectWires();
}

// Takes the new data frames off every wire and checks two rules: none leaves on a down link, and
// within a class the sequence numbers rise strictly across all ports together.
void World::CollectWires()
{
    struct DataFrameSeen {
        uint64_t order;
        uint16_t port;
        uint8_t mac_class;
        uint32_t sequence;
    };
    std::vector<DataFrameSeen> frames;
    for (uint16_t port : plan_.ports) {
        adaptersim::SimAdapter &adapter = *network_->FindPort(port);
        bool up = adapter.record.LinkFlags & LINK_FLAG_LINK_UP;
        for (const adaptersim::WireFrame &frame : adapter.wire.TakeNew()) {
            if (frame.via != adaptersim::CallKind::SendPackets || frame.bytes.size() < kSequenceOffset + 4) continue;
            if (!up) Note(kDownLink, "a data frame went out on port " + std::to_string(port) + ", whose link is down");
            DataFrameSeen seen{frame.order, port, frame.bytes[5], 0};
            std::memcpy(&seen.sequence, frame.bytes.data() + kSequenceOffset, sizeof seen.sequence);
            frames.push_back(seen);
        }
    }
    // Frames were gathered port by port. Sorting by their global order restores the sending
    // sequence, without which a class that moved between ports would look reordered.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const DataFrameSeen &a, const DataFrameSeen &b) { return a.order < b.order; });
    for (const DataFrameSeen &frame : frames) {
        int64_t &last = last_sequence_[frame.mac_class];
        // With 4 as the last number, another 4 is reported as sent twice and a 3 as coming after
        // frame 4; 7 passes.
        if (int64_t{frame.sequence} <= last) {
            Note(kClassOrder, "class " + std::to_string(frame.mac_class) + ": frame " +
                                  std::to_string(frame.sequence) + " on port " + std::to_string(frame.port) +
                                  (int64_t{frame.sequence} == last ? " sent twice" : " after frame " + std::to_string(last)));
        }
        // The maximum keeps a late frame from lowering the mark, which would let further late
        // frames through.
        last = std::max<int64_t>(last, frame.sequence);
    }
    network_->ForgetHistory();
}

// Called through the tap for each slow frame sent, and directly by InjectLacpdu. The link rule
// covers all of them, the rate rule LACPDUs only.
void World::OnSlowFrameSent(uint16_t port, const std::vector<uint8_t> &frame)
{
    adaptersim::SimAdapter *adapter = network_->FindPort(port);
    if (adapter != nullptr && !(adapter->record.LinkFlags & LINK_FLAG_LINK_UP)) {
        Note(kDownLink, std::string(IsLacpdu(frame) ? "an LACPDU" : "a marker frame") + " went out on port " +
                            std::to_string(port) + ", whose link is down");
    }
    if (!IsLacpdu(frame)) return;
    // Measured on the kernel's tick count, the driver's own clock (as the
    // suite's rate check measures it): a fourth LACPDU less than a second's
    // worth of ticks after the first of three.
    uint64_t now = ntsim::Now();
    uint64_t tick = ntsim::TickCount();
    uint64_t ticks_per_second = kSecond / KeQueryTimeIncrement();
    std::deque<std::pair<uint64_t, uint8_t>> &sent = lacpdu_times_[port];
    // Drops entries a full second of ticks old. At an increment of 156250, a second is 64 ticks,
    // so an LACPDU sent at tick 100 still counts at 163 and is gone at 164.
    while (!sent.empty() && sent.front().first / KeQueryTimeIncrement() + ticks_per_second <= tick) {
        sent.pop_front();
    }
    // The time itself is stored rather than the tick, so that the report can print seconds.
    sent.emplace_back(now, frame.size() > kActorStateOffset ? frame[kActorStateOffset] : 0);
    if (sent.size() > kLacpduPerSecond) {
        std::string text = "port " + std::to_string(port) + " sent " + std::to_string(sent.size()) +
                           " LACPDUs within one second (time/actor state:";
        for (const auto &[time, state] : sent) {
            char one[40];
            std::snprintf(one, sizeof one, " %.3fs/0x%02X", static_cast<double>(time) / 1e7, state);
            text += one;
        }
        Note(kLacpduRate, text + ")");
    }
}

std::vector<Violation> World::Check()
{
    std::vector<Violation> found = std::move(seen_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    seen_.clear();
    // Without a loaded driver only the notes are returned; its tables are not examined.
    if (!loaded_) return found;
    for (Violation &v : CheckDriverTables()) found.push_back(std::move(v));
    return found;
}

std::vector<Violation> World::Finish()
{
    std::vector<Violation> found;
    if (!loaded_) return Check();
    // Iterates over a copy, because Unregister erases from registered_.
    for (uint16_t port : std::set<uint16_t>(registered_)) Unregister(port);
    Settle();
    // The ordinary check comes first, with the ports gone but the driver still loaded. The tables
    // must also be read before the unload below.
    found = Check();
    for (Violation &v : CheckTablesEmpty()) found.push_back(std::move(v));
    control_.Close();
    partners_[0].reset();
    partners_[1].reset();
    std::string report = ntsim::UnloadDriverWithReport();
    // From here on Apply does nothing and a second Finish does not unload again.
    loaded_ = false;
    if (!report.empty()) found.push_back({kUnloadClean, report});
    ntsim::PoolStats stats = ntsim::Stats();
    if (stats.outstanding != 0 || stats.contiguous_outstanding != 0 || stats.timers_queued != 0) {
        found.push_back({kUnloadClean, std::to_string(stats.outstanding) + " pool blocks, " +
                                           std::to_string(stats.contiguous_outstanding) + " contiguous blocks, " +
                                           std::to_string(stats.timers_queued) + " armed timers left"});
    }
    return found;
}

// ---- for tests of the checker -----------------------------------------------

void World::InjectDataFrame(uint16_t port, uint8_t mac_class, uint32_t sequence)
{
    adaptersim::SimAdapter &adapter = *network_->FindPort(port);
    adaptersim::PacketArray packets({DataFrame(mac_class, sequence)});
    // Goes through the adapter's own send entry and so lands on the wire like a driver's frame.
    // Injecting number 1 twice in one class breaks the class order.
    adapter.record.SendPackets(adapter.get(), packets.get(), 0, 0);
    CollectWires();
}

// Hands the frame straight to the observer without using the wire. Only the address, type and
// subtype are filled in, so the recorded actor state is 0. A fourth call within one second breaks
// the rate rule.
void World::InjectLacpdu(uint16_t port)
{
    std::vector<uint8_t> frame(SLOW_FRAME_SIZE, 0);
    frame[0] = 0x01, frame[1] = 0x80, frame[2] = 0xC2, frame[5] = 0x02;
    frame[12] = 0x88, frame[13] = 0x09, frame[14] = SLOW_SUBTYPE_LACP;
    OnSlowFrameSent(port, frame);
}

}  // namespace simcheck
