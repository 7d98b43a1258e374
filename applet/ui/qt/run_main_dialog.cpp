// SPDX-License-Identifier: Apache-2.0
// run_main_dialog.cpp - what CPL_DBLCLK opens: the main dialog, modal and
// without owner, on the host's QApplication or on one of the module's own.
#include <dlfcn.h>

#include <QApplication>

#include <cstdlib>

#include "entry/main_dialog.h"
#include "main_dialog_widget.h"
#include "qt_message_box.h"
#include "texts.h"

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
    static QApplication *application = [] {
        // The application object outlives this call; a host that unloads the
        // module afterwards must not take the code it runs with it.
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void *>(&ModuleApplication), &self) && self.dli_fname)
            ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return new QApplication(argc, argv);
    }();
    return application;
}

}  // namespace

void RunMainDialog()
{
    if (QCoreApplication::instance() == nullptr) {
        if (!HaveDisplay()) {
            MessageBoxA(nullptr, ui::text::kNoDisplay, ui::text::kModuleName, MB_OK | MB_ICONHAND);
            return;
        }
        ModuleApplication();
    } else if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        MessageBoxA(nullptr, ui::text::kNoWidgetApplication, ui::text::kModuleName, MB_OK | MB_ICONHAND);
        return;
    }
    // Boxes show as Qt boxes, unless the host answers them itself.
    win32host::MessageBoxHandler host = win32host::SetMessageBoxHandler(ui::ShowQtMessageBox);
    if (host) win32host::SetMessageBoxHandler(host);
    {
        ui::MainDialogWidget dialog;
        dialog.Run();
    }
    win32host::SetMessageBoxHandler(host);
}

}  // namespace qelzan
