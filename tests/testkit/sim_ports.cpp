// SPDX-License-Identifier: Apache-2.0
#include "sim_ports.h"

#include <stdexcept>
#include <string>

namespace testkit {

adaptersim::SimAdapter &AdapterFor(adaptersim::SimNetwork &network, uint16_t port)
{
    adaptersim::SimAdapter *adapter = network.FindPort(port);
    if (adapter == nullptr) throw std::logic_error("no adapter for port " + std::to_string(port));
    return *adapter;
}

}  // namespace testkit
