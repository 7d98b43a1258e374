// SPDX-License-Identifier: Apache-2.0
// system_root.h - a \SystemRoot of the test's own for the stand-in kernel,
// holding system32\drivers and, when written, tarnconfig.dat.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "portconfig.h"

namespace testkit {

// <temp>/tarn-<tag>-<pid>-<Suite.Test>, made empty on construction and
// removed with the object.  Make it in the fixture's constructor: the name
// comes from the running test.
class TempSystemRoot {
public:
    explicit TempSystemRoot(const std::string &tag);
    ~TempSystemRoot();
    TempSystemRoot(const TempSystemRoot &) = delete;
    TempSystemRoot &operator=(const TempSystemRoot &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // What BootOptions::system_root takes.
    std::string string() const { return path_.string(); }

    // ROOT/system32/drivers/tarnconfig.dat
    std::filesystem::path ConfigPath() const;
    // The file as the applet writes it: header, one line per record,
    // trailer.  Throws when it cannot be written.
    void WriteConfig(const std::vector<PORT_CONFIG> &records) const;
    // The file with exactly these bytes.  Throws when it cannot be written.
    void WriteConfigBytes(const std::string &bytes) const;
    void RemoveConfig() const;

private:
    std::filesystem::path path_;
};

}  // namespace testkit
