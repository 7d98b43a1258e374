// SPDX-License-Identifier: Apache-2.0
// configfile_format.h - the text of tarnconfig.dat as the applet writes it:
// a header comment, one line per port record, an end comment, every line
// ended with CR LF.
#pragma once

#include <string>
#include <vector>

#include "portconfig.h"

namespace tarn {

inline constexpr const char *kConfigFileHeader =
    ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier";
inline constexpr const char *kConfigFileTrailer = ";end of port details";

// One data line without its line end, e.g. "001:003:100:1:1:0:005".
std::string FormatConfigLine(const PORT_CONFIG &record);

// The whole file for the records in table order.
std::string FormatConfigFile(const std::vector<PORT_CONFIG> &records);

// Replaces the file at `path` with the formatted records.  The text goes to a
// temporary file in the same directory that is then renamed over `path`, so a
// failed write leaves the previous file as it was.  On failure returns false
// and, when `error` is given, stores a description there.
bool WriteConfigFile(const std::string &path, const std::vector<PORT_CONFIG> &records,
                     std::string *error);

}  // namespace tarn
