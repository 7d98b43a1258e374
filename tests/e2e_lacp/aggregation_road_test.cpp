// SPDX-License-Identifier: Apache-2.0
// A static aggregation of ports 3, 4, 5 converted to LACP with aggregation
// (1 -> 3) against a partner switch: the 60 s wait, the agreement on every
// link, traffic over all three wires, and how the group meets a link going
// down, a partner changing its key, passive ends and a partner that never
// comes into sync.
#include <numeric>

#include "lacp_road_fixture.h"

namespace e2elacp {
namespace {

using adaptersim::PartnerLinkView;
using adaptersim::PartnerMuxState;

// Returns 0, 1, ... count - 1, one traffic class per packet. The elements are bytes, so values
// stay distinct only up to a count of 256; the callers use 64.
std::vector<uint8_t> Classes(unsigned count)
{
    std::vector<uint8_t> classes(count);
    std::iota(classes.begin(), classes.end(), uint8_t{0});
    return classes;
}

class AggregationRoad : public LacpRoadTest {};

TEST_F(AggregationRoad, ConvertedGroupDistributesAfterTheWaitAndSpreadsClassesOverEveryWire)
{
    StartStaticAggregation();
    // Only the master's record is written, yet ports 4 and 5 must change mode with it, which the
    // loop below checks.
    SetPort(LacpRecord(kMaster, true));
    for (uint16_t port : kPorts) EXPECT_EQ(Port(port).record.LacpMode, LACP_MODE_LACP_AGGREGATE) << port;

    // The first attachment of a port waits 60 s.
    RunSeconds(59);
    for (uint16_t port : kPorts) {
        EXPECT_EQ(MuxState(port), MUX_WAITING) << port;
        EXPECT_EQ(RxState(port), RX_CURRENT) << port;
    }
    // 59 + 2 = 61 s since the conversion, so the two checks pin the wait from both sides: still
    // WAITING at 59 s, done at 61 s.
    RunSeconds(2);
    for (uint16_t port : kPorts) {
        PlacpPort record = PortRecord(port);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->MuxState, MUX_DISTRIBUTING) << port;
        EXPECT_EQ(record->Selected, static_cast<ULONG>(SELECTED)) << port;
        const UCHAR in_use = STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING | STATE_AGGREGATION;
        // Comparing with the whole mask demands all four bits; a plain non-zero test would pass
        // with just one of them set.
        EXPECT_EQ(record->ActorOperState & in_use, in_use) << port;
        EXPECT_EQ(record->PartnerOperKey, partner_config_.key) << port;

        PartnerLinkView link = partner_->Link(port);
        EXPECT_TRUE(link.UsInSync()) << port;
        EXPECT_TRUE(link.UsCollecting()) << port;
        EXPECT_EQ(link.mux, PartnerMuxState::CollectingDistributing) << port;
        EXPECT_EQ(link.partner.key, kKey) << port;
        EXPECT_EQ(link.partner.port, port) << port;
    }
    // The snapshots above test only collecting, because the partner hears of distributing with a
    // later periodic LACPDU. This call may therefore move the clock on by up to 31 s.
    EXPECT_TRUE(PartnerSeesDistributing(kPorts));
    // The partner sees one group: one aggregator for the three links.
    EXPECT_EQ(partner_->Link(3).aggregator, partner_->Link(4).aggregator);
    EXPECT_EQ(partner_->Link(3).aggregator, partner_->Link(5).aggregator);
    // The system identity: the first registered adapter's address.
    EXPECT_EQ(partner_->Link(4).partner.system, adaptersim::AddressForPort(3));
    EXPECT_EQ(partner_->Link(4).partner.system_priority, 0x8000);

