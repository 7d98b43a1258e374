// SPDX-License-Identifier: Apache-2.0
// main_dialog.h - the one call through which the Control Panel entry opens
// the main configuration dialog.
#pragma once

namespace qelzan {

// Builds the main configuration dialog without owner, runs it modally and
// destroys it when it ends.  The dialogs provide it (applet/ui); a build
// without them shows that no dialog is available.
void RunMainDialog();

// Text of that box.
inline constexpr const char *kNoDialogAvailable = "No configuration dialog is available in this build";

}  // namespace qelzan
