// SPDX-License-Identifier: Apache-2.0
// control: plays the Control Panel for a .cpl on this machine.  Loads the
// module, sends CPL_INIT, CPL_GETCOUNT and CPL_NEWINQUIRE, lists or opens
// its applets, sends CPL_EXIT; or calls the module's Install.
#include <dlfcn.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "system_root.h"
#include "win32standin.h"
#include "win32standin_host.h"

namespace {

using InstallProc = int(WINAPI *)(void);

constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

int Fail(const std::string &reason)
{
    std::cerr << "control: " << reason << "\n";
    return kExitFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Plays the Control Panel for a Control Panel applet module (.cpl): lists its applets, opens one, "
                 "or runs its installation entry."};
    std::string root;
    std::string module_path;
    bool list = false;
    bool install = false;
    int open = -1;
    std::string driver_host;
    app.add_option("--root", root, "system root (default: $TARN_ROOT, else /var/lib/tarn)");
    app.add_flag("--list", list, "print each applet's name and description");
    app.add_option("--open", open, "open applet N (CPL_DBLCLK)")->check(CLI::NonNegativeNumber);
    app.add_flag("--install", install, "call the module's Install and report its result");
    app.add_option("--driver-host", driver_host, "program the service manager starts for tarn (default: tarnd)");
    app.add_option("module", module_path, "the .cpl module")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? 0 : kExitBadArguments;
    }
    if (!list && !install && open < 0) {
        std::cerr << "control: nothing to do: give --list, --open N or --install\n";
        return kExitBadArguments;
    }
    if (install && (list || open >= 0)) {
        std::cerr << "control: --install goes alone\n";
        return kExitBadArguments;
    }

    win32host::SetSystemRoot(tarn::ResolveSystemRoot(root));
    if (!driver_host.empty()) win32host::SetDriverHostProgram(driver_host);
    // A path with a slash is opened as given, as the Control Panel opens its modules.
    std::string path = module_path.find('/') == std::string::npos ? "./" + module_path : module_path;
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return Fail(std::string("cannot load ") + module_path + ": " + ::dlerror());

    if (install) {
        auto entry = reinterpret_cast<InstallProc>(::dlsym(module, "Install"));
        if (entry == nullptr) return Fail(module_path + " has no Install entry");
        int result = entry();
        std::cout << "Install returned " << result << "\n";
        return result == 1 ? 0 : kExitFailed;
    }

    auto applet = reinterpret_cast<APPLET_PROC>(::dlsym(module, "CPlApplet"));
    if (applet == nullptr) return Fail(module_path + " has no CPlApplet entry");
    if (applet(nullptr, CPL_INIT, 0, 0) == 0) return Fail(module_path + " refused CPL_INIT");
    LONG count = applet(nullptr, CPL_GETCOUNT, 0, 0);
    int status = 0;
    for (LONG i = 0; i < count; ++i) {
        NEWCPLINFOA info{};
        info.dwSize = sizeof info;
        applet(nullptr, CPL_NEWINQUIRE, i, reinterpret_cast<LPARAM>(&info));
        info.szName[sizeof info.szName - 1] = '\0';
        info.szInfo[sizeof info.szInfo - 1] = '\0';
        if (list) std::cout << info.szName << "\n  " << info.szInfo << "\n";
        if (open == i) applet(nullptr, CPL_DBLCLK, i, info.lData);
    }
    if (open >= count) status = Fail("the module holds no applet " + std::to_string(open));
    for (LONG i = 0; i < count; ++i) applet(nullptr, CPL_STOP, i, 0);
    applet(nullptr, CPL_EXIT, 0, 0);
    return status;
}
