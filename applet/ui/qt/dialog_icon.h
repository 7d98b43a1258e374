// SPDX-License-Identifier: Apache-2.0
// dialog_icon.h - the dialogs' icon (icon 128 of the applet): ports joined
// into one link.
#pragma once

#include <QIcon>

namespace qelzan::ui {

QIcon DialogIcon();

}  // namespace qelzan::ui
