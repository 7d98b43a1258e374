// SPDX-License-Identifier: Apache-2.0
// LacpShowConfig: one record per registered port from the live records.
#include <cstring>
#include <memory>
#include <vector>

#include "config_test_support.h"
#include "zan.h"

namespace {

using configtest::Describe;
using configtest::SameRecord;

// Adapter, port and aggregator records entered in the driver's tables by
// hand, as registration and the configuration engine would leave them (with
// GlobalLock and each port's PortLock, which LacpShowConfig takes).
class ShowConfigTest : public testkit::VirtualKernelTest {
protected:
    // The lock is created only after the base SetUp has brought up the kernel layer that
    // ZANInitializeLock draws on, and TearDown undoes the two in reverse.
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        ZANInitializeLock(&GlobalLock, 0);
    }
    void TearDown() override
    {
        // Locks are released through ports_, which still owns its records here, and before the
        // base TearDown takes the kernel layer down.
        for (auto &port : ports_) ZANUnInitializeLock(port->PortLock, 0);
        ZANUnInitializeLock(GlobalLock, 0);
        GlobalLock = nullptr;
        // The tables are globals that outlive the fixture, while the records they point to are
        // freed with the fixture's vectors, so a slot left set would dangle in the next test.
        for (auto &slot : AdapterArray) slot = nullptr;
        for (auto &slot : LACPPortp) slot = nullptr;
        for (auto &slot : LACPAggrp) slot = nullptr;
        AdapterCount = 0;
        VirtualKernelTest::TearDown();
    }

    // A slot of 0 means that the port number is also the table index. AddAdapter(0, 0, 100)
    // instead puts an adapter whose PortNumber is 0 into AdapterArray[100].
    PADAPTER AddAdapter(USHORT port, USHORT mode = 0, ULONG slot = 0)
    {
        // Each record has its own heap block, so the pointers held by the tables stay valid when
        // the vector grows.
        adapters_.push_back(std::make_unique<ADAPTER>());
        PADAPTER adapter = adapters_.back().get();
        std::memset(adapter, 0, sizeof(ADAPTER));
        adapter->PortNumber = port;
        adapter->LacpMode = mode;
        // The last address byte is the port number less one, so port 9 gives 8. For port 0 the
        // cast wraps the byte to 0xFF.
        adapter->PermanentAddress[5] = static_cast<UCHAR>(port - 1);
        AdapterArray[slot != 0 ? slot : port] = adapter;
        // Counts adapters without a number too, and Show sizes its buffer from this count.
        AdapterCount++;
        return adapter;
    }

    // Enters only the port record. The adapter needs its own AddAdapter call, and the aggregator
    // is linked one way through pAggr, with its member table left empty.
    PlacpPort AddPort(USHORT port, PlacpAggr aggr)
    {
        ports_.push_back(std::make_unique<lacpPort>());
        PlacpPort record = ports_.back().get();
        std::memset(record, 0, sizeof(lacpPort));
        record->ActorPortNumber = port;
        record->ActorPortPriority = port;
        record->pAggr = aggr;
        // Must follow the memset, which would otherwise wipe the lock handle.
        ZANInitializeLock(&record->PortLock, 0);
        LACPPortp[port] = record;
        return record;
    }

    // Takes the first free slot of LACPAggrp. With a full table the record would still be
    // returned, but entered nowhere.
    PlacpAggr AddAggregator(USHORT identifier)
    {
        aggrs_.push_back(std::make_unique<lacpAggr>());
        PlacpAggr aggr = aggrs_.back().get();
        std::memset(aggr, 0, sizeof(lacpAggr));
        aggr->AggregatorIdentifier = identifier;
        for (auto &slot : LACPAggrp) {
            if (slot == nullptr) {
                slot = aggr;
                break;
            }
        }
        return aggr;
    }

    // Runs LacpShowConfig into a zeroed buffer of AdapterCount records plus
    // spare ones that must stay zero.
    std::vector<PORT_CONFIG> Show(size_t spare = 4)
    {
        std::vector<PORT_CONFIG> buffer(AdapterCount + spare);
        std::memset(buffer.data(), 0, buffer.size() * sizeof(PORT_CONFIG));
        LacpShowConfig(buffer.data());
        // Checks the records behind the first AdapterCount ones, so writing too many shows up in
        // every test that calls Show.
        for (size_t i = AdapterCount; i < buffer.size(); i++)
            EXPECT_TRUE(SameRecord(buffer[i], PORT_CONFIG{})) << "record " << i << " written";
        // The returned size is AdapterCount whatever was written. A record that LacpShowConfig did
        // not fill appears as zeros at the end instead of making the vector shorter.
        buffer.resize(AdapterCount);
        return buffer;
    }

