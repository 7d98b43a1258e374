// SPDX-License-Identifier: Apache-2.0
// run_main_dialog.cpp - what CPL_DBLCLK opens: the main dialog, modal and
// without owner, on the host's QApplication or on one of the module's own.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "entry/main_dialog.h"
#include "main_dialog_widget.h"
#include "qt_message_box.h"

namespace qelzan {

namespace {

bool HaveDisplay()
{
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The module's own application object, made when the host has none and kept
// until the process ends: Qt allows one per process, and a second opening
// of the applet reuses it.
QApplication *ModuleApplication()
{
    static int argc = 1;
    static char name[] = "QelZan";
    static char *argv[] = {name, nullptr};
    static QApplication *application = new QApplication(argc, argv);
    return application;
}

}  // namespace

void RunMainDialog()
{
    if (QCoreApplication::instance() == nullptr) {
        if (!HaveDisplay()) {
            std::fprintf(stderr, "QelZan: no display to show the dialog on (set DISPLAY or QT_QPA_PLATFORM)\n");
            return;
        }
        ModuleApplication();
    } else if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        std::fprintf(stderr, "QelZan: the host's application object cannot show dialogs\n");
        return;
    }
    ui::QtMessageBoxes boxes;
    ui::MainDialogWidget dialog;
    dialog.Run();
}

}  // namespace qelzan
