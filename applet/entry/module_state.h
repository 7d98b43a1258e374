// SPDX-License-Identifier: Apache-2.0
// module_state.h - the applet module's own state: its initialisation count
// and its module handle, found by name at CPL_INIT.
#pragma once

#include "win32platform.h"

namespace qelzan {

inline constexpr const char *kModuleFileName = "QelZan.cpl";

struct ModuleState {
    int init_count = 0;
    HMODULE module = nullptr;
};

ModuleState &Module();

}  // namespace qelzan
