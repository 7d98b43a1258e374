// SPDX-License-Identifier: Apache-2.0
// Settings made on a master port repeated on the other members of its
// aggregation: multicast list, station address, receive filter, PHY settings.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "marker_fixture.h"
#include "tarn_exports.h"

namespace datapathtest {
namespace {

using adaptersim::CallKind;
using adaptersim::CallRecord;
using adaptersim::MacAddress;

// Runs each propagation call on an adapter of a simulated aggregation and reads back the callbacks
// it caused on the others. Build lays out the slots, the call goes to one chosen adapter, and net_
// returns the recorded calls in the order they were made. Each row of kEntryPoints pairs a call
// with the check for its arguments, so the PropagateTest cases serve all the entry points. A
// second suite varies the count given to LacpMulticastAdd against the length of its list. Input
// lists and expected values number their addresses from 1 in the last byte.
MacAddress Multicast(uint8_t last) { return {0x01, 0x00, 0x5E, 0x00, 0x00, last}; }

// A caller-owned address list of n entries.
struct AddressList {
    // The links point into the vector's own storage, so entries must not grow, and a copied
    // AddressList would still link to the nodes of its source. With n = 3 the chain is 0, 1, 2,
    // null.
    explicit AddressList(size_t n) : entries(n)
    {
        for (size_t i = 0; i < n; ++i) {
            MacAddress a = Multicast(static_cast<uint8_t>(i + 1));
            std::copy(a.begin(), a.end(), entries[i].Address);
            entries[i].pNext = i + 1 < n ? &entries[i + 1] : nullptr;
        }
    }
    PADDRESS_LIST get() { return entries.data(); }
    // Reads every pNext by index rather than by walking the chain, so entries behind a cut link
    // are still seen.
    std::vector<PADDRESS_LIST> Links() const
    {
        std::vector<PADDRESS_LIST> out;
        for (const ADDRESS_LIST &e : entries) out.push_back(e.pNext);
        return out;
    }
    std::vector<ADDRESS_LIST> entries;
};

// Matches the first n entries of an AddressList; n = 0 gives an empty vector, which is also what a
// null list should deliver.
std::vector<MacAddress> FirstAddresses(size_t n)
{
    std::vector<MacAddress> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Multicast(static_cast<uint8_t>(i + 1)));
    return out;
}

UCHAR kNewAddress[6] = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};

// One propagation entry point as the adapter driver calls it, and the
// callback it must reach on each member.
struct EntryPoint {
    const char *name;
    CallKind kind;
    std::function<void(PADAPTER)> call;
    // Runs once for each recorded call, so it must hold for every member alone.
    std::function<void(const CallRecord &)> check;
};

void PrintTo(const EntryPoint &c, std::ostream *os) { *os << c.name; }

const EntryPoint kEntryPoints[] = {
    {"MulticastAdd", CallKind::MulticastAdd,
     [](PADAPTER a) {
         // Built on the first call and reused by later ones in the same process, so a call that
         // left the links changed would disturb the next test.
         static AddressList list(3);
         LacpMulticastAdd(a, list.get(), 3, 1);
     },
     [](const CallRecord &r) {
         EXPECT_EQ(r.flag, 1);
         EXPECT_EQ(r.addresses, FirstAddresses(3));
     }},
    {"MulticastDelete", CallKind::MulticastDelete,
     [](PADAPTER a) {
         static AddressList list(2);
         LacpMulticastDelete(a, list.get());
     },
     [](const CallRecord &r) { EXPECT_EQ(r.addresses, FirstAddresses(2)); }},
    {"SetMacAddress", CallKind::SetMacAddress, [](PADAPTER a) { LacpSetMacAddress(a, kNewAddress); },
     [](const CallRecord &r) {
         EXPECT_TRUE(std::equal(r.address.begin(), r.address.end(), kNewAddress));
         // The member's own adapter record must hold the new address too, not just the argument of
         // the callback.
         EXPECT_TRUE(std::equal(std::begin(kNewAddress), std::end(kNewAddress),
                                r.adapter->record.CurrentAddress));
     }},
    {"SetRxFilter", CallKind::SetRxFilter, [](PADAPTER a) { LacpSetRxFilter(a, 0x2D); },
     [](const CallRecord &r) { EXPECT_EQ(r.value, 0x2Du); }},
    {"SetPhyCapabilities", CallKind::SetPhyCapabilities,
     [](PADAPTER a) { LacpSetPhyCapabilities(a, 0x1F, 0x7); },
     [](const CallRecord &r) {
         EXPECT_EQ(r.value, 0x1Fu);
         EXPECT_EQ(r.value2, 0x7u);
     }},
};

