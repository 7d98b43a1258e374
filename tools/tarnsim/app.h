// SPDX-License-Identifier: Apache-2.0
// app.h - the tarnsim command line: options, reading and checking the
// scenario, the run, and the exit code.
#pragma once

#include <ostream>

namespace tarnsim {

// 0 all expectations met, 1 an expectation failed, 2 bad input (usage,
// scenario, root), 3 the driver did not load.  A leak at unload is a
// verifier stop that ends the process (see main.cpp).
int RunTarnsim(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

}  // namespace tarnsim
