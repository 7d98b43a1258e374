// SPDX-License-Identifier: Apache-2.0
#include "lacpdu_rate.h"
#include "stress_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "control_requests.h"
#include "sim_packet_array.h"
#include "sim_ports.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"

namespace stress {

// Turns an unconfigured record into one with LACP on and the port naming itself as aggregator: for
// port 2, AggregatorIdentifier is 2. Key and CompareKey take the same value.
PORT_CONFIG LacpAggregatable(USHORT port, USHORT key)
{
    PORT_CONFIG r = Unconfigured(port);
    r.lacpEnabled = 1;
    r.aggregationEnabled = 1;
    r.LACPActivity = 1;
    r.LACPTimeout = 1;
    r.AggregatorPort = 1;
    r.AggregatorIdentifier = port;
    r.Key = key;
    r.CompareKey = key;
    return r;
}

// Starts from the record of a port that stands alone and rewrites who aggregates.
// LacpInAggregation(3, 1) gives AggregatorPort 0 and AggregatorIdentifier 1; LacpInAggregation(1,
// 1) keeps AggregatorPort 1, since that port names itself.
PORT_CONFIG LacpInAggregation(USHORT port, USHORT aggregation, USHORT key)
{
    PORT_CONFIG r = LacpAggregatable(port, key);
    r.AggregatorPort = port == aggregation ? 1 : 0;
    r.AggregatorIdentifier = aggregation;
    return r;
}

// Builds a 60-byte frame that says who sent it, so that CheckDelivery can trace it from the wire
// back to the ledger. The class is the last byte of the destination address, the sender is in
// bytes 14 and 15, and the sequence in bytes 16 to 19, high byte first: sequence 258 becomes 00 00
// 01 02. DecodeDataFrame must change along with this layout.
std::vector<uint8_t> DataFrame(uint8_t mac_class, uint16_t sender, uint32_t sequence)
{
    std::vector<uint8_t> frame(60, 0);
    const uint8_t header[14] = {0x02, 0x00, 0x00, 0x00, 0x00, mac_class, 0x02, 0x00,
                                0x00, 0x00, 0x01, 0x00, 0x08, 0x00};
    std::memcpy(frame.data(), header, sizeof header);
    frame[14] = static_cast<uint8_t>(sender >> 8);
    frame[15] = static_cast<uint8_t>(sender);
    for (int i = 0; i < 4; ++i) frame[16 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
    return frame;
}

namespace {

struct DecodedData {
    uint8_t mac_class = 0;
    uint16_t sender = 0;
    uint32_t sequence = 0;
};

// Reverses DataFrame. It checks length and EtherType and leaves `out` untouched on a mismatch;
// whether the sender and sequence exist is for the caller to look up.
bool DecodeDataFrame(const std::vector<uint8_t> &frame, DecodedData &out)
{
    if (frame.size() != 60 || frame[12] != 0x08 || frame[13] != 0x00) return false;
    out.mac_class = frame[5];
    out.sender = static_cast<uint16_t>((frame[14] << 8) | frame[15]);
    out.sequence = 0;
    for (int i = 0; i < 4; ++i) out.sequence = (out.sequence << 8) | frame[16 + i];
    return true;
}

}  // namespace

// A frame to the slow protocols address with EtherType 0x8809 and subtype and version 1, as a
// LACPDU begins, but cut off after four more zero bytes, far short of a full LACPDU.
std::vector<uint8_t> RuntSlowFrame()
{
    std::vector<uint8_t> frame(20, 0);
    const uint8_t header[16] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x02, 0x50,
                                0x52, 0x54, 0x4E, 0x01, 0x88, 0x09, 0x01, 0x01};
    std::memcpy(frame.data(), header, sizeof header);
    return frame;
}

// ---- fixture -------------------------------------------------------------------------

void StressTest::SetUp()
{
    ntsim::BootOptions options;
    options.clock = ntsim::ClockMode::Real;
    options.processors = 4;
    options.system_root = root_.string();
    options.real_time_scale = time_scale_;
    ntsim::Boot(options);
    testkit::WatchLacpduRate();
    WriteConfig({});
    ASSERT_EQ(ntsim::LoadDriver(DriverEntry), STATUS_SUCCESS);
    device_ = ntsim::OpenDevice(testkit::kControlDeviceName);
    ASSERT_GT(device_, 0);
}

void StressTest::TearDown()
{
    // A test normally unloads by itself; this covers one that returned early. After a fatal
    // failure, SetUp's own included, the driver may be half started, so the orderly unload with
    // its checks is skipped.
    if (!unloaded_ && !HasFatalFailure()) FinishAndUnload();
    partner_.reset();
    ntsim::Shutdown();
}

// Creates the adapter without telling the driver about it; Register does that. The order of these
// calls matters later, because FinishAndUnload unregisters in reverse.
adaptersim::SimAdapter &StressTest::AddPort(uint16_t port)
{
    adaptersim::SimAdapter &adapter = net_.AddAdapter(port);
    // Buffers come back inside SendFrame, as a fast adapter gives them back.
    adapter.complete_frames_at_once = true;
    added_.push_back(&adapter);
    return adapter;
}

adaptersim::SimAdapter &StressTest::Port(uint16_t port)
{
    return testkit::AdapterFor(net_, port);
}

// Numbers the partner's ports from 1 in the order given, so {4, 6} maps 4 to 1 and 6 to 2. No link
// is made here: Register connects a port, so call this before registering the group.
void StressTest::StartPartner(const std::vector<uint16_t> &ports, adaptersim::PartnerConfig config)
{
    partner_ = std::make_unique<adaptersim::SimPartner>(config);
    uint16_t partner_port = 1;
    for (uint16_t port : ports) partner_port_[port] = partner_port++;
}

// Holds the port's gate exclusively, so it waits for running WithPort and SetLink calls on that
// port and keeps new ones out. A port already registered returns success and nothing is repeated.
NTSTATUS StressTest::Register(uint16_t port)
{
    std::unique_lock<std::shared_mutex> gate(gates_[port]);
    if (registered_[port].load()) return STATUS_SUCCESS;
    adaptersim::SimAdapter &adapter = Port(port);
    NTSTATUS status = adapter.Register();
    // Set on success alone: after a failed registration WithPort goes on refusing the port, and
    // Unregister has nothing to undo.
    if (NT_SUCCESS(status)) registered_[port] = true;
    // The switch's port comes up once ours is registered: nothing may reach
    // the driver for a port before its LacpRegister.
    if (NT_SUCCESS(status) && partner_ && partner_port_.count(port) != 0)
        partner_->Connect(adapter, partner_port_[port]);
    return status;
}

// Undoes Register in the opposite order under the exclusive gate: the partner is cut off first,
// then the driver is told. A port that is not registered is left alone, so FinishAndUnload can
// call this for all ports.
void StressTest::Unregister(uint16_t port)
{
    std::unique_lock<std::shared_mutex> gate(gates_[port]);
    if (!registered_[port].load()) return;
    adaptersim::SimAdapter &adapter = Port(port);
    if (partner_ && partner_port_.count(port) != 0) partner_->Disconnect(adapter);
    registered_[port] = false;
    adapter.Unregister();
}

// Runs the action with the gate held shared: several threads may act on one port together, but
// none while it registers or unregisters. Returns false without running the action if the port is
// not registered. The action must not call Register or Unregister for the same port, because the
// gate would then wait for itself.
bool StressTest::WithPort(uint16_t port, const std::function<void()> &action)
{
    std::shared_lock<std::shared_mutex> gate(gates_[port]);
    if (!registered_[port].load()) return false;
    action();
    return true;
}

void StressTest::SetLink(uint16_t port, bool up)
{
    // Held across both branches, so the port cannot register between the check of the flag and the
    // store into the record. Being shared, it lets two flappers in at once, hence the atomic store
    // below.
    std::shared_lock<std::shared_mutex> gate(gates_[port]);
    adaptersim::SimAdapter &adapter = Port(port);
    if (!registered_[port].load()) {
        // The cable does not wait for the driver: the adapter's record keeps
        // the state, which the next registration reads.  Dropped, a last
        // "every link up" would leave a link down for good.
        __atomic_store_n(&adapter.record.LinkFlags,
                         static_cast<UCHAR>(LINK_FLAG_STATUS_VALID | (up ? LINK_FLAG_LINK_UP : 0)), __ATOMIC_RELAXED);
        return;
    }
    if (partner_ && partner_port_.count(port) != 0) partner_->SetLinkEnabled(port, up);
    adapter.SetLink(up);
}

void StressTest::SetPort(const PORT_CONFIG &record)
{
    testkit::SetPort(device_, record);
}

std::vector<PORT_CONFIG> StressTest::ReadAllPorts()
{
    return testkit::ReadAllPorts(device_);
}

ULONG StressTest::PortCount()
{
    return testkit::PortCount(device_);
}

// Judges all ports from one reading of the control device. A port missing from that reading counts
// as not distributing; an empty list gives true.
bool StressTest::AllDistributing(const std::vector<uint16_t> &ports)
{
    std::set<uint16_t> distributing;
    for (const PORT_CONFIG &record : ReadAllPorts()) {
        if (record.Distributing) distributing.insert(record.portnumber);
    }
    for (uint16_t port : ports) {
        if (distributing.count(port) == 0) return false;
    }
    return true;
}

// Waits 5 ms after each failed look, so 1000 polls last at least 5 seconds. Running out of polls
// is reported to the caller, not treated as a test failure.
bool StressTest::AwaitDistributing(const std::vector<uint16_t> &ports, int polls)
{
    for (int i = 0; i < polls; ++i) {
        if (AllDistributing(ports)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// ---- traffic -------------------------------------------------------------------------

SenderLedger &StressTest::AddSender(uint16_t master)
{
    std::lock_guard<std::mutex> guard(senders_mutex_);
    auto ledger = std::make_unique<SenderLedger>();
    ledger->sender = static_cast<uint16_t>(senders_.size() + 1);
    ledger->master = master;
    senders_.push_back(std::move(ledger));
    return *senders_.back();
}

void StressTest::ExpectEverythingAccepted(uint16_t master)
{
    SenderLedger &ledger = AddSender(master);
    std::mt19937 rng(master);
    for (int i = 0; i < 16; ++i) {
        size_t before = ledger.class_of.size();
        int accepted = SendBurst(ledger, rng);
        // Compares with the growth of the ledger: from 40 entries to 47, the call must have
        // returned 7. If the master is not registered, SendBurst returns -1 and adds nothing, so
        // that fails here too.
        EXPECT_EQ(accepted, static_cast<int>(ledger.class_of.size() - before)) << "through master " << master;
    }
}

// Sends one burst of 1 to max_frames frames and enters the outcome in the ledger. Both max_frames
// and classes must be at least 1. Returns the number accepted, or -1 if the master was not
// registered.
int StressTest::SendBurst(SenderLedger &ledger, std::mt19937 &rng, unsigned max_frames, unsigned classes)
{
    std::uniform_int_distribution<unsigned> count_of(1, max_frames);
    // With 16 classes this draws 0 to 23. Draws 16 to 23 fold back onto 0 to 7, giving those
    // classes two chances in 24 and classes 8 to 15 one.
    std::uniform_int_distribution<unsigned> class_of(0, classes + classes / 2 - 1);
    unsigned count = count_of(rng);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> burst_classes;
    // A frame's sequence is its index in class_of and accepted, which lets CheckDelivery look it
    // up directly.
    uint32_t first = static_cast<uint32_t>(ledger.class_of.size());
    for (unsigned i = 0; i < count; ++i) {
        unsigned c = class_of(rng);
        uint8_t mac_class = static_cast<uint8_t>(c < classes ? c : c - classes);  // lower half twice as likely
        burst_classes.push_back(mac_class);
        frames.push_back(DataFrame(mac_class, ledger.sender, first + i));
    }
    adaptersim::PacketArray packets(std::move(frames));
    USHORT accepted = 0;
    bool sent = WithPort(ledger.master, [&] {
        ULONG status = 0;
        accepted = AggrSendPackets(Port(ledger.master).get(), packets.get(), 0, &status);
    });
    // Nothing is entered for a burst that never reached the driver, so the next burst uses the
    // same sequence numbers again and the ledger has no gap.
    if (!sent) return -1;
    EXPECT_LE(accepted, count);
    for (unsigned i = 0; i < count; ++i) {
        ledger.class_of.push_back(burst_classes[i]);
        // The driver returns a count, which is read as the front of the burst: 3 accepted out of 5
        // marks the first three true and the last two false. CheckDelivery holds the driver to
        // exactly that.
        ledger.accepted.push_back(i < accepted);
    }
    ++ledger.calls;
    if (accepted == 0) ++ledger.calls_refused;
    return accepted;
}

std::function<void()> StressTest::SenderThread(uint16_t master, unsigned seed, unsigned bursts,
                                               unsigned pause_us, unsigned classes)
{
    // Runs when the thread's function is built, not when the thread starts, so sender numbers
    // follow the order in the test and not the scheduling.
    SenderLedger *ledger = &AddSender(master);
    return [this, ledger, seed, bursts, pause_us, classes] {
        std::mt19937 rng(seed);
        for (unsigned i = 0; i < bursts; ++i) {
            SendBurst(*ledger, rng, 24, classes);
            if (pause_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            // The capture keeps every refusal's message otherwise.
            if ((i & 255) == 255) ntsim::ClearDebug();
        }
    };
}

// Flips random links of a list that must not be empty, since the upper bound for the draw is its
// size minus one.
std::function<void()> StressTest::FlapperThread(std::vector<uint16_t> ports, unsigned seed, unsigned flaps,
                                                unsigned pause_us)
{
    return [this, ports, seed, flaps, pause_us] {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<size_t> pick(0, ports.size() - 1);
        for (unsigned i = 0; i < flaps; ++i) {
            SetLink(ports[pick(rng)], (rng() & 1) != 0);
            if (pause_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
        // Leaves the links up, unregistered ports included, because checks such as
        // ExpectEverythingAccepted need working links afterwards.
        for (uint16_t port : ports) SetLink(port, true);
    };
}

// ---- checks --------------------------------------------------------------------------

std::map<USHORT, std::set<USHORT>> StressTest::CheckMembership(bool check_owner)
{
    std::vector<PlacpAggr> aggregators;
    {
        KIRQL irql = ZANAcquireLock(GlobalLock, 0, 0);
        for (PlacpAggr aggr : LACPAggrp) {
            if (aggr == nullptr) break;
            aggregators.push_back(aggr);
        }
        ZANReleaseLock(GlobalLock, 0, irql);
    }
    std::map<USHORT, std::set<USHORT>> out;
    for (PlacpAggr aggr : aggregators) {
        USHORT members[MAX_AGGR_PORTS];
        USHORT count;
        USHORT identifier;
        bool records[MAX_AGGR_PORTS];
        bool owners[MAX_AGGR_PORTS];
        KIRQL irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
        // GlobalLock is taken inside AggrLock, which is why the gathering loop above had to let go
        // of it first. The releases run in reverse, so that each restores the IRQL its own acquire
        // returned.
        KIRQL global = ZANAcquireLock(GlobalLock, 0, 0);
        for (int k = 0; k < MAX_AGGR_PORTS; ++k) {
            members[k] = aggr->MemberPorts[k];
            // A number outside the table is not used as an index; it counts as having no record
            // and fails the check below.
            PlacpPort port = members[k] != 0 && members[k] < MAX_PORTS ? LACPPortp[members[k]] : nullptr;
            records[k] = port != nullptr;
            owners[k] = port != nullptr && (!check_owner || port->pAggr == aggr);
        }
        count = aggr->MemberCount;
        identifier = aggr->AggregatorIdentifier;
        ZANReleaseLock(GlobalLock, 0, global);
        ZANReleaseLock(aggr->AggrLock, 0, irql);

        std::set<USHORT> listed;
        std::ostringstream slots;
        for (int k = 0; k < MAX_AGGR_PORTS; ++k) slots << members[k] << ' ';
        for (int k = 0; k < MAX_AGGR_PORTS; ++k) {
            if (members[k] == 0) continue;
            EXPECT_TRUE(listed.insert(members[k]).second)
                << "aggregator " << identifier << " lists port " << members[k] << " twice: " << slots.str();
            EXPECT_TRUE(records[k]) << "aggregator " << identifier << " lists port " << members[k]
                                    << ", which has no port record: " << slots.str();
            EXPECT_TRUE(owners[k]) << "aggregator " << identifier << " lists port " << members[k]
                                   << ", whose record names another aggregator: " << slots.str();
        }
        // Compares with distinct ports, so a port listed twice shows up here as well if
        // MemberCount counted it twice.
        EXPECT_EQ(count, listed.size()) << "MemberCount of aggregator " << identifier << ": " << slots.str();
        out[identifier].insert(listed.begin(), listed.end());
    }
    return out;
}

// Finds the aggregation through the port's own record, so a member's number works as well as the
// master's; it must lie within the port table. The two locks are taken one after the other, so the
// aggregator must not be freed in between. Empty if the port has no record or no aggregator.
std::set<USHORT> StressTest::MembersOf(USHORT master)
{
    KIRQL irql = ZANAcquireLock(GlobalLock, 0, 0);
    PlacpPort port = LACPPortp[master];
    PlacpAggr aggr = port != nullptr ? port->pAggr : nullptr;
    ZANReleaseLock(GlobalLock, 0, irql);
    std::set<USHORT> out;
    if (aggr == nullptr) return out;
    irql = ZANAcquireLock(aggr->AggrLock, 0, 0);
    for (USHORT member : aggr->MemberPorts) {
        if (member != 0) out.insert(member);
    }
    ZANReleaseLock(aggr->AggrLock, 0, irql);
    return out;
}

// Compares the fixture's view of registered ports with the control device's count and list and
// with the driver's table and counter. These are read one after another, so no port may register
// or unregister meanwhile.
void StressTest::CheckPortTable()
{
    std::set<USHORT> registered;
    for (adaptersim::SimAdapter *adapter : added_) {
        if (Registered(adapter->PortNumber())) registered.insert(adapter->PortNumber());
    }
    EXPECT_EQ(PortCount(), registered.size());
    std::set<USHORT> shown;
    for (const PORT_CONFIG &record : ReadAllPorts()) {
        EXPECT_TRUE(shown.insert(record.portnumber).second) << "port " << record.portnumber << " shown twice";
    }
    EXPECT_EQ(shown, registered);
    KIRQL irql = ZANAcquireLock(GlobalLock, 0, 0);
    ULONG in_table = 0;
    for (PADAPTER adapter : AdapterArray) in_table += adapter != nullptr ? 1 : 0;
    ULONG count = AdapterCount;
    ZANReleaseLock(GlobalLock, 0, irql);
    EXPECT_EQ(in_table, registered.size());
    EXPECT_EQ(count, registered.size());
}

// Matches what the wires carried against what the ledgers say was accepted. The ledgers are read
// without a lock, so the sending threads must have ended.
void StressTest::CheckDelivery()
{
    std::map<uint16_t, SenderLedger *> by_sender;
    for (auto &ledger : senders_) by_sender[ledger->sender] = ledger.get();

    // (sender, sequence) -> times carried
    std::map<std::pair<uint16_t, uint32_t>, unsigned> carried;
    size_t foreign = 0, out_of_order = 0, wrong_class = 0;
    std::string first_problem;
    for (adaptersim::SimAdapter *adapter : added_) {
        // (sender, class) -> last sequence seen on this wire
        std::map<std::pair<uint16_t, uint8_t>, int64_t> last;
        for (const adaptersim::WireFrame &frame : adapter->wire.Frames()) {
            if (frame.via != adaptersim::CallKind::SendPackets) continue;
            DecodedData data;
            auto it = by_sender.end();
            if (DecodeDataFrame(frame.bytes, data)) it = by_sender.find(data.sender);
            if (it == by_sender.end() || data.sequence >= it->second->class_of.size()) {
                ++foreign;
                continue;
            }
            if (it->second->class_of[data.sequence] != data.mac_class) ++wrong_class;
            // Counted over all wires together, so a frame sent once on each of two ports counts as
            // carried twice.
            ++carried[{data.sender, data.sequence}];
            auto key = std::make_pair(data.sender, data.mac_class);
            auto seen = last.find(key);
            // Order is kept per wire, sender and class; frames of different classes may overtake
            // each other. If one class shows 5, 9, 7 on a wire, the 7 is counted. A repeated
            // number counts too, because of the equality.
            if (seen != last.end() && seen->second >= int64_t{data.sequence}) {
                if (out_of_order++ == 0) {
                    first_problem = "port " + std::to_string(adapter->PortNumber()) + ": sender " +
                                    std::to_string(data.sender) + " class " + std::to_string(data.mac_class) +
                                    " frame " + std::to_string(data.sequence) + " after " +
                                    std::to_string(seen->second);
                }
            }
            last[key] = data.sequence;
        }
    }
    EXPECT_EQ(foreign, 0u) << "frames on the wires that no sender handed over";
    EXPECT_EQ(wrong_class, 0u);
    EXPECT_EQ(out_of_order, 0u) << first_problem;

    size_t lost = 0, duplicated = 0, refused_but_sent = 0;
    uint64_t accepted_total = 0, handed_total = 0;
    std::string first_loss;
    for (auto &ledger : senders_) {
        for (uint32_t seq = 0; seq < ledger->class_of.size(); ++seq) {
            auto it = carried.find({ledger->sender, seq});
            unsigned times = it == carried.end() ? 0 : it->second;
            ++handed_total;
            if (ledger->accepted[seq]) {
                ++accepted_total;
                // The second half is evaluated for missing frames alone, so lost counts those, and
                // the first one is kept for the message.
                if (times == 0 && lost++ == 0)
                    first_loss = "sender " + std::to_string(ledger->sender) + " frame " + std::to_string(seq);
                if (times > 1) ++duplicated;
            } else if (times != 0) {
                ++refused_but_sent;
            }
        }
    }
    EXPECT_EQ(lost, 0u) << "accepted frames no wire carried, first " << first_loss;
    EXPECT_EQ(duplicated, 0u) << "accepted frames carried more than once";
    EXPECT_EQ(refused_but_sent, 0u) << "frames reported as not accepted that a wire carried";
    RecordProperty("frames_handed", std::to_string(handed_total));
    RecordProperty("frames_accepted", std::to_string(accepted_total));
    std::printf("[ stress   ] %llu frames handed over, %llu accepted and carried\n",
                static_cast<unsigned long long>(handed_total), static_cast<unsigned long long>(accepted_total));
}

// Takes everything down in a fixed order and checks that the driver left nothing behind. Called by
// the test at its end, or else by TearDown.
void StressTest::FinishAndUnload()
{
    // The switch first: nothing it sends may reach a port being unregistered.
    partner_.reset();
    partner_port_.clear();
    // Reverse order of adding: ports added as 1, 2, 3 go as 3, 2, 1, so a master added first
    // leaves after its members.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) Unregister((*it)->PortNumber());
    ntsim::WaitIdle();
    for (adaptersim::SimAdapter *adapter : added_) adapter->CompletePendingFrames();
    if (device_ > 0) ntsim::CloseDevice(device_);
    device_ = -1;
    std::string report = ntsim::UnloadDriverWithReport();
    // Set before the checks, so that TearDown does not unload a second time.
    unloaded_ = true;
    EXPECT_EQ(report, "") << "the unload found resources left behind";

    // Counted after the unload, so frames the driver gives back as late as that are not held
    // against it.
    size_t kept = 0;
    {
        std::lock_guard<std::mutex> guard(net_.Lock());
        for (adaptersim::SimAdapter *adapter : added_) {
            for (const auto &frame : adapter->received) kept += frame->InUse() ? 1 : 0;
        }
    }
    EXPECT_EQ(kept, 0u) << "received frames the driver never gave back";
}

}  // namespace stress
