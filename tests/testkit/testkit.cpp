// SPDX-License-Identifier: Apache-2.0
#include "testkit.h"

#include "lacpdu_rate.h"

namespace testkit {

void VirtualKernelTest::SetUp()
{
    boot_.clock = ntsim::ClockMode::Virtual;
    ntsim::Boot(boot_);
    // Every scenario keeps to the standard's LACPDU rate.
    WatchLacpduRate();
}

void VirtualKernelTest::TearDown()
{
    ntsim::Shutdown();
}

std::vector<std::string> DebugLinesWith(const std::string &text)
{
    std::vector<std::string> out;
    for (const auto &line : ntsim::DebugLines()) {
        if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

size_t CountInDebugText(const std::string &text)
{
    std::string all = ntsim::DebugText();
    size_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, since the
    // search advances by its length.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace testkit
