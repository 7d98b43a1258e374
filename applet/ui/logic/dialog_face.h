// SPDX-License-Identifier: Apache-2.0
// dialog_face.h - what the main dialog's logic asks of the face that shows
// it: run the modal dialogs it opens, and show its own state again after a
// change.
#pragma once

namespace qelzan::ui {

class PortConfigurationDialog;
class AddPortsDialog;

class DialogFace {
public:
    virtual ~DialogFace() = default;
    // Run the dialog modally; true when it ended with OK.  The face calls the
    // dialog's Start first and forwards the user's clicks to it.
    virtual bool RunPortConfiguration(PortConfigurationDialog &dialog) = 0;
    virtual bool RunAddPorts(AddPortsDialog &dialog) = 0;
    virtual void RunAbout() = 0;
    // The main dialog's controls changed: show them again.
    virtual void Refresh() = 0;
};

}  // namespace qelzan::ui
