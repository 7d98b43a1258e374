// SPDX-License-Identifier: Apache-2.0
// cell_text.h - numbers as the dialogs write them into entries and list
// cells, and read them back.
#pragma once

#include <string>

namespace qelzan::ui {

inline std::string Decimal(unsigned value) { return std::to_string(value); }

// The number an entry or a cell holds, read as the C library reads a leading
// decimal number; 0 for a text that holds none or one above 16 bits.
int NumberOf(const std::string &text);

}  // namespace qelzan::ui
