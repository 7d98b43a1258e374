// SPDX-License-Identifier: Apache-2.0
// stress_fixture.h - the whole driver on the stand-in's real clock, hit by
// many host threads at once.
//
// The driver is loaded as the service start does, with a system root of its
// own (tarnconfig.dat as the applet writes it) and four processors; adapters
// of the in-memory stand-in register with it, optionally wired to the
// simulated 802.3ad partner.  Scenarios run threads for a fixed number of
// iterations (never for a span of time) and then check what must hold
// whatever the interleaving was: every frame handed to AggrSendPackets left
// exactly once or was refused, frames of one class kept their order, the
// aggregators' member lists are consistent, and the unload finds nothing
// left behind.  A verifier stop aborts the process and so fails the case.
//
// The adapter driver never calls an export for an adapter while that
// adapter registers or unregisters (it has stopped its own receive path
// and its binding by then); the per-port gates below play that rule.  The
// control device and every other adapter may act at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "all_at_once.h"
#include "lacp.h"
#include "port_records.h"
#include "portconfig.h"
#include "sim_adapter.h"
#include "sim_partner.h"
#include "ntstandin_host.h"
#include "system_root.h"

#include <gtest/gtest.h>

namespace stress {

// Records as the applet and the file carry them.
using testkit::StaticMaster;
using testkit::StaticMember;
using testkit::Unconfigured;
// Mode 3 with the port as its own master, short timeout, active.
PORT_CONFIG LacpAggregatable(USHORT port, USHORT key = 0x0033);
// Mode 3 in the LACP aggregation named `aggregation` (joined, or stayed in).
PORT_CONFIG LacpInAggregation(USHORT port, USHORT aggregation, USHORT key = 0x0033);

// What one sender handed over: each frame carries its sender and sequence
// number, so the wires can be checked against it.
struct SenderLedger {
    uint16_t sender = 0;
    uint16_t master = 0;
    std::vector<uint8_t> class_of;     // by sequence number (from 0)
    std::vector<bool> accepted;        // by sequence number
    uint64_t calls = 0;
    uint64_t calls_refused = 0;        // calls that accepted nothing
};

// A data frame as a sender builds it: destination 02-00-00-00-00-class,
// sender in bytes 14..15, sequence in 16..19.
std::vector<uint8_t> DataFrame(uint8_t mac_class, uint16_t sender, uint32_t sequence);

// A malformed slow-protocol frame, an LACPDU and marker PDUs as a partner
// (or a confused one) might send them.
std::vector<uint8_t> RuntSlowFrame();

using testkit::AllAtOnce;

class StressTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Kernel time runs this many times faster than the host's, so that the
    // protocol's waits (60 s before a port attaches) pass in seconds.  Set
    // in a constructor.
    unsigned time_scale_ = 20;

    // ---- adapters and registration ------------------------------------------
    adaptersim::SimAdapter &AddPort(uint16_t port);
    adaptersim::SimAdapter &Port(uint16_t port);
    // The partner at the far end of the given ports' wires (partner port =
    // position + 1); call after AddPort, before the ports register.
    void StartPartner(const std::vector<uint16_t> &ports, adaptersim::PartnerConfig config = {});
    void WriteConfig(const std::vector<PORT_CONFIG> &records) const { root_.WriteConfig(records); }
    // Registration and unregistration hold the port's gate exclusively; a
    // port wired to the partner is taken off the wire around them.
    NTSTATUS Register(uint16_t port);
    void Unregister(uint16_t port);
    bool Registered(uint16_t port) const { return registered_[port].load(); }
    // Runs `action` as the adapter driver would act for the port: only while
    // it is registered, never during its (un)registration.  False when not
    // registered.
    bool WithPort(uint16_t port, const std::function<void()> &action);
    // Both ends of the port's cable (the partner's end when it is wired); on
    // a port that is not registered only its adapter's record, told to no one.
    void SetLink(uint16_t port, bool up);

    // ---- the control device -----------------------------------------------------
    void SetPort(const PORT_CONFIG &record);
    std::vector<PORT_CONFIG> ReadAllPorts();
    ULONG PortCount();

    // The control device's view: every port in `ports` distributing.
    bool AllDistributing(const std::vector<uint16_t> &ports);
    // Polls (a bounded number of times, 5 ms apart) until they are; the
    // answer is for reporting: on a slow machine the protocol may not get
    // there, and no scenario's verdict depends on it.
    bool AwaitDistributing(const std::vector<uint16_t> &ports, int polls);

    // ---- traffic ------------------------------------------------------------------
    // A new sender through master port `master`.
    SenderLedger &AddSender(uint16_t master);
    // One AggrSendPackets call of 1..max_frames frames, classes drawn from
    // [0, classes) with the lower half twice as likely; only while the master
    // is registered.  Returns the number accepted, or -1 when not sent.
    int SendBurst(SenderLedger &ledger, std::mt19937 &rng, unsigned max_frames = 24,
                  unsigned classes = 32);
    // With every link of a static aggregation up (and its ports
    // registered), 16 bursts through `master` are taken whole.
    void ExpectEverythingAccepted(uint16_t master);

    // Thread bodies: `bursts` SendBurst calls through `master`; `flaps` link
    // changes on ports drawn from `ports`, every link up at the end.  A pause
    // after each step spreads the work over the protocol's time.
    std::function<void()> SenderThread(uint16_t master, unsigned seed, unsigned bursts,
                                       unsigned pause_us = 0, unsigned classes = 32);
    std::function<void()> FlapperThread(std::vector<uint16_t> ports, unsigned seed, unsigned flaps,
                                        unsigned pause_us = 0);

    // ---- checks --------------------------------------------------------------------
    // The aggregators as they stand: no member listed twice, MemberCount the
    // number of listed ports, every listed port with a port record (with
    // check_owner, one whose pAggr is that aggregator).  Only while no thread
    // can free an aggregator record.  Returns the members by aggregator
    // identifier.
    std::map<USHORT, std::set<USHORT>> CheckMembership(bool check_owner);
    // The registered ports as the control device shows them.
    void CheckPortTable();
    // Every frame each sender handed over that was accepted left exactly
    // once, on some wire; none that was refused left; on every wire the
    // frames of one sender and class came out in the order handed over.
    void CheckDelivery();
    // The partner goes, every registered port unregisters, the handle is
    // closed and the driver unloaded: the unload's report must be empty and
    // every received frame must have been given back.
    void FinishAndUnload();

    // Members of the aggregator of master port `master` (under the locks).
    std::set<USHORT> MembersOf(USHORT master);

    testkit::TempSystemRoot root_{"stress"};
    adaptersim::SimNetwork net_;
    std::unique_ptr<adaptersim::SimPartner> partner_;  // goes before net_'s adapters
    std::map<uint16_t, uint16_t> partner_port_;        // our port -> partner port
    std::vector<adaptersim::SimAdapter *> added_;
    long long device_ = -1;
    bool unloaded_ = false;

private:
    std::array<std::shared_mutex, MAX_PORTS> gates_;
    std::array<std::atomic<bool>, MAX_PORTS> registered_{};
    std::mutex senders_mutex_;
    std::vector<std::unique_ptr<SenderLedger>> senders_;
};

}  // namespace stress
