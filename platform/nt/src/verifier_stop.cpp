// SPDX-License-Identifier: Apache-2.0
// Verifier stops: the report goes to stderr and the process aborts, as a
// checked kernel would stop the machine.
#include <cstdio>
#include <cstdlib>

#include "kernel_state.h"

namespace ntsim {
namespace detail {

// Prints a reason and optional details to stderr, then aborts, so control does not return to the
// caller. VerifierStop and RtlAssert both end here, and the Hex overloads format pointers and
// numbers for such reports.
void Stop(const std::string &reason, const std::string &details)
{
    std::fprintf(stderr, "VERIFIER STOP: %s\n", reason.c_str());
    if (!details.empty()) {
        std::fputs(details.c_str(), stderr);
        if (details.back() != '\n') std::fputc('\n', stderr);
    }
    // Flushed explicitly because abort need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

std::string Hex(const void *p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

std::string Hex(uint64_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace detail

void VerifierStop(const std::string &reason) { detail::Stop(reason); }

}  // namespace ntsim

// Builds the report from whatever the assertion supplies: a null expression or file name prints as
// "?", and a null message is left out.
extern "C" VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
                                PSTR Message)
{
    std::string details = "  at " + std::string(FileName ? static_cast<const char *>(FileName) : "?") +
                          ":" + std::to_string(LineNumber);
    if (Message != nullptr) details += "\n  " + std::string(Message);
    ntsim::detail::Stop("assertion failed: " +
                            std::string(FailedAssertion ? static_cast<const char *>(FailedAssertion)
                                                        : "?"),
                        details);
}
