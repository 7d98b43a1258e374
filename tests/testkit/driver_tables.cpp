// SPDX-License-Identifier: Apache-2.0
#include "driver_tables.h"

#include "tarn_internal.h"

namespace testkit {

PlacpAggr AggrOf(uint16_t port)
{
    return LACPPortp[port] != nullptr ? LACPPortp[port]->pAggr : nullptr;
}

std::vector<PlacpAggr> AggregatorTable()
{
    std::vector<PlacpAggr> out;
    for (PlacpAggr aggr : LACPAggrp) {
        if (aggr == nullptr) break;
        out.push_back(aggr);
    }
    return out;
}

std::vector<PORT_CONFIG> DeferredRecords()
{
    std::vector<PORT_CONFIG> out;
    for (PPORT_CONFIG record : DeferPortInfoList) {
        // Gaps are skipped here, whereas AggregatorTable stops at the first one.
        if (record != nullptr) out.push_back(*record);
    }
    return out;
}

}  // namespace testkit
