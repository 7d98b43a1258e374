// SPDX-License-Identifier: Apache-2.0
// driver_tables.h - what the driver's global tables hold, read from the
// test thread while nothing else runs.
#pragma once

#include <cstdint>
#include <vector>

#include "lacp.h"
#include "portconfig.h"

namespace testkit {

// The aggregator of the port's record; null without a record.
PlacpAggr AggrOf(uint16_t port);
// LACPAggrp up to its first null entry.
std::vector<PlacpAggr> AggregatorTable();
// The non-null entries of DeferPortInfoList, in index order.
std::vector<PORT_CONFIG> DeferredRecords();

}  // namespace testkit