class PropagateTest : public DatapathTest, public ::testing::WithParamInterface<EntryPoint> {
protected:
    // Keeps the order of the calls, so comparing with {4, 3} checks the sequence as well as the
    // set of ports.
    std::vector<uint16_t> CalledPorts(CallKind kind)
    {
        std::vector<uint16_t> out;
        for (const CallRecord &r : net_.Calls(kind)) out.push_back(r.port);
        return out;
    }
};

// Master port 2 in slot 2; members 4 and 3 around a free slot.
TEST_P(PropagateTest, ReachesEveryOtherMemberInSlotOrder)
{
    Build(2, {{.port = 4}, {.port = 0}, {.port = 2}, {.port = 3}});
    MacAddress master_address;
    // Copied before the call, because SetMacAddress must change the members and leave the master's
    // own address as it was.
    std::copy(std::begin(Adapter(2).record.CurrentAddress), std::end(Adapter(2).record.CurrentAddress),
              master_address.begin());

    GetParam().call(Adapter(2).get());
    EXPECT_EQ(CalledPorts(GetParam().kind), (std::vector<uint16_t>{4, 3}));
    for (const CallRecord &r : net_.Calls(GetParam().kind)) GetParam().check(r);
    EXPECT_TRUE(std::equal(master_address.begin(), master_address.end(),
                           Adapter(2).record.CurrentAddress));
    // Counts calls of every kind, so an extra callback of another kind fails here even though the
    // filtered list above is right.
    EXPECT_EQ(net_.Calls().size(), 2u) << "no other callback is made";
}

TEST_P(PropagateTest, NothingFromAMemberPort)
{
    // Port 4 sits before the master's slot and port 3 after it; neither may repeat its settings to
    // the others.
    Build(2, {{.port = 4}, {.port = 0}, {.port = 2}, {.port = 3}});
    GetParam().call(Adapter(4).get());
    GetParam().call(Adapter(3).get());
    EXPECT_TRUE(net_.Calls().empty());
}

TEST_P(PropagateTest, NothingFromALoneMasterOrAnUnconfiguredAdapter)
{
    Build(2, {{.port = 2}});
    AddUnconfigured(9);
    GetParam().call(Adapter(2).get());
    GetParam().call(Adapter(9).get());
    EXPECT_TRUE(net_.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, PropagateTest, ::testing::ValuesIn(kEntryPoints),
                         [](const auto &info) { return std::string(info.param.name); });

// LacpMulticastAdd's count against the list it is given.
struct CountCase {
    const char *name;
    size_t entries;   // 0: a null list
    ULONG count;
    // False means that no member is called at all: a count of 6 for five entries is refused, not
    // shortened to five.
    bool propagated;
    size_t received;  // addresses each member receives
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

const CountCase kCountCases[] = {
    {"FirstTwoOfFive", 5, 2, true, 2},
    {"AllFive", 5, 5, true, 5},
    {"OneOfOne", 1, 1, true, 1},
    {"CountBeyondTheList", 5, 6, false, 0},
    {"CountZero", 5, 0, false, 0},
    {"NullList", 0, 4, true, 0},
};

class MulticastCountTest : public DatapathTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(MulticastCountTest, MembersReceiveTheFirstCountEntriesAndTheListIsMended)
{
    const CountCase &c = GetParam();
    Build(1, {{.port = 1}, {.port = 2}, {.port = 3}});
    AddressList list(c.entries);
    // Taken before the call. With a count of 2 out of 5 the members see two addresses, yet entry 2
    // must link to entry 3 again afterwards.
    std::vector<PADDRESS_LIST> links = list.Links();

    LacpMulticastAdd(Adapter(1).get(), c.entries ? list.get() : nullptr, c.count, 0);

    std::vector<CallRecord> calls = net_.Calls(CallKind::MulticastAdd);
    // Port 1 is the master, which leaves two members: either both are called or neither.
    ASSERT_EQ(calls.size(), c.propagated ? 2u : 0u);
    for (const CallRecord &r : calls) {
        EXPECT_EQ(r.null_list, c.entries == 0);
        EXPECT_EQ(r.addresses, FirstAddresses(c.received));
        EXPECT_EQ(r.flag, 0);
    }
    EXPECT_EQ(list.Links(), links) << "the caller's list has its entries again";
}

INSTANTIATE_TEST_SUITE_P(Cases, MulticastCountTest, ::testing::ValuesIn(kCountCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace datapathtest
