// SPDX-License-Identifier: Apache-2.0
// temp_root.h - a system root of a test's own for programs started from it
// (tarnd, the Win32 stand-in), made with a unique name and removed whole.
#pragma once

#include <string>

namespace testkit {

// /tmp/tarn-TAG-XXXXXX holding system32/drivers and system32/config; empty
// when it cannot be made.
std::string MakeTempRoot(const std::string &tag);
// Removes it and all below it, also where a test took away its rights.
void RemoveTempRoot(const std::string &root);

}  // namespace testkit