    std::vector<std::unique_ptr<ADAPTER>> adapters_;
    std::vector<std::unique_ptr<lacpPort>> ports_;
    std::vector<std::unique_ptr<lacpAggr>> aggrs_;
};

TEST_F(ShowConfigTest, NoAdapterWritesNothing)
{
    // AdapterCount is 0, so the buffer consists of the four spare records and the check inside
    // Show is the whole test.
    Show();
}

TEST_F(ShowConfigTest, UnconfiguredPortGivesOnlyItsNumber)
{
    // Stale mode bits on an adapter without a port record are not reported.
    AddAdapter(4, 3);
    auto records = Show();
    // Mode 3 would set both lacpEnabled and aggregationEnabled if it were read. With LACPPortp[4]
    // null, every field but the number keeps the buffer's zero.
    PORT_CONFIG expected{};
    expected.portnumber = 4;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameRecord(records[0], expected)) << Describe(records[0]);
}

TEST_F(ShowConfigTest, ConfiguredPortMapsEveryField)
{
    // The identifier differs from port number 9 and has two different bytes, so taking it from the
    // port, cutting it to one byte or swapping its bytes would fail the comparison.
    PlacpAggr aggr = AddAggregator(0x0102);
    AddAdapter(9, 3);
    PlacpPort port = AddPort(9, aggr);
    port->ActorKey = 0xBEEF;
    // With every state bit set, each flag must still come out as 1 and not as the masked value;
    // the distributing bit 0x20, for one, must not be stored as 0x20.
    port->ActorOperState = 0xFF;
    port->AggregatorPort = 1;
    port->Selected = STANDBY;
    // Fields the record does not carry.
    port->PartnerOperState = 0xFF;
    port->PortEnabled = 1;
    port->ActorPortPriority = 77;

    auto records = Show();
    PORT_CONFIG expected{};
    expected.portnumber = 9;
    expected.lacpEnabled = 1;
    expected.aggregationEnabled = 1;
    expected.Key = 0xBEEF;
    expected.LACPActivity = 1;
    expected.LACPTimeout = 1;
    expected.AggregatorPort = 1;
    expected.Selected = STANDBY;
    expected.Collecting = 1;
    expected.Distributing = 1;
    expected.Synchronization = 1;
    expected.AggregatorIdentifier = 0x0102;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameRecord(records[0], expected)) << Describe(records[0]) << "\n  expected "
                                                  << Describe(expected);
}

struct BitCase {
    const char *name;
    USHORT mode;
    UCHAR state;
    UCHAR master;
    PORT_CONFIG expected;  // portnumber 5, AggregatorIdentifier 5 added by the test
};

// Lets the test framework print the case name in failure messages instead of the raw bytes of the
// struct.
void PrintTo(const BitCase &c, std::ostream *os) { *os << c.name; }

// Sync is the last argument although its state bit, 0x08, lies below collecting (0x10) and
// distributing (0x20). Keep this order in mind when adding cases.
PORT_CONFIG Flags(UCHAR lacp, UCHAR aggregation, UCHAR activity, UCHAR timeout, UCHAR master,
                  UCHAR collecting, UCHAR distributing, UCHAR sync)
{
    PORT_CONFIG r{};
    r.lacpEnabled = lacp;
    r.aggregationEnabled = aggregation;
    r.LACPActivity = activity;
    r.LACPTimeout = timeout;
    r.AggregatorPort = master;
    r.Collecting = collecting;
    r.Distributing = distributing;
    r.Synchronization = sync;
    return r;
}

class ShowConfigBits : public ShowConfigTest, public ::testing::WithParamInterface<BitCase> {};

