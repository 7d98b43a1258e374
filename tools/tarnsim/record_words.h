// SPDX-License-Identifier: Apache-2.0
// record_words.h - the words tarnsim uses for the driver's port records.
#pragma once

#include "portconfig.h"

namespace tarnsim {

unsigned ModeOf(const PORT_CONFIG &record);
const char *SelectedName(ULONG selected);

}  // namespace tarnsim
