// SPDX-License-Identifier: Apache-2.0
// sim_ports.h - finding the in-memory stand-in's adapters.
#pragma once

#include <cstdint>

#include "sim_adapter.h"

namespace testkit {

// The network's adapter for `port`; throws std::logic_error when the test
// never added one.
adaptersim::SimAdapter &AdapterFor(adaptersim::SimNetwork &network, uint16_t port);

}  // namespace testkit
