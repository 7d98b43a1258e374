// SPDX-License-Identifier: Apache-2.0
#include "root.h"

namespace tarnsim {

// Takes the first source that is not empty; a variable set to nothing counts as absent.
std::string ResolveRoot(const std::string &option, const char *environment)
{
    if (!option.empty()) return option;
    if (environment != nullptr && *environment != '\0') return environment;
    return kDefaultRoot;
}

}  // namespace tarnsim
