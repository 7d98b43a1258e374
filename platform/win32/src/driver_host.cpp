// SPDX-License-Identifier: Apache-2.0
// driver_host.cpp - the default ServiceHost: starting "tarn" runs the driver
// host (tarnd) detached on the same system root with the adapters the
// registry lists; it is start-pending until the control device answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "adapter_entries.h"
#include "registry_file.h"
#include "socket_io.h"
#include "standin_state.h"
#include "system_root.h"
#include "win32standin_host.h"

#ifndef TARN_DEFAULT_DRIVER_HOST
#define TARN_DEFAULT_DRIVER_HOST "tarnd"
#endif

namespace {

constexpr DWORD kStartWaitHintMs = 10000;

std::mutex g_program_mutex;
std::string g_program;

bool EndsWithNoCase(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && ::strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

bool DeviceAnswers(const std::string &root)
{
    sockaddr_un address;
    if (!tarn::control::UnixAddress(tarn::ControlSocketPath(root), address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answers = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

class DriverHost : public win32host::ServiceHost {
public:
    bool Start(const std::string &name, const std::string &image_path, DWORD &error) override
    {
        // Only tarn's driver has a host on this machine.
        if (!EndsWithNoCase(image_path, "\\tarn.sys")) {
            error = ERROR_FILE_NOT_FOUND;
            return false;
        }
        std::string root = win32host::SystemRoot();
        SERVICE_STATUS status{};
        Query(name, status);
        if (status.dwCurrentState != SERVICE_STOPPED) {
            error = ERROR_SERVICE_ALREADY_RUNNING;
            return false;
        }
        std::vector<std::string> args = {win32host::DriverHostProgram(), "--root", root};
        for (const std::string &arg : win32host::DriverHostArguments()) args.push_back(arg);
        std::string output = root + "/tarnd.out";

        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
        if (pid == 0) {
            // A service outlives the program that started it.
            ::setsid();
            int null_fd = ::open("/dev/null", O_RDONLY);
            int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (null_fd >= 0) ::dup2(null_fd, 0);
            if (out_fd >= 0) {
                ::dup2(out_fd, 1);
                ::dup2(out_fd, 2);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        launched_[name] = Launch{pid, root, 0, false, 0};
        return true;
    }

    void Query(const std::string &name, SERVICE_STATUS &status) override
    {
        std::string root = win32host::SystemRoot();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = launched_.find(name);
        Launch *launch = it != launched_.end() && it->second.root == root ? &it->second : nullptr;
        if (launch != nullptr && !launch->exited) {
            int wait_status = 0;
            if (::waitpid(launch->pid, &wait_status, WNOHANG) == launch->pid) {
                launch->exited = true;
                launch->exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            }
        }
        bool is_tarn = ::strcasecmp(name.c_str(), "tarn") == 0;
        if (is_tarn && DeviceAnswers(root)) {
            status.dwCurrentState = SERVICE_RUNNING;
            return;
        }
        if (launch != nullptr && !launch->exited) {
            status.dwCurrentState = SERVICE_START_PENDING;
            status.dwWaitHint = kStartWaitHintMs;
            status.dwCheckPoint = ++launch->check_point;
            return;
        }
        status.dwCurrentState = SERVICE_STOPPED;
        if (launch != nullptr && launch->exit_code != 0) {
            status.dwWin32ExitCode = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
            status.dwServiceSpecificExitCode = static_cast<DWORD>(launch->exit_code);
        }
    }

private:
    struct Launch {
        pid_t pid;
        std::string root;
        DWORD check_point;
        bool exited;
        int exit_code;
    };
    std::mutex mutex_;
    std::map<std::string, Launch> launched_;
};

}  // namespace

std::shared_ptr<win32host::ServiceHost> DefaultServiceHost() { return std::make_shared<DriverHost>(); }

namespace win32host {

void SetDriverHostProgram(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_program_mutex);
    g_program = path;
}

std::string DriverHostProgram()
{
    {
        std::lock_guard<std::mutex> lock(g_program_mutex);
        if (!g_program.empty()) return g_program;
    }
    const char *from_environment = std::getenv("TARN_DRIVER_HOST");
    if (from_environment != nullptr && *from_environment != '\0') return from_environment;
    return TARN_DEFAULT_DRIVER_HOST;
}

std::vector<std::string> DriverHostArguments()
{
    tarn::registry::Key hklm;
    if (!tarn::registry::LoadRegistryFile(RegistryFilePath(), hklm).ok()) return {};
    std::string sim;
    std::string interfaces;
    for (const tarn::registry::AdapterEntry &entry : tarn::registry::ReadAdapterEntries(hklm)) {
        std::string &list = entry.interface.empty() ? sim : interfaces;
        if (!list.empty()) list += ",";
        list += entry.interface.empty() ? std::to_string(entry.PortNumber()) : entry.interface;
    }
    std::vector<std::string> args;
    if (!sim.empty()) args.insert(args.end(), {"--sim", sim});
    if (!interfaces.empty()) args.insert(args.end(), {"--interfaces", interfaces});
    return args;
}

}  // namespace win32host
