// SPDX-License-Identifier: Apache-2.0
#include "status_text.h"

#include "control_protocol.h"

namespace tarnsim {

// The project's one table of status names.
std::string StatusText(NTSTATUS status) { return tarn::control::StatusName(static_cast<uint32_t>(status)); }

}  // namespace tarnsim
