// port_table.h - the driver's port records (IOCTL_READ_ALL_PORTS) as a
// table, one line per registered port, and the words used for them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "portconfig.h"

namespace tarnsim {

unsigned ModeOf(const PORT_CONFIG &record);
const char *SelectedName(ULONG selected);

// Header line first.  `link` tells the adapter's link state of a port
// ("up", "down"); the records carry none.
std::vector<std::string> FormatPortTable(const std::vector<PORT_CONFIG> &records,
                                         const std::function<std::string(uint16_t)> &link);

}  // namespace tarnsim
