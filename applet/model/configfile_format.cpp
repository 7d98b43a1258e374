// SPDX-License-Identifier: Apache-2.0
// configfile_format.cpp - formats tarnconfig.dat.
#include "configfile_format.h"

#include <cstdio>
#include <string_view>

namespace tarn {

namespace {

// Turns port records into CR LF text and swaps it in for the old file in one step. WriteConfigFile
// formats everything in memory, writes it to a temporary file, flushes and closes that, then
// renames it over the target. Once the temporary file exists, a failure up to and including the
// rename removes it and reports the errno text.
constexpr std::string_view kLineEnd = "\r\n";

int Flag(UCHAR value) { return value != 0 ? 1 : 0; }

}  // namespace

std::string FormatConfigLine(const PORT_CONFIG &record)
{
    // LACP counts 2 and aggregation 1, so both on gives 3, printed as 003.
    int mode = Flag(record.lacpEnabled) * 2 + Flag(record.aggregationEnabled);
    char line[64];
    std::snprintf(line, sizeof line, "%.3d:%.3d:%.3d:%d:%d:%d:%.3d", record.portnumber, mode,
                  record.Key, Flag(record.LACPActivity), Flag(record.LACPTimeout),
                  Flag(record.AggregatorPort), record.AggregatorIdentifier);
    return line;
}

std::string FormatConfigFile(const std::vector<PORT_CONFIG> &records)
{
    std::string text;
    text.append(kConfigFileHeader).append(kLineEnd);
    for (const auto &record : records) {
        text.append(FormatConfigLine(record)).append(kLineEnd);
    }
    text.append(kConfigFileTrailer).append(kLineEnd);
    return text;
}

}  // namespace tarn
