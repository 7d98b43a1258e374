// SPDX-License-Identifier: Apache-2.0
#include "host_threads.h"

#include <dirent.h>

namespace ntsim::detail {

bool SingleThreadedProcess()
{
    DIR *dir = opendir("/proc/self/task");
    // An unknown count is treated as several threads, so WaitVirtual waits out its grace period
    // before reporting a deadlock.
    if (dir == nullptr) return false;
    int threads = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++threads;
    }
    closedir(dir);
    return threads == 1;
}

}  // namespace ntsim::detail
