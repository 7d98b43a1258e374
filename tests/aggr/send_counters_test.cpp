// SPDX-License-Identifier: Apache-2.0
// The send path for classes that already have a port allocates nothing and
// takes no lock; only the assignment of a class takes AggrLock.
#include <gtest/gtest.h>

#include <vector>

#include "aggr_fixture.h"

namespace aggrtest {
namespace {

using adaptersim::PacketArray;

TEST_F(AggregationTest, AssignedClassesAllocateNothingAndTakeNoLock)
{
    Build(1, {{.port = 1}, {.port = 2}, {.port = 3}, {.port = 4}});
    std::vector<uint8_t> classes;
    for (int i = 0; i < 64; ++i) {
        aggr_->MacClassMap[i] = static_cast<USHORT>(1 + i % 4);
        classes.push_back(static_cast<uint8_t>(i));
        classes.push_back(static_cast<uint8_t>(i));
    }
    std::vector<PacketArray> arrays;
    arrays.push_back(PacketArray::WithClasses(classes));
    arrays.push_back(PacketArray::WithClasses({7}));
    arrays.push_back(PacketArray::WithClasses({1, 5, 9, 13, 2, 2, 3}));

    const ntsim::PoolStats before = ntsim::Stats();
    ULONG accepted = 0;
    for (int round = 0; round < 200; ++round) {
        for (PacketArray &packets : arrays) accepted += Send(1, packets).returned;
    }
    const ntsim::PoolStats after = ntsim::Stats();

    EXPECT_EQ(accepted, 200u * (128 + 1 + 7));
    EXPECT_EQ(after.allocations - before.allocations, 0u);
    EXPECT_EQ(after.lock_acquisitions - before.lock_acquisitions, 0u);

    // The counter does see the one lock an unassigned class needs.
    PacketArray unassigned = PacketArray::WithClasses({200, 200});
    Send(1, unassigned);
    const ntsim::PoolStats assigned = ntsim::Stats();
    EXPECT_EQ(assigned.lock_acquisitions - after.lock_acquisitions, 1u);
    EXPECT_EQ(assigned.allocations - after.allocations, 0u);
}

}  // namespace
}  // namespace aggrtest
