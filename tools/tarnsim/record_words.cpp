// SPDX-License-Identifier: Apache-2.0
#include "record_words.h"


namespace tarnsim {

// Turns a port record's two flags into a mode number, LACP counting 2 and aggregation 1 (both give
// 3), and a selection value into its word.
unsigned ModeOf(const PORT_CONFIG &record)
{
    return (record.lacpEnabled ? 2u : 0u) + (record.aggregationEnabled ? 1u : 0u);
}

const char *SelectedName(ULONG selected)
{
    switch (selected) {
    case 0: return "unselected";
    case 1: return "selected";
    case 2: return "standby";
    default: return "?";
    }
}

}  // namespace tarnsim
