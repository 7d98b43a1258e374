// SPDX-License-Identifier: Apache-2.0
// status_text.h - NT status values as the timeline shows them.
#pragma once

#include <string>

#include "ntplatform.h"

namespace tarnsim {

// "STATUS_SUCCESS", or "0xC0000123" for a value without a name here.
std::string StatusText(NTSTATUS status);

}  // namespace tarnsim
