// SPDX-License-Identifier: Apache-2.0
// port_records.h - port configuration records as the applet builds them
// for the plain (non-LACP) modes.
#pragma once

#include "portconfig.h"

namespace testkit {

// Nothing but the port number.
PORT_CONFIG Unconfigured(USHORT port);
// Mode 1 with the port as master of its own aggregation.
PORT_CONFIG StaticMaster(USHORT port);
// Mode 1 as a member of `master`'s aggregation.
PORT_CONFIG StaticMember(USHORT port, USHORT master);

}  // namespace testkit
