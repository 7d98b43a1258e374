// SPDX-License-Identifier: Apache-2.0
// The leak check done at driver unload: every pool and contiguous block
// still allocated, every timer still armed, every DPC and work item still
// queued and every file handle still open.
#include "kernel_state.h"

namespace ntsim {

std::string UnloadReport()
{
    std::vector<std::string> lines;
    detail::ReportPool(lines);
    detail::ReportContiguous(lines);
    detail::ReportTimers(lines);
    detail::ReportFiles(lines);
    std::string report;
    for (const auto &line : lines) report += "  " + line + "\n";
    return report;
}

void CheckUnloadClean()
{
    std::string report = UnloadReport();
    if (!report.empty()) detail::Stop("resources left at driver unload", report);
}

}  // namespace ntsim
