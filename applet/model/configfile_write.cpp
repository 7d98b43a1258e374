// SPDX-License-Identifier: Apache-2.0
// configfile_write.cpp - writes tarnconfig.dat on this machine, replacing the
// old file only once the new one is complete.
#include "configfile_format.h"

#include "replace_file.h"

namespace tarn {

bool WriteConfigFile(const std::string &path, const std::vector<PORT_CONFIG> &records,
                     std::string *error)
{
    files::ReplaceResult result = files::ReplaceFile(path, FormatConfigFile(records));
    if (!result.ok() && error) *error = result.error;
    return result.ok();
}

}  // namespace tarn
