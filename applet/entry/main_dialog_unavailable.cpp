// SPDX-License-Identifier: Apache-2.0
// main_dialog_unavailable.cpp - RunMainDialog of a build without the dialogs.
#include "main_dialog.h"

#include "apply_rules.h"
#include "win32platform.h"

namespace qelzan {

void RunMainDialog() { MessageBoxA(nullptr, kNoDialogAvailable, kModuleCaption, MB_ICONEXCLAMATION | MB_OK); }

}  // namespace qelzan
