// SPDX-License-Identifier: Apache-2.0
// replay.h - tarnsim --replay SEED: one seed of the seeded simulation run
// again with its timeline, and, when it fails, shrunk.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tarnsim {

// `steps`: "" for every step, else 1-based step numbers ("2,9,23");
// `ignore`: invariants not checked, comma-separated.  Returns 0 when every
// invariant held, 1 when one did not, 2 for bad steps.
int ReplaySeed(uint64_t seed, const std::string &steps, const std::string &ignore, std::ostream &out,
               std::ostream &err);

}  // namespace tarnsim
