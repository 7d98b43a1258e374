// SPDX-License-Identifier: Apache-2.0
// win32standin_host.h - what a program that runs Win32 code on the stand-in
// sets up around it: the system root, the message-box handler, the clock,
// how the service control manager starts a service, and whether the caller
// is an administrator.  Nothing here exists on Windows; the applet never
// includes this header, its hosts (control, the dialogs' runner, tests) do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32standin.h"

namespace win32host {

// ---- the system root ------------------------------------------------------
// The directory that plays %SystemRoot% (GetWindowsDirectoryA).  Until set,
// the project's rule applies: $TARN_ROOT when set, else /var/lib/tarn.
void SetSystemRoot(const std::string &root);
std::string SystemRoot();
// ROOT/system32/config/registry.reg: HKEY_LOCAL_MACHINE.
std::string RegistryFilePath();
// A Win32 path as the stand-in opens it: the system root's own prefix stays,
// backslashes become slashes ("ROOT\system32\x" -> "ROOT/system32/x").
std::string HostPath(const std::string &win32_path);

// Handles of every kind (keys, service manager and services, files, the
// device) open in this process now: a leak check for tests.
size_t OpenHandleCount();

// ---- rights -------------------------------------------------------------------
// false plays a user without administrative rights: every open of the
// registry or the service manager for writing fails with
// ERROR_ACCESS_DENIED, as it does for a file the process cannot write.
void SetAdministrator(bool administrator);

// ---- message boxes ------------------------------------------------------------
struct MessageBoxCall {
    HWND owner = nullptr;
    std::string text;
    std::string caption;  // "Error" when the caller gave none, as Windows does
    UINT type = 0;        // MB_ICON* | MB_* buttons
};
// Answers a box with IDOK, IDCANCEL, ...  The dialogs install one that shows a
// real modal box; tests install a recorder.
using MessageBoxHandler = std::function<int(const MessageBoxCall &)>;
// Installs `handler` (empty: the default, which writes "caption: text" to
// stderr and answers IDOK for MB_OK and MB_OKCANCEL boxes, IDYES for
// MB_YESNO ones).  Returns the handler that was installed before.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// A handler that records every box and answers from a list (IDOK once the
// list is used up); for tests.
class MessageBoxRecorder {
public:
    explicit MessageBoxRecorder(std::vector<int> answers = {});
    ~MessageBoxRecorder();  // puts the previous handler back
    MessageBoxRecorder(const MessageBoxRecorder &) = delete;
    MessageBoxRecorder &operator=(const MessageBoxRecorder &) = delete;
    const std::vector<MessageBoxCall> &calls() const { return calls_; }
    void clear() { calls_.clear(); }

private:
    std::vector<MessageBoxCall> calls_;
    std::vector<int> answers_;
    size_t next_answer_ = 0;
    MessageBoxHandler previous_;
};

// ---- the clock ------------------------------------------------------------------
// Real (the default): GetTickCount counts milliseconds of the monotonic
// clock, Sleep sleeps.  Virtual: GetTickCount returns the virtual time and
// Sleep moves it forward at once, so a 200-second wait costs nothing.
void UseVirtualClock(DWORD start_ms = 0);
void UseRealClock();
// Every Sleep since the clock was chosen, in milliseconds, in order.
std::vector<DWORD> SleepCalls();

// ---- services -------------------------------------------------------------------
// How the service control manager runs a service it was asked to start.  The
// default host launches the driver host (tarnd) for the service "tarn";
// tests install scripted ones.
class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // StartServiceA: the service's registry key has been read (name,
    // ImagePath).  false with a Win32 error code refuses the start
    // (ERROR_SERVICE_ALREADY_RUNNING for a service that is not stopped).
    virtual bool Start(const std::string &name, const std::string &image_path, DWORD &error) = 0;
    // QueryServiceStatus: the service's state now.  Called for services that
    // exist in the registry; `status` arrives filled with the service type
    // and SERVICE_STOPPED.
    virtual void Query(const std::string &name, SERVICE_STATUS &status) = 0;
};
// Installs `host` (null: the default).  Returns the one installed before.
std::shared_ptr<ServiceHost> SetServiceHost(std::shared_ptr<ServiceHost> host);

// The default host's driver host program: $TARN_DRIVER_HOST when set, else
// the tarnd built beside this library.  Starting "tarn" runs
//   tarnd --root ROOT [--sim PORTS] [--interfaces LIST]
// detached, its messages in ROOT/tarnd.out, with the adapters the registry
// lists (DriverHostArguments); it is start-pending until the control
// device answers and stopped when the process is gone.
void SetDriverHostProgram(const std::string &path);
std::string DriverHostProgram();
// The adapter list of the registry as tarnd's arguments, in instance order:
// "--sim" with the ports of simulated adapters, "--interfaces" with the
// interfaces of real ones.  Empty when the registry lists none.
std::vector<std::string> DriverHostArguments();

// ---- modules ----------------------------------------------------------------------
// A module's resources on this machine: what the resource script holds on
// Windows.  A module exports one table under kResourceTableSymbol; LoadStringA
// and LoadIconA of an instance handle read the table of that module.
struct ResourceString {
    UINT id;
    const char *text;
};
struct ResourceIcon {
    UINT id;
    const unsigned char *data;  // the icon file's bytes
    unsigned size;
};
struct ResourceTable {
    const ResourceString *strings;
    unsigned string_count;
    const ResourceIcon *icons;
    unsigned icon_count;
};
inline constexpr const char *kResourceTableSymbol = "Win32StandinResources";

// The icon behind a handle LoadIconA returned (null for another handle).
const ResourceIcon *IconOf(HICON icon);

}  // namespace win32host
