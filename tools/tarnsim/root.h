// SPDX-License-Identifier: Apache-2.0
// root.h - the system root every program of the project plays %SystemRoot%
// in: --root DIR, else $TARN_ROOT, else /var/lib/tarn.
#pragma once

#include <string>

namespace tarnsim {

inline constexpr const char *kDefaultRoot = "/var/lib/tarn";
inline constexpr const char *kRootVariable = "TARN_ROOT";

// `option` is the --root value ("" when not given); `environment` the
// variable's value or null.
std::string ResolveRoot(const std::string &option, const char *environment);

}  // namespace tarnsim
