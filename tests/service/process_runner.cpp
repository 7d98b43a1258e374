// SPDX-License-Identifier: Apache-2.0
// process_runner.cpp - fork and exec with pipes and deadlines.
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// Launches child processes with fork and exec in two ways. RunProgram blocks: it drains both
// output pipes through poll until they close or the deadline passes, then reaps the child.
// BackgroundProcess sends the output to a file and keeps the pid, and its methods share pid_,
// exited_ and status_ so that the child is reaped just once. Running is the step that collects an
// exit; Signal and Wait both go through it.
extern char **environ;

namespace servicetest {

namespace {

// The pointers borrow from program and args, so both must outlive the exec; the null pointer marks
// the end, as execve requires.
std::vector<char *> Argv(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult RunProgram(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
              std::chrono::milliseconds deadline)
{
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    // argv and envp are built before the fork, since a child forked from a process with threads
    // may not be able to allocate.
    std::vector<char *> argv = Argv(program, args);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const std::string &assignment : env) envp.push_back(const_cast<char *>(assignment.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    auto until = std::chrono::steady_clock::now() + deadline;
    // Both pipes are watched together: draining one first would hang if the child filled the other
    // and blocked on its write.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    bool killed = false;
    while (open_pipes > 0) {
        // The cast drops fractions, so less than one millisecond left counts as the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (pollfd &fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open_pipes;
            } else {
                (&fd == &fds[0] ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = killed ? -1 : ExitCode(status);
    return result;
}

BackgroundProcess::~BackgroundProcess()
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

bool BackgroundProcess::Start(const std::string &program, const std::vector<std::string> &args,
                              const std::string &output_path)
{
    std::vector<char *> argv = Argv(program, args);
    int log = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(log);
    if (pid < 0) return false;
    // True means the fork worked; a failed exec shows up later as exit code 127 from Wait.
    pid_ = pid;
    exited_ = false;
    return true;
}

bool BackgroundProcess::Running()
{
    // Once the exit is collected the pid may be reused, so exited_ stops any further waitpid or
    // kill on it.
    if (pid_ <= 0 || exited_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
}

void BackgroundProcess::Signal(int signal)
{
    if (Running()) ::kill(pid_, signal);
}

int BackgroundProcess::Wait(std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + deadline;
    // Running is tried before the deadline, so a zero deadline still returns the code of a child
    // that has already exited.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ExitCode(status_);
}

}  // namespace servicetest
