// SPDX-License-Identifier: Apache-2.0
// The receive machine: every state/event pair of its handler table, the
// record and update functions on crafted LACPDUs, and current_while.
#include <cstring>
#include <functional>

#include "lacp_fixture.h"

namespace lacptest {
namespace {

using ReceiveMachineTest = LacpTest;

// Lines() searches the debug output for this text, so it has to match the engine's message letter
// for letter. The tests count the hits: one for a rejected event, none for an accepted one.
const char kInvalid[] = "InvalidEvent : unhandled event occured.";

// ---- the table, state by state and event by event ------------------------

constexpr int kInv = -1;  // invalid: the state stays
// Rows are the receive states and columns the event numbers, so kTo[RX_EXPIRED][7] = RX_DEFAULTED
// is current_while running out in EXPIRED, and the same column takes CURRENT back to EXPIRED. The
// entries hold for a port whose PortEnabled and LacpEnabled agree with the event. Event 0 leads to
// EXPIRED from every state only while both flags are 1, which is why InState sets them back.
constexpr int kTo[RX_STATES][RX_EVENTS] = {
    /* INITIALIZE */ {RX_EXPIRED, kInv, kInv, kInv, RX_EXPIRED, kInv, kInv, kInv},
    /* PORT_DISABLED */ {RX_EXPIRED, RX_EXPIRED, kInv, RX_EXPIRED, RX_LACP_DISABLED, RX_EXPIRED, RX_EXPIRED, kInv},
    /* EXPIRED */ {RX_EXPIRED, kInv, RX_PORT_DISABLED, kInv, RX_LACP_DISABLED, kInv, RX_CURRENT, RX_DEFAULTED},
    /* LACP_DISABLED */ {RX_EXPIRED, kInv, RX_PORT_DISABLED, kInv, kInv, kInv, kInv, kInv},
    /* DEFAULTED */ {RX_EXPIRED, kInv, RX_PORT_DISABLED, kInv, kInv, RX_EXPIRED, RX_CURRENT, kInv},
    /* CURRENT */ {RX_EXPIRED, kInv, RX_PORT_DISABLED, kInv, kInv, kInv, RX_CURRENT, RX_EXPIRED},
};
// Pairs handled by RcvStateMachineInit.
constexpr bool kInit[RX_STATES][RX_EVENTS] = {
    {true, false, false, false, true, false, false, false},
    {true, false, false, false, false, true, false, false},
    {true}, {true}, {true, false, false, false, false, true, false, false}, {true},
};

struct TableCase {
    int state;
    int event;
};

// Runs one state/event pair per instance. InState prepares the state, the test sends a single
// event, and kTo and kInit supply the expected outcome, so a change to the engine's table needs a
// change in those two arrays and not in the test body.
class ReceiveTableTest : public LacpTest, public ::testing::WithParamInterface<TableCase> {
protected:
    // Port 3 brought into `state` through the machine itself (INITIALIZE,
    // which a record leaves at its first event, is set directly).
    PlacpPort InState(int state)
    {
        PlacpPort port = LacpPort(3);
        switch (state) {
        case RX_INITIALIZE:
            Locked(port, [&] { port->RxState = RX_INITIALIZE; });
            break;
        // With PortEnabled 0 the initialization passes on to PORT_DISABLED instead of EXPIRED. The
        // flag goes back to 1 without a dispatch, so the state stays while the event under test
        // finds the link up; otherwise event 0 would end in PORT_DISABLED again and not in EXPIRED
        // as the table says.
        case RX_PORT_DISABLED:
            Locked(port, [&] { port->PortEnabled = 0; });
            Dispatch(port, EVENT_INITIALIZE);
            Locked(port, [&] { port->PortEnabled = 1; });
            break;
        // Same method as for PORT_DISABLED, with LacpEnabled as the flag that steers the
        // initialization and is then restored behind the machine's back.
        case RX_LACP_DISABLED:
            Locked(port, [&] { port->LacpEnabled = 0; });
            Dispatch(port, EVENT_INITIALIZE);
            Locked(port, [&] { port->LacpEnabled = 1; });
            break;
        // A started port is in EXPIRED with a current_while of 3 s; 3100 ms takes it just past the
        // expiry.
        case RX_DEFAULTED:
            ntsim::AdvanceMs(3100);
            break;
        case RX_CURRENT:
            Receive(3, Reply(port, kActive | kAggregatable));
            break;
        // Only RX_EXPIRED gets here, and LacpPort already leaves the port in that state. The check
        // below would catch a state that has no case of its own.
        default:
            break;
        }
        EXPECT_EQ(port->RxState, state);
        return port;
    }
};

// Sends one event to a port in the given state and checks the next state, the invalid-event
// message, whether the initialization ran, and the return of the receive descriptor.
TEST_P(ReceiveTableTest, EventLeadsWhereTheTableSays)
{
    const TableCase &c = GetParam();
    PlacpPort port = InState(c.state);
    Bytes frame = Reply(port, kActive | kAggregatable);
    // The descriptor is built from `frame`, so the frame stays in scope until the event has been
    // handled.
    RX_DESCRIPTOR descriptor = DescriptorOf(frame);
    // The link handler changes PortEnabled before it posts 1 or 2.
    if (c.event == EVENT_PORT_ENABLED) Locked(port, [&] { port->PortEnabled = 1; });
    if (c.event == EVENT_PORT_DISABLED) Locked(port, [&] { port->PortEnabled = 0; });
    // PortMoved serves as a probe. The initialization clears it and the other handlers leave it
    // alone, so its value afterwards tells whether RcvStateMachineInit ran, even where both ways
    // end in the same state.
    Locked(port, [&] { port->PortMoved = 1; });
    ntsim::ClearDebug();

    // The machine is called directly because the event may need a descriptor. It gets one for a
    // received LACPDU only; the other events pass null.
    LacpStateMachine(port, static_cast<CHAR>(c.event), c.event == EVENT_PDU_RECEIVED ? &descriptor : nullptr);

    // An invalid pair must leave the state alone and print exactly one message. For example, event
    // 1 in EXPIRED is kInv: one line, and RxState is still RX_EXPIRED.
    int to = kTo[c.state][c.event];
    EXPECT_EQ(Lines(kInvalid).size(), to == kInv ? 1u : 0u) << ntsim::DebugText();
    EXPECT_EQ(port->RxState, to == kInv ? c.state : to);
    // The initialization loads the partner's administrative values, so the operational key must
    // equal the administrative one and the actor must report DEFAULTED.
    if (kInit[c.state][c.event]) {
        EXPECT_TRUE(port->ActorOperState & STATE_DEFAULTED);
        EXPECT_EQ(port->PartnerOperKey, port->PartnerAdminKey);
        EXPECT_EQ(port->PortMoved, 0);
    } else {
        EXPECT_EQ(port->PortMoved, 1);
    }
    // CURRENT is reached through a received LACPDU alone, so the key of the simulated switch must
    // have been recorded on the way.
    if (to == RX_CURRENT) {
        EXPECT_EQ(port->PartnerOperKey, kSwitchKey);
    }
    // The descriptor must be released whatever the table says, also for the invalid pairs in
    // INITIALIZE and LACP_DISABLED; a buffer kept there would be lost to the receive path.
    if (c.event == EVENT_PDU_RECEIVED) {
        EXPECT_EQ(descriptor.InUse, 0);
    }
    // Work the event has queued runs first, with PortEnabled as the event left it. Then the flag
    // is restored, since the PORT_DISABLED cases cleared it without taking the adapter's link
    // down.
    ntsim::RunUntilIdle();
    Locked(port, [&] { port->PortEnabled = 1; });
    ExpectCleanAfterUnregisteringAll();
}

// Lists the full cross product, state in the outer loop. Six states and eight events give 48
// instances, invalid pairs included.
std::vector<TableCase> AllPairs()
{
    std::vector<TableCase> out;
    for (int s = 0; s < RX_STATES; s++) {
        for (int e = 0; e < RX_EVENTS; e++) out.push_back({s, e});
    }
    return out;
}

// Builds names such as "ExpiredEvent6". The array is indexed by the state's value, so its order
// must follow the rows of kTo, and a new state needs an entry here too. googletest requires the
// names to be unique and free of spaces and punctuation.
std::string PairName(const ::testing::TestParamInfo<TableCase> &info)
{
    static const char *const names[] = {"Initialize", "PortDisabled", "Expired", "LacpDisabled", "Defaulted",
                                        "Current"};
    return std::string(names[info.param.state]) + "Event" + std::to_string(info.param.event);
}

INSTANTIATE_TEST_SUITE_P(AllPairs, ReceiveTableTest, ::testing::ValuesIn(AllPairs()), PairName);

// ---- handlers ---------------------------------------------------------------

TEST_F(ReceiveMachineTest, StartWithLinkUpEndsInExpiredWithAShortCurrentWhile)
{
    PlacpPort port = LacpPort(3);
    EXPECT_EQ(port->RxState, RX_EXPIRED);
    EXPECT_EQ(port->ActorOperState & (STATE_EXPIRED | STATE_DEFAULTED), STATE_EXPIRED | STATE_DEFAULTED);
    EXPECT_EQ(port->PartnerOperState & (STATE_SYNCHRONIZATION | STATE_TIMEOUT), STATE_TIMEOUT);
    EXPECT_EQ(port->Selected, SELECTED) << "the selection ran after the receive machine";
    ASSERT_NE(port->hCurrentWhileTimer, nullptr);
    // The two steps enclose the 3 s expiry: still EXPIRED at 2900 ms, DEFAULTED at 3100 ms.
    ntsim::AdvanceMs(2900);
    EXPECT_EQ(port->RxState, RX_EXPIRED);
    ntsim::AdvanceMs(200);
    EXPECT_EQ(port->RxState, RX_DEFAULTED);
    EXPECT_EQ(port->ActorOperState & STATE_EXPIRED, 0);
    ExpectCleanAfterUnregisteringAll();
}

TEST_F(ReceiveMachineTest, StartWithLinkDownWaitsInPortDisabledUntilTheLinkComesUp)
{
    Registered(3, false);
    ASSERT_EQ(Apply(LacpRecord(3, LACP_MODE_LACP_AGGREGATE)), 0);
    PlacpPort port = Port(3);
    // LACP started with the port taken as up; the link check then found it
    // down: the current_while of that start runs out and is dropped.
    EXPECT_EQ(port->RxState, RX_PORT_DISABLED);
    // Four seconds is beyond the 3 s timer of the start. Its expiry must neither move the port to
    // DEFAULTED nor leave a timer handle behind.
    ntsim::AdvanceSeconds(4);
    EXPECT_EQ(port->RxState, RX_PORT_DISABLED);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    // The link change is handled asynchronously, so the queue has to run dry before the state is
    // read. EXPIRED is entered afresh and arms a new current_while.
    Adapter(3).SetLink(true);
    ntsim::RunUntilIdle();
    EXPECT_EQ(port->RxState, RX_EXPIRED);
    EXPECT_NE(port->hCurrentWhileTimer, nullptr);
    ExpectCleanAfterUnregisteringAll();
}

// `change` edits an LACPDU that is in sync to begin with. In such a frame `actor` is the sender,
// that is the port's partner, and `partner` is what the sender believes about the port under test.
struct SyncCase {
    const char *name;
    std::function<void(Lacpdu &)> change;
    bool in_sync;
};

class RecordPduTest : public LacpTest, public ::testing::WithParamInterface<SyncCase> {};

// Calls LacpRecordPDU alone, under the port's lock, so that no selection or mux step can alter the
// recorded fields before they are compared.
TEST_P(RecordPduTest, RecordsThePartnerAndDecidesItsSynchronization)
{
    PlacpPort port = LacpPort(3);
    Lacpdu pdu = ParseLacpdu(Reply(port, kInSync));
    GetParam().change(pdu);
    Bytes frame = BuildLacpdu(pdu);
    RX_DESCRIPTOR d = DescriptorOf(frame);
    Locked(port, [&] { LacpRecordPDU(port, &d); });

    // The synchronization bit is the one state bit that is decided and not copied: it needs the
    // sender's own bit and a matching view of the actor. The remaining bits must arrive unchanged,
    // hence the mask in the next check.
    EXPECT_EQ(!!(port->PartnerOperState & STATE_SYNCHRONIZATION), GetParam().in_sync);
    EXPECT_EQ(port->PartnerOperState & ~STATE_SYNCHRONIZATION, pdu.actor.state & ~STATE_SYNCHRONIZATION);
    EXPECT_EQ(port->PartnerOperPortNumber, pdu.actor.port);
    EXPECT_EQ(port->PartnerOperPortPriority, pdu.actor.port_priority);
    EXPECT_EQ(std::memcmp(port->PartnerOperSystem, pdu.actor.system.data(), 6), 0);
    EXPECT_EQ(port->PartnerOperSystemPriority, pdu.actor.system_priority);
    EXPECT_EQ(port->PartnerOperKey, pdu.actor.key);
    EXPECT_EQ(port->ActorOperState & STATE_DEFAULTED, 0);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordPduTest,
    ::testing::Values(
        SyncCase{"EchoInSync", [](Lacpdu &) {}, true},
        SyncCase{"EchoNotInSync", [](Lacpdu &p) { p.actor.state &= ~STATE_SYNCHRONIZATION; }, false},
        SyncCase{"EchoAggregationDiffers", [](Lacpdu &p) { p.partner.state &= ~STATE_AGGREGATION; }, false},
        SyncCase{"WrongPartnerPort", [](Lacpdu &p) { p.partner.port ^= 1; }, false},
        SyncCase{"WrongPartnerPortPriority", [](Lacpdu &p) { p.partner.port_priority ^= 1; }, false},
        SyncCase{"WrongPartnerSystem", [](Lacpdu &p) { p.partner.system[5] ^= 1; }, false},
        SyncCase{"WrongPartnerSystemPriority", [](Lacpdu &p) { p.partner.system_priority ^= 1; }, false},
        SyncCase{"WrongPartnerKey", [](Lacpdu &p) { p.partner.key ^= 1; }, false},
        SyncCase{"IndividualPartnerInSync",
                 [](Lacpdu &p) {
                     // A partner that cannot aggregate is accepted on its synchronization bit
                     // alone. Key and system are made wrong on purpose: each of them breaks the
                     // synchronization of an aggregatable partner in the cases above, but not
                     // here.
                     p.actor.state &= ~STATE_AGGREGATION;
                     p.partner.key ^= 1;
                     p.partner.system[0] ^= 1;
                 },
                 true},
        SyncCase{"IndividualPartnerNotInSync",
                 [](Lacpdu &p) { p.actor.state &= ~(STATE_AGGREGATION | STATE_SYNCHRONIZATION); }, false}),
    [](const ::testing::TestParamInfo<SyncCase> &info) { return std::string(info.param.name); });

// Shared by the suites for LacpUpdateSelected and LacpUpdateNTT. The first reacts to the `actor`
// half of the LACPDU and the second to the `partner` half, so each suite also has a case that
// changes the other half and expects no effect.
struct FieldCase {
    const char *name;
    std::function<void(Lacpdu &)> change;
    bool expected;  // Selected lost / NTT set
};

class UpdateSelectedTest : public LacpTest, public ::testing::WithParamInterface<FieldCase> {};

// The first frame is recorded as the known partner, then the changed second one is compared with
// it. The comparison runs three times, with Selected set anew each time, because only SELECTED may
// turn into UNSELECTED.
TEST_P(UpdateSelectedTest, SelectedPortLosesItsSelectionOnAChangedPartner)
{
    PlacpPort port = LacpPort(3);
    Bytes first = Reply(port, kInSync);
    RX_DESCRIPTOR d1 = DescriptorOf(first);
    Lacpdu pdu = ParseLacpdu(first);
    GetParam().change(pdu);
    Bytes second = BuildLacpdu(pdu);
    RX_DESCRIPTOR d2 = DescriptorOf(second);
    // The results are copied out under the lock and checked after it is released, when Selected
    // has its normal value again.
    ULONG selected = 0, standby = 0, unselected = 0;
    Locked(port, [&] {
        LacpRecordPDU(port, &d1);
        port->Selected = SELECTED;
        LacpUpdateSelected(port, &d2);
        selected = port->Selected;
        port->Selected = STANDBY;
        LacpUpdateSelected(port, &d2);
        standby = port->Selected;
        port->Selected = UNSELECTED;
        LacpUpdateSelected(port, &d2);
        unselected = port->Selected;
        port->Selected = SELECTED;
    });
    EXPECT_EQ(selected, GetParam().expected ? UNSELECTED : SELECTED);
    EXPECT_EQ(standby, STANDBY) << "a STANDBY port keeps its value";
    EXPECT_EQ(unselected, UNSELECTED);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UpdateSelectedTest,
    ::testing::Values(FieldCase{"Same", [](Lacpdu &) {}, false},
                      FieldCase{"ActorPort", [](Lacpdu &p) { p.actor.port ^= 1; }, true},
                      FieldCase{"ActorPortPriority", [](Lacpdu &p) { p.actor.port_priority ^= 1; }, true},
                      FieldCase{"ActorSystem", [](Lacpdu &p) { p.actor.system[5] ^= 1; }, true},
                      FieldCase{"ActorSystemPriority", [](Lacpdu &p) { p.actor.system_priority ^= 1; }, true},
                      FieldCase{"ActorKey", [](Lacpdu &p) { p.actor.key ^= 1; }, true},
                      FieldCase{"ActorAggregation", [](Lacpdu &p) { p.actor.state ^= STATE_AGGREGATION; }, true},
                      FieldCase{"ActorOtherStateBits",
                                [](Lacpdu &p) { p.actor.state ^= STATE_ACTIVITY | STATE_TIMEOUT | STATE_SYNCHRONIZATION; },
                                false},
                      FieldCase{"PartnerFields", [](Lacpdu &p) { p.partner.key ^= 1; }, false}),
    [](const ::testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });

// Unlike the two case types above, `change` edits the port itself: it alters administrative
// partner values after they have been copied to the operational ones.
struct AdminCase {
    const char *name;
    std::function<void(lacpPort *)> change;
    bool expected;
};

class UpdateDefaultSelectedTest : public LacpTest, public ::testing::WithParamInterface<AdminCase> {};

// LacpRecordDefault first makes the operational partner equal to the administrative one, so the
// single edit that follows is the only difference LacpUpdateDefaultSelected can find.
TEST_P(UpdateDefaultSelectedTest, SelectedPortLosesItsSelectionWhenTheDefaultsDiffer)
{
    PlacpPort port = LacpPort(3);
    ULONG selected = 0, standby = 0;
    Locked(port, [&] {
        LacpRecordDefault(port);
        GetParam().change(port);
        port->Selected = SELECTED;
        // No descriptor is needed, since both sides of the comparison are fields of the port.
        LacpUpdateDefaultSelected(port, nullptr);
        selected = port->Selected;
        port->Selected = STANDBY;
        LacpUpdateDefaultSelected(port, nullptr);
        standby = port->Selected;
        port->Selected = SELECTED;
    });
    EXPECT_EQ(selected, GetParam().expected ? UNSELECTED : SELECTED);
    EXPECT_EQ(standby, STANDBY);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UpdateDefaultSelectedTest,
    ::testing::Values(AdminCase{"Same", [](lacpPort *) {}, false},
                      AdminCase{"PortNumber", [](lacpPort *p) { p->PartnerAdminPortNumber ^= 1; }, true},
                      AdminCase{"PortPriority", [](lacpPort *p) { p->PartnerAdminPortPriority ^= 1; }, true},
                      AdminCase{"System", [](lacpPort *p) { p->PartnerAdminSystem[2] ^= 1; }, true},
                      AdminCase{"SystemPriority", [](lacpPort *p) { p->PartnerAdminSystemPriority ^= 1; }, true},
                      AdminCase{"Key", [](lacpPort *p) { p->PartnerAdminKey ^= 1; }, true},
                      AdminCase{"Aggregation", [](lacpPort *p) { p->PartnerAdminState ^= STATE_AGGREGATION; }, true},
                      AdminCase{"OtherStateBits", [](lacpPort *p) { p->PartnerAdminState ^= STATE_ACTIVITY; },
                                false}),
    [](const ::testing::TestParamInfo<AdminCase> &info) { return std::string(info.param.name); });

class UpdateNttTest : public LacpTest, public ::testing::WithParamInterface<FieldCase> {};

// The reply echoes the port's current operational values, so the unchanged frame asks for nothing.
// An edit to the echoed half makes the partner's view stale, and an LACPDU is then due to correct
// it.
TEST_P(UpdateNttTest, NttWhenThePartnersViewOfTheActorIsOutOfDate)
{
    PlacpPort port = LacpPort(3);
    Lacpdu pdu = ParseLacpdu(Reply(port, kInSync));
    GetParam().change(pdu);
    Bytes frame = BuildLacpdu(pdu);
    RX_DESCRIPTOR d = DescriptorOf(frame);
    UCHAR ntt = 0, kept = 0;
    Locked(port, [&] {
        port->NTT = 0;
        LacpUpdateNTT(port, &d);
        ntt = port->NTT;
        // The second call starts with NTT set. Even the frame that matches must leave it set, or a
        // transmission requested elsewhere would be lost.
        port->NTT = 1;
        LacpUpdateNTT(port, &d);
        kept = port->NTT;
        port->NTT = 0;
    });
    EXPECT_EQ(ntt, GetParam().expected ? 1 : 0);
    EXPECT_EQ(kept, 1) << "LacpUpdateNTT never clears NTT";
    ExpectCleanAfterUnregisteringAll();
}

// Of the echoed state bits, activity, timeout, aggregation and synchronization count. Differences
// in collecting, distributing, defaulted or expired alone do not call for a transmission.
INSTANTIATE_TEST_SUITE_P(
    Fields, UpdateNttTest,
    ::testing::Values(FieldCase{"Echo", [](Lacpdu &) {}, false},
                      FieldCase{"PartnerPort", [](Lacpdu &p) { p.partner.port ^= 1; }, true},
                      FieldCase{"PartnerPortPriority", [](Lacpdu &p) { p.partner.port_priority ^= 1; }, true},
                      FieldCase{"PartnerSystem", [](Lacpdu &p) { p.partner.system[3] ^= 1; }, true},
                      FieldCase{"PartnerSystemPriority", [](Lacpdu &p) { p.partner.system_priority ^= 1; }, true},
                      FieldCase{"PartnerKey", [](Lacpdu &p) { p.partner.key ^= 1; }, true},
                      FieldCase{"Activity", [](Lacpdu &p) { p.partner.state ^= STATE_ACTIVITY; }, true},
                      FieldCase{"Timeout", [](Lacpdu &p) { p.partner.state ^= STATE_TIMEOUT; }, true},
                      FieldCase{"Aggregation", [](Lacpdu &p) { p.partner.state ^= STATE_AGGREGATION; }, true},
                      FieldCase{"Synchronization", [](Lacpdu &p) { p.partner.state ^= STATE_SYNCHRONIZATION; }, true},
                      FieldCase{"CollectingDistributing",
                                [](Lacpdu &p) { p.partner.state ^= STATE_COLLECTING | STATE_DISTRIBUTING; }, false},
                      FieldCase{"DefaultedExpired",
                                [](Lacpdu &p) { p.partner.state ^= STATE_DEFAULTED | STATE_EXPIRED; }, false},
                      FieldCase{"ActorFields", [](Lacpdu &p) { p.actor.key ^= 1; }, false}),
    [](const ::testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });

// The port's own timeout setting selects how long a received LACPDU stays valid: 3000 ms for
// short, 90000 ms for long.
struct TimeoutCase {
    const char *name;
    bool short_timeout;
    uint64_t current_while_ms;
};

class CurrentWhileTest : public LacpTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Follows a partner that falls silent after one LACPDU, through both expiries. The first wait
// depends on the port's setting; the second is 3 s in either case.
TEST_P(CurrentWhileTest, CurrentThenExpiredThenDefaultedWithTheAdminValues)
{
    PlacpPort port = LacpPort(3, LACP_MODE_LACP_AGGREGATE, 7, true, GetParam().short_timeout);
    // Each administrative field gets a value of its own, so a field copied from the wrong source
    // shows up in the checks after DEFAULTED.
    Locked(port, [&] {
        port->PartnerAdminPortNumber = 0x0201;
        port->PartnerAdminPortPriority = 0x0202;
        port->PartnerAdminSystem[0] = 0x0A;
        port->PartnerAdminSystemPriority = 0x0203;
        port->PartnerAdminKey = 0x0204;
        port->PartnerAdminState = STATE_ACTIVITY | STATE_AGGREGATION;
    });
    Receive(3, Reply(port, kActive | kAggregatable));
    ASSERT_EQ(port->RxState, RX_CURRENT);
    EXPECT_EQ(port->ActorOperState & STATE_EXPIRED, 0);
    uint64_t wait = GetParam().current_while_ms;
    // The checks lie 100 ms on either side of the expiry: with the long timeout the port is
    // CURRENT at 89900 ms and EXPIRED at 90100 ms.
    ntsim::AdvanceMs(wait - 100);
    EXPECT_EQ(port->RxState, RX_CURRENT);
    ntsim::AdvanceMs(200);
    EXPECT_EQ(port->RxState, RX_EXPIRED);
    EXPECT_TRUE(port->ActorOperState & STATE_EXPIRED);
    // EXPIRED takes the partner out of sync and treats it as asking for the short timeout, while
    // its identity stays recorded.
    EXPECT_EQ(port->PartnerOperState & (STATE_SYNCHRONIZATION | STATE_TIMEOUT), STATE_TIMEOUT);
    EXPECT_EQ(port->PartnerOperKey, kSwitchKey) << "EXPIRED keeps the partner";

    // The clock stands 100 ms after the expiry, so this step reaches 2900 ms in EXPIRED and the
    // next one 3100 ms, around the second expiry at 3000 ms.
    ntsim::AdvanceMs(2800);
    EXPECT_EQ(port->RxState, RX_EXPIRED) << "the short timeout after EXPIRED";
    ntsim::AdvanceMs(200);
    EXPECT_EQ(port->RxState, RX_DEFAULTED);
    EXPECT_EQ(port->PartnerOperPortNumber, 0x0201);
    EXPECT_EQ(port->PartnerOperPortPriority, 0x0202);
    EXPECT_EQ(port->PartnerOperSystem[0], 0x0A);
    EXPECT_EQ(port->PartnerOperSystemPriority, 0x0203);
    EXPECT_EQ(port->PartnerOperKey, 0x0204);
    // The whole byte is compared: the timeout bit set by EXPIRED must be gone too, replaced by the
    // administrative state.
    EXPECT_EQ(port->PartnerOperState, STATE_ACTIVITY | STATE_AGGREGATION);
    EXPECT_EQ(port->ActorOperState & (STATE_DEFAULTED | STATE_EXPIRED), STATE_DEFAULTED);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    ExpectCleanAfterUnregisteringAll();
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CurrentWhileTest,
                         ::testing::Values(TimeoutCase{"Short", true, 3000}, TimeoutCase{"Long", false, 90000}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &info) {
                             return std::string(info.param.name);
                         });

// LacpEnabled is set back to 1 without an event, so it is the state and not the flag that rejects
// the LACPDU. The frame is a valid one in sync; a key of 0 instead of kSwitchKey shows that
// nothing of it was recorded.
TEST_F(ReceiveMachineTest, LacpduInLacpDisabledIsInvalidAndRecordsNothing)
{
    PlacpPort port = LacpPort(3);
    Locked(port, [&] { port->LacpEnabled = 0; });
    Dispatch(port, EVENT_INITIALIZE);
    ASSERT_EQ(port->RxState, RX_LACP_DISABLED);
    EXPECT_EQ(port->PartnerOperState & STATE_AGGREGATION, 0);
    EXPECT_EQ(port->ActorOperState & STATE_EXPIRED, 0);
    Locked(port, [&] { port->LacpEnabled = 1; });
    ntsim::ClearDebug();
    Bytes frame = Reply(port, kInSync);
    RX_DESCRIPTOR d = DescriptorOf(frame);
    LacpStateMachine(port, EVENT_PDU_RECEIVED, &d);
    EXPECT_EQ(Lines(kInvalid).size(), 1u);
    EXPECT_EQ(port->RxState, RX_LACP_DISABLED);
    EXPECT_EQ(port->PartnerOperKey, 0);
    EXPECT_TRUE(port->ActorOperState & STATE_DEFAULTED);
    EXPECT_EQ(d.InUse, 0);
    ExpectCleanAfterUnregisteringAll();
}

// The fourth argument starts the port passive. Three LACPDUs follow, from a passive, an active and
// again a passive partner; the last one shows that the activity bit is set by the partner but not
// withdrawn with it.
TEST_F(ReceiveMachineTest, PassivePortTurnsActiveWhenItHearsAnActivePartner)
{
    PlacpPort passive = LacpPort(3, LACP_MODE_LACP_AGGREGATE, 7, false);
    EXPECT_EQ(passive->ActorOperState & STATE_ACTIVITY, 0);
    Receive(3, Reply(passive, kAggregatable));
    EXPECT_EQ(passive->ActorOperState & STATE_ACTIVITY, 0) << "a passive partner leaves it passive";
    Receive(3, Reply(passive, kAggregatable | kActive));
    EXPECT_TRUE(passive->ActorOperState & STATE_ACTIVITY);
    Receive(3, Reply(passive, kAggregatable));
    EXPECT_TRUE(passive->ActorOperState & STATE_ACTIVITY) << "the bit stays until reconfigured";
    ExpectCleanAfterUnregisteringAll();
}

// Covers both places that arm current_while. The state change must happen although the timer is
// missing, with one message naming the handler and no timer handle left.
TEST_F(ReceiveMachineTest, CurrentWhileThatCannotBeArmedIsReported)
{
    PlacpPort port = LacpPort(3);
    ntsim::ClearDebug();
    // The failure hits the very next allocation, so the test relies on the timer being the first
    // thing the dispatch allocates. An earlier allocation in the engine would take the failure in
    // its place.
    ntsim::FailNthAllocation(1);
    Dispatch(port, EVENT_INITIALIZE);
    EXPECT_EQ(ntsim::InjectedFailures(), 1u);
    EXPECT_EQ(Lines("RcvStateMachineExpired : Not able to schedule CurrentWhileTimer").size(), 1u);
    EXPECT_EQ(port->RxState, RX_EXPIRED);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    // Well beyond the 3 s after which an armed timer would have led to DEFAULTED.
    ntsim::AdvanceSeconds(10);
    EXPECT_EQ(port->RxState, RX_EXPIRED) << "it leaves EXPIRED only through another event";

    ntsim::ClearDebug();
    ntsim::FailNthAllocation(1);
    Receive(3, Reply(port, kActive | kAggregatable));
    // The count runs on across ClearDebug, so it includes the failure injected in the first half.
    EXPECT_EQ(ntsim::InjectedFailures(), 2u);
    EXPECT_EQ(Lines("RcvStateMachineCurrent : Not able to schedule CurrentWhileTimer").size(), 1u);
    EXPECT_EQ(port->RxState, RX_CURRENT);
    EXPECT_EQ(port->hCurrentWhileTimer, nullptr);
    ExpectCleanAfterUnregisteringAll();
}

}  // namespace
}  // namespace lacptest
