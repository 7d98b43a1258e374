// SPDX-License-Identifier: Apache-2.0
// port_table.cpp - searches and counts over the port table.
#include "port_table.h"

namespace qelzan {

// Answers questions about the port records by walking the vector from front to back, with no
// cached counts, so each answer reflects the records as they stand at the call. Membership is read
// from AggregatorIdentifier, master and free status from the inline tests in the header.
int PortTable::IndexOfPort(uint32_t port_number) const
{
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].portnumber == port_number) return static_cast<int>(i);
    }
    return -1;
}

size_t PortTable::MemberCount(uint32_t id) const
{
    // Id 0 counts the records whose identifier is 0, which takes in the free ports.
    size_t count = 0;
    for (const PORT_CONFIG &record : records) {
        if (record.AggregatorIdentifier == id) ++count;
    }
    return count;
}

bool PortTable::HasAggregatorIdentifier(uint32_t id) const { return MemberCount(id) > 0; }

bool PortTable::IsMasterPortNumber(uint32_t id) const
{
    for (const PORT_CONFIG &record : records) {
        // Both tests are needed: a plain member or a free port can carry this number without
        // heading an aggregation.
        if (IsMasterPort(record) && record.portnumber == id) return true;
    }
    return false;
}

size_t PortTable::FreePortCount() const
{
    size_t count = 0;
    for (const PORT_CONFIG &record : records) {
        if (IsFreePort(record)) ++count;
    }
    return count;
}

std::vector<USHORT> PortTable::MasterPortNumbers() const
{
    std::vector<USHORT> numbers;
    for (const PORT_CONFIG &record : records) {
        if (IsMasterPort(record)) numbers.push_back(record.portnumber);
    }
    return numbers;
}

std::vector<USHORT> PortTable::FreePortNumbers() const
{
    std::vector<USHORT> numbers;
    for (const PORT_CONFIG &record : records) {
        if (IsFreePort(record)) numbers.push_back(record.portnumber);
    }
    return numbers;
}

std::vector<size_t> PortTable::MembersOf(uint32_t id) const
{
    std::vector<size_t> members;
    for (size_t i = 0; i < records.size(); ++i) {
        // Stores table indexes, not port numbers: identifiers 3, 0, 3 searched for 3 give 0 and 2.
        if (records[i].AggregatorIdentifier == id) members.push_back(i);
    }
    return members;
}

}  // namespace qelzan
