// SPDX-License-Identifier: Apache-2.0
// tarnsim: the tarn driver as a whole on the virtual clock, driven by a
// scenario file.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "app.h"

namespace {

// A verifier stop (a leak at driver unload among them) prints its report
// and aborts; the run then ends with exit code 3 and a line that says so.
extern "C" void OnAbort(int)
{
    static const char kMessage[] =
        "tarnsim: stopped by the kernel verifier (report above): the driver failed\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(3);
}

}  // namespace

int main(int argc, char **argv)
{
    std::signal(SIGABRT, OnAbort);
    return tarnsim::RunTarnsim(argc, argv, std::cout, std::cerr);
}
