// SPDX-License-Identifier: Apache-2.0
// pid_file.h - ROOT/tarnd.pid while the service runs.
#pragma once

#include <string>

namespace tarnd {

class PidFile {
public:
    PidFile() = default;
    ~PidFile();  // removes the file it wrote
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

    // Writes this process's id and a line break; false with `error` set.
    bool Write(const std::string &path, std::string &error);

private:
    std::string path_;
};

}  // namespace tarnd
