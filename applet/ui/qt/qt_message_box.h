// SPDX-License-Identifier: Apache-2.0
// qt_message_box.h - MessageBoxA shown as a modal Qt box: the caption, the
// text, the icon and the buttons of its style, and the answer as its id.
#pragma once

#include "win32standin_host.h"

namespace qelzan::ui {

int ShowQtMessageBox(const win32host::MessageBoxCall &call);

// Installs ShowQtMessageBox as the stand-in's handler for the object's life.
class QtMessageBoxes {
public:
    QtMessageBoxes();
    ~QtMessageBoxes();
    QtMessageBoxes(const QtMessageBoxes &) = delete;
    QtMessageBoxes &operator=(const QtMessageBoxes &) = delete;

private:
    win32host::MessageBoxHandler previous_;
};

}  // namespace qelzan::ui