    ASSERT_EQ(SendClasses(kMaster, Classes(64)), 64);
    std::vector<size_t> per_wire = DataFramesPerWire(kPorts);
    // The sum shows that no packet was lost or sent twice on our side; the received total below
    // shows the same at the far end.
    EXPECT_EQ(per_wire[0] + per_wire[1] + per_wire[2], 64u);
    size_t received = 0;
    for (uint16_t port : kPorts) {
        PartnerLinkView link = partner_->Link(port);
        EXPECT_GT(link.data_frames_received, 0u) << "no class went to port " << port;
        EXPECT_EQ(link.data_frames_not_collecting, 0u) << port;
        received += link.data_frames_received;
    }
    EXPECT_EQ(received, 64u);
    // Every class stays on the port it was given.
    ASSERT_EQ(SendClasses(kMaster, Classes(64)), 64);
    for (uint16_t port : kPorts) {
        PartnerLinkView link = partner_->Link(port);
        // After two identical rounds a class counts 2 on its own port and 0 on the others. Had
        // class 5 moved from port 4 to port 3 between the rounds, both links would show 1.
        for (unsigned c = 0; c < 64; ++c) EXPECT_NE(link.data_by_class[c], 1u) << "class " << c;
    }
}

TEST_F(AggregationRoad, AMemberLinkDownAndUpMovesItsClassesAndComesBackWithoutASecondWait)
{
    StartLacpAggregation();
    ASSERT_EQ(SendClasses(kMaster, Classes(64)), 64);
    ASSERT_GT(partner_->Link(4).data_frames_received, 0u);
    // The debug text accumulates from the start of the test, so the counts are taken before the
    // change and compared as differences at the end.
    const size_t downs = CountInDebugText("LacpAdapterStatusCheck : Link is down, Port 0x4\n");
    const size_t ups = CountInDebugText("LacpAdapterStatusCheck : Link is up, Port 0x4\n");

    SetLink(4, false);
    ntsim::RunUntilIdle();
    EXPECT_EQ(PortRecord(4)->PortEnabled, 0);
    EXPECT_NE(MuxState(4), MUX_DISTRIBUTING);
    EXPECT_EQ(RxState(4), RX_PORT_DISABLED);
    PlacpAggr aggr = PortRecord(3)->pAggr;
    // An entry equals the port number only while the class is assigned to that port. A class held
    // for a marker reads MAC_CLASS_HELD + 4, so it passes here although it is not free yet.
    for (unsigned c = 0; c < MAC_CLASSES; ++c) EXPECT_NE(aggr->MacClassMap[c], 4) << "class " << c;

    RunSeconds(2);  // a marker the link could not carry times out
    uint64_t before = partner_->Link(4).data_frames_received;
    // Accepting all 64 needs the classes port 4 carried to be released by now and given to port 3
    // or 5.
    ASSERT_EQ(SendClasses(kMaster, Classes(64)), 64);
    EXPECT_EQ(partner_->Link(4).data_frames_received, before);
    // Two rounds make 128 frames, and port 4 carried its share in the first round only. With 21
    // frames on port 4, the other two wires must hold 107.
    EXPECT_EQ(partner_->Link(3).data_frames_received + partner_->Link(5).data_frames_received,
              128u - before);
    EXPECT_TRUE(AllDistributing({3, 5}));

    SetLink(4, true);
    // Until both ends agree again the port carries nothing: new classes go
    // to the ports the partner collects on.
    std::vector<uint8_t> fresh(64);
    // Classes 64 to 127 have no port yet, so each needs a fresh choice. Classes 0 to 63 already
    // sit on ports 3 and 5 and would not show whether port 4 is avoided.
    std::iota(fresh.begin(), fresh.end(), uint8_t{64});
    ASSERT_EQ(SendClasses(kMaster, fresh), 64);
    EXPECT_EQ(partner_->Link(4).data_frames_not_collecting, 0u);
    EXPECT_EQ(partner_->Link(4).data_frames_received, before);
    // The limit is far below the 60 s of a first attachment, so returning in time proves that the
    // wait was not repeated. RunUntil gives 0 on a timeout.
    uint64_t back = RunUntil([&] { return AllDistributing(kPorts); }, 10 * kSecond);
    EXPECT_NE(back, 0u) << "port 4 did not return to DISTRIBUTING within 10 s";
    EXPECT_TRUE(PartnerSeesDistributing({4}));
    EXPECT_EQ(CountInDebugText("LacpAdapterStatusCheck : Link is down, Port 0x4\n"), downs + 1);
    EXPECT_EQ(CountInDebugText("LacpAdapterStatusCheck : Link is up, Port 0x4\n"), ups + 1);
}

TEST_F(AggregationRoad, APartnerChangingItsKeyIsFollowedWithoutASecondWait)
{
    StartLacpAggregation();
    partner_->SetKey(0x0099);
    uint64_t back = RunUntil(
        [&] {
            // Distributing alone is not enough: it can still hold from before the change, and the
            // run would end at once. The key test makes sure each port has heard the new key.
            if (!AllDistributing(kPorts)) return false;
            for (uint16_t port : kPorts) {
                if (PortRecord(port)->PartnerOperKey != 0x0099) return false;
            }
            return true;
        },
        10 * kSecond);
    EXPECT_NE(back, 0u) << "the group did not agree again within 10 s";
    EXPECT_TRUE(PartnerSeesDistributing(kPorts));
    EXPECT_EQ(PortRecord(3)->pAggr->PartnerKey, 0x0099);
    for (uint16_t port : kPorts) EXPECT_EQ(partner_->Link(port).actor.key, 0x0099) << port;
    EXPECT_EQ(partner_->Link(3).aggregator, partner_->Link(5).aggregator);
}

// One pairing of the two ends' activity. we_active goes into the record sent to the driver,
// partner_active into the partner's configuration.
struct ActivityCase {
    const char *name;
    bool we_active;
    bool partner_active;
};

class ActivityRoad : public LacpRoadTest, public ::testing::WithParamInterface<ActivityCase> {
protected:
    // This has to happen in the constructor, because SetUp builds the partner from partner_config_
    // before the test body runs.
    ActivityRoad() { partner_config_.active = GetParam().partner_active; }
};

TEST_P(ActivityRoad, AggregatesWhenEitherEndIsActive)
{
    const ActivityCase &c = GetParam();
    LacpOptions options;
    options.active = c.we_active;
    StartStaticAggregation();
    SetPort(LacpRecord(kMaster, true, options));
    // 70 s is the 60 s wait plus 10 s for the two ends to agree.
    RunSeconds(70);

    // One active end is enough: its LACPDUs make the passive end answer, so the partner must have
    // sent some even in the case where it is passive.
    if (c.we_active || c.partner_active) {
        EXPECT_TRUE(AllDistributing(kPorts));
        EXPECT_TRUE(PartnerSeesDistributing(kPorts));
        for (uint16_t port : kPorts) EXPECT_GT(partner_->Link(port).lacpdus_sent, 0u) << port;
        if (!c.we_active) {
            // A passive port turns active when it hears an active partner.
            for (uint16_t port : kPorts) EXPECT_TRUE(PortRecord(port)->ActorOperState & STATE_ACTIVITY) << port;
        }
    } else {
        for (uint16_t port : kPorts) {
            PartnerLinkView link = partner_->Link(port);
            EXPECT_EQ(link.lacpdus_sent, 0u) << port;
            EXPECT_NE(link.mux, PartnerMuxState::CollectingDistributing) << port;
            EXPECT_NE(MuxState(port), MUX_DISTRIBUTING) << port;
            EXPECT_NE(RxState(port), RX_CURRENT) << port;
            // The periodic machine is idle at 0; it shows 1 or 2 when it runs at the short or the
            // long rate.
            EXPECT_EQ(PortRecord(port)->PeriodicState, 0) << port;
            EXPECT_FALSE(PortRecord(port)->ActorOperState & STATE_ACTIVITY) << port;
        }
        // Past the mux machine's own transitions nobody sends anything.
        for (uint16_t port : kPorts) Port(port).wire.TakeNew();
        // 300 s spans ten slow periods of 30 s, so even a port sending at the slow rate would be
        // caught.
        RunSeconds(300);
        for (uint16_t port : kPorts) {
            EXPECT_TRUE(Port(port).wire.TakeNew().empty()) << port;
            EXPECT_EQ(partner_->Link(port).lacpdus_sent, 0u) << port;
        }
    }
}

// The last argument names each test after its case. gtest accepts only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Ends, ActivityRoad,
                         ::testing::Values(ActivityCase{"BothPassive", false, false},
                                           ActivityCase{"OnlyWeActive", true, false},
                                           ActivityCase{"OnlyPartnerActive", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

class NeverInSyncRoad : public LacpRoadTest {
protected:
    NeverInSyncRoad() { partner_config_.never_sync = true; }
};

// Our actor comes into sync when it attaches, whatever the partner says, so
// a partner that never does is partner churn: the ports attach and stay
// there, and no actor churn is reported.
TEST_F(NeverInSyncRoad, NoPortCollectsAndThePartnerNotTheActorChurns)
{
    StartStaticAggregation();
    SetPort(LacpRecord(kMaster, true));
    RunSeconds(59);
    // Churn is declared only after 60 s without sync, so at 59 s the flag must still be clear. The
    // next run ends at 179 s, well past that point.
    for (uint16_t port : kPorts) EXPECT_EQ(PortRecord(port)->PartnerChurn, 0) << port;
    RunSeconds(120);
    for (uint16_t port : kPorts) {
        PlacpPort record = PortRecord(port);
        EXPECT_EQ(record->MuxState, MUX_ATTACHED) << port;
        EXPECT_TRUE(record->ActorOperState & STATE_SYNCHRONIZATION) << port;
        EXPECT_FALSE(record->PartnerOperState & STATE_SYNCHRONIZATION) << port;
        EXPECT_EQ(record->PartnerChurn, 1) << port;
        EXPECT_EQ(record->ActorChurn, 0) << port;
        // The same disagreement seen from the far end: the partner reads us as in sync, while its
        // own sync bit stays clear and it does not collect.
        adaptersim::PartnerLinkView link = partner_->Link(port);
        EXPECT_FALSE(link.actor.state & adaptersim::lacp_state::kSynchronization) << port;
        EXPECT_TRUE(link.UsInSync()) << port;
        EXPECT_FALSE(link.collecting) << port;
    }
    EXPECT_EQ(CountInDebugText("ActorChurntimer : Inform the administrator, that ACTOR CHURN is TRUE"), 0u);
    // With no port distributing there is nowhere to put a class, so not one of the three packets
    // is accepted.
    EXPECT_EQ(SendClasses(kMaster, {1, 2, 3}), 0);
}

}  // namespace
}  // namespace e2elacp
