// SPDX-License-Identifier: Apache-2.0
// cpl_applet.cpp - CPlApplet, the Control Panel's entry: one applet, index 0.
#include <cstring>

#include "main_dialog.h"
#include "module_state.h"
#include "resource.h"
#include "win32platform.h"

namespace qelzan {

#if defined(__i386__)
static_assert(sizeof(NEWCPLINFOA) == 244, "NEWCPLINFOA is 244 bytes on i386");
#endif

namespace {

LONG Inquire(LPARAM index, LPCPLINFO info)
{
    if (info == nullptr) return 1;
    if (index == 0) {
        info->idIcon = IDI_APPLET;
        info->idName = IDS_APPLET_NAME;
        info->idInfo = IDS_APPLET_INFO;
    }
    info->lData = 0;
    return 1;
}

LONG NewInquire(LPARAM index, LPNEWCPLINFOA info)
{
    if (info == nullptr) return 1;
    if (index == 0) {
        HMODULE module = Module().module;
        info->dwFlags = 0;
        info->dwHelpContext = 0;
        info->hIcon = module != nullptr ? LoadIconA(module, MAKEINTRESOURCEA(IDI_APPLET)) : nullptr;
        info->szName[0] = '\0';
        info->szInfo[0] = '\0';
        if (module != nullptr) {
            LoadStringA(module, IDS_APPLET_NAME, info->szName, sizeof info->szName);
            LoadStringA(module, IDS_APPLET_INFO, info->szInfo, sizeof info->szInfo);
        }
    }
    info->dwSize = sizeof(NEWCPLINFOA);
    info->lData = 0;
    info->szHelpFile[0] = '\0';
    return 1;
}

}  // namespace

}  // namespace qelzan

TARN_APPLET_EXPORT LONG APIENTRY CPlApplet(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2)
{
    using namespace qelzan;
    (void)hwndCpl;  // the main dialog opens without owner
    switch (msg) {
    case CPL_INIT:
        ++Module().init_count;
        Module().module = GetModuleHandleA(kModuleFileName);
        return 1;
    case CPL_GETCOUNT: return 1;
    case CPL_INQUIRE: return Inquire(lParam1, reinterpret_cast<LPCPLINFO>(lParam2));
    case CPL_SELECT: return 0;
    case CPL_DBLCLK:
    case CPL_STARTWPARMSA:
        if (lParam1 == 0) RunMainDialog();
        return 1;
    case CPL_STOP: return 0;
    case CPL_EXIT: --Module().init_count; return 1;
    case CPL_NEWINQUIRE: return NewInquire(lParam1, reinterpret_cast<LPNEWCPLINFOA>(lParam2));
    default: return 0;
    }
}