// Each case sets one input and expects the full record, so a bit that reached a second flag would
// fail as well. State 0x10, for example, must give Collecting 1 and leave the other seven flags at
// 0.
TEST_P(ShowConfigBits, EachBitToItsFlag)
{
    const BitCase &c = GetParam();
    AddAdapter(5, c.mode);
    PlacpPort port = AddPort(5, AddAggregator(5));
    port->ActorOperState = c.state;
    port->AggregatorPort = c.master;

    PORT_CONFIG expected = c.expected;
    expected.portnumber = 5;
    expected.AggregatorIdentifier = 5;
    auto records = Show();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameRecord(records[0], expected)) << Describe(records[0]) << "\n  expected "
                                                  << Describe(expected);
}

// The state cases together cover all eight bits: five have a flag of their own, and 0x04, 0x40 and
// 0x80 must leave no trace. Mode 0xFFFC is every mode bit except the two that count, and master
// 0x80 shows that any nonzero byte is stored as 1.
INSTANTIATE_TEST_SUITE_P(
    Bits, ShowConfigBits,
    ::testing::Values(BitCase{"ModeStatic", 1, 0, 0, Flags(0, 1, 0, 0, 0, 0, 0, 0)},
                      BitCase{"ModeLacpIndividual", 2, 0, 0, Flags(1, 0, 0, 0, 0, 0, 0, 0)},
                      BitCase{"ModeUpperBitsIgnored", 0xFFFC, 0, 0, Flags(0, 0, 0, 0, 0, 0, 0, 0)},
                      BitCase{"Activity", 0, 0x01, 0, Flags(0, 0, 1, 0, 0, 0, 0, 0)},
                      BitCase{"Timeout", 0, 0x02, 0, Flags(0, 0, 0, 1, 0, 0, 0, 0)},
                      BitCase{"Synchronization", 0, 0x08, 0, Flags(0, 0, 0, 0, 0, 0, 0, 1)},
                      BitCase{"Collecting", 0, 0x10, 0, Flags(0, 0, 0, 0, 0, 1, 0, 0)},
                      BitCase{"Distributing", 0, 0x20, 0, Flags(0, 0, 0, 0, 0, 0, 1, 0)},
                      BitCase{"UncarriedBits", 0, 0x04 | 0x40 | 0x80, 0,
                              Flags(0, 0, 0, 0, 0, 0, 0, 0)},
                      BitCase{"MasterStoredAsOne", 0, 0, 0x80, Flags(0, 0, 0, 0, 1, 0, 0, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShowConfigTest, PortWithoutAggregatorHasNoIdentifier)
{
    // A detached member's aggregator pointer is cleared by the mux machine.
    AddAdapter(6, 3);
    PlacpPort port = AddPort(6, nullptr);
    port->ActorKey = 3;
    auto records = Show();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].portnumber, 6);
    EXPECT_EQ(records[0].Key, 3);
    // A null pAggr must be skipped, not followed; the key above shows that the rest of the record
    // is still filled in.
    EXPECT_EQ(records[0].AggregatorIdentifier, 0);
}

TEST_F(ShowConfigTest, RecordsInAscendingPortOrderWithoutGaps)
{
    // Registered out of order, with empty slots between them and an adapter
    // that has no number yet.
    PlacpAggr aggr = AddAggregator(3);
    AddAdapter(200, 1);
    AddPort(200, aggr);
    AddAdapter(3, 1);
    AddPort(3, aggr)->AggregatorPort = 1;
    // Slot 100 lies between ports 3 and 200, so a record for this adapter would land in the middle
    // of the output and shift the later ones.
    AddAdapter(0, 0, 100);
    AddAdapter(255);
    AddAdapter(1);

    auto records = Show();
    // Five adapters make AdapterCount 5, but only four have a number. The fifth record therefore
    // stays zero, which is the final 0 in the expected list.
    std::vector<USHORT> numbers;
    for (const auto &r : records) numbers.push_back(r.portnumber);
    // The unnumbered adapter counts in AdapterCount but gives no record.
    EXPECT_EQ(numbers, (std::vector<USHORT>{1, 3, 200, 255, 0}));
    // Index 1 is port 3 and index 2 is port 200. They share one aggregator and so the identifier,
    // while the master flag comes from each port's own record.
    EXPECT_EQ(records[1].AggregatorPort, 1);
    EXPECT_EQ(records[1].AggregatorIdentifier, 3);
    EXPECT_EQ(records[2].AggregatorPort, 0);
    EXPECT_EQ(records[2].AggregatorIdentifier, 3);
    EXPECT_TRUE(SameRecord(records[4], PORT_CONFIG{}));
}

}  // namespace
