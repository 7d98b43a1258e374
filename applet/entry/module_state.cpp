// SPDX-License-Identifier: Apache-2.0
// module_state.cpp - one module state per loaded library.
#include "module_state.h"

namespace qelzan {

ModuleState &Module()
{
    static ModuleState state;
    return state;
}

}  // namespace qelzan
