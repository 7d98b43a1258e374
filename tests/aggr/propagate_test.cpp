// Settings made on a master port repeated on the other members of its
// aggregation: multicast list, station address, receive filter, PHY settings.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "marker_fixture.h"
#include "tarn_exports.h"

namespace datapathtest {
namespace {

using adaptersim::CallKind;
using adaptersim::CallRecord;
using adaptersim::MacAddress;

MacAddress Multicast(uint8_t last) { return {0x01, 0x00, 0x5E, 0x00, 0x00, last}; }

// A caller-owned address list of n entries.
struct AddressList {
    explicit AddressList(size_t n) : entries(n)
    {
        for (size_t i = 0; i < n; ++i) {
            MacAddress a = Multicast(static_cast<uint8_t>(i + 1));
            std::copy(a.begin(), a.end(), entries[i].Address);
            entries[i].pNext = i + 1 < n ? &entries[i + 1] : nullptr;
        }
    }
    PADDRESS_LIST get() { return entries.data(); }
    std::vector<PADDRESS_LIST> Links() const
    {
        std::vector<PADDRESS_LIST> out;
        for (const ADDRESS_LIST &e : entries) out.push_back(e.pNext);
        return out;
    }
    std::vector<ADDRESS_LIST> entries;
};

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
    std::function<void(const CallRecord &)> check;
};

const EntryPoint kEntryPoints[] = {
    {"MulticastAdd", CallKind::MulticastAdd,
     [](PADAPTER a) {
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
    std::vector<uint16_t> CalledPorts(CallKind kind)
    {
        std::vector<uint16_t> out;
        for (const CallRecord &r : net_.Calls(kind)) out.push_back(r.port);
        return out;
    }
};

TEST_P(PropagatePropagateDummy, Unused) {}

}  // namespace
}  // namespace datapathtest
