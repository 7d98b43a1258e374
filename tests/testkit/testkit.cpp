#include "testkit.h"

namespace testkit {

void VirtualKernelTest::SetUp()
{
    boot_.clock = ntsim::ClockMode::Virtual;
    ntsim::Boot(boot_);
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

}  // namespace testkit
