// SPDX-License-Identifier: Apache-2.0
// config_file_fuzzer.cpp - any bytes as tarnconfig.dat at registration.
//
// Input: one byte choosing the order in which ports 1 to 8 register, one
// byte naming the ports that unregister and register again afterwards
// (reading the file once more), then the file's bytes.  Every port has the
// simulated switch at its far end, and the clock runs past wait_while and a
// rebalancing period between the rounds, so that what the file made runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_system.h"
#include "input_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarnfuzz;
    InputBytes input(data, size);
    uint8_t order = input.Byte();
    uint8_t again = input.Byte();

    FuzzSystem system;
    system.WriteConfigBytes(input.Rest());
    std::vector<uint16_t> ports = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint16_t port : ports) system.AddPort(port, true);
    // The order byte picks one of the rotations, reversed or not.
    std::rotate(ports.begin(), ports.begin() + (order % ports.size()), ports.end());
    if (order & 0x80) std::reverse(ports.begin(), ports.end());

    for (uint16_t port : ports) system.Register(port);
    system.Advance(61 * kSecond);
    for (uint16_t port : ports) {
        if (again & (1u << (port - 1))) system.Unregister(port);
    }
    system.Advance(kSecond);
    for (uint16_t port : ports) {
        if (again & (1u << (port - 1))) system.Register(port);
    }
    system.Advance(61 * kSecond);
    system.Finish();
    return 0;
}
