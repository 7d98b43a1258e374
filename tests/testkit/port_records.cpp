// SPDX-License-Identifier: Apache-2.0
#include "port_records.h"

#include <cstring>

namespace testkit {

PORT_CONFIG Unconfigured(USHORT port)
{
    PORT_CONFIG record;
    // memset also clears padding, so raw byte copies of a record are fully defined.
    std::memset(&record, 0, sizeof record);
    record.portnumber = port;
    return record;
}

PORT_CONFIG StaticMaster(USHORT port)
{
    PORT_CONFIG record = Unconfigured(port);
    record.aggregationEnabled = 1;
    record.AggregatorPort = 1;
    record.AggregatorIdentifier = port;
    return record;
}

PORT_CONFIG StaticMember(USHORT port, USHORT master)
{
    PORT_CONFIG record = Unconfigured(port);
    record.aggregationEnabled = 1;
    record.AggregatorIdentifier = master;
    return record;
}

}  // namespace testkit
