// SPDX-License-Identifier: Apache-2.0
// cell_text.cpp - numbers read back from the dialogs' texts.
#include "cell_text.h"

#include <cstdlib>

namespace qelzan::ui {

int NumberOf(const std::string &text)
{
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 0 || value > 0xFFFF) return 0;
    return static_cast<int>(value);
}

}  // namespace qelzan::ui
