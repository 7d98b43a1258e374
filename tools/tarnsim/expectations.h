// SPDX-License-Identifier: Apache-2.0
// expectations.h - the expect command: checks of the driver's records, the
// wires, the last send and the debug output.  A failed expectation does
// not stop the run; tarnsim exits 1 at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "debug_log.h"
#include "partner_link.h"
#include "portconfig.h"
#include "scenario.h"
#include "traffic.h"
#include "wire_tally.h"

namespace tarnsim {

struct ExpectationContext {
    std::function<std::vector<PORT_CONFIG>()> read_ports;
    std::function<uint32_t()> port_count;
    const WireTally *wires = nullptr;
    const std::optional<SendOutcome> *last_send = nullptr;
    const DebugLog *log = nullptr;
    const PartnerLink *partner = nullptr;  // null without a partner command
};

struct Verdict {
    bool passed = true;
    std::string failure;                // why not, when not passed
};

Verdict Evaluate(const ExpectCommand &expectation, const ExpectationContext &context);

}  // namespace tarnsim
