/*
 * Runs a program with fork and exec and gathers what it writes through two pipes. Standard output
 * is read after a timed poll, while standard error is non-blocking and emptied whenever err() is
 * called, so one thread can serve both. wait_for_output() and wait() append to the same _out and
 * _err, so text read by one is there for the other. Once _ended is set, the pid is neither waited
 * for nor signalled again.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace gestrel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::map<std::string, std::optional<std::string>>& env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // execv wants a null-terminated array and does not search PATH, so argv[0] must be a path;
        // a relative one is resolved from `cwd`, as chdir came first.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit keeps the forked copy from running the parent's exit handlers and flushing its
        // buffers a second time.
        _exit(127);
    }
    // While the parent held a write end open, reading would not see the end of the output after
    // the child is gone.
    close(out[1]);
    close(err[1]);
    _out_fd = out[0];
    _err_fd = err[0];
    // err() reads until nothing is left, which would block on an empty pipe without this flag.
    fcntl(_err_fd, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    kill();
    if (_out_fd >= 0) close(_out_fd);
    if (_err_fd >= 0) close(_err_fd);
}

void ChildProcess::_drain(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (_out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{_out_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(_out_fd, buffer, sizeof buffer);
        if (n <= 0) return _out.find(text) != std::string::npos;  // output ended
        _out.append(buffer, static_cast<std::size_t>(n));
        err();  // keeps the child from blocking on a full error pipe
    }
    return true;
}

const std::string& ChildProcess::err() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(_err_fd, buffer, sizeof buffer)) > 0) _err.append(buffer, static_cast<std::size_t>(n));
    return _err;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!_ended) {
        int status = 0;
        const pid_t r = waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            _ended = true;
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        // Reading while waiting keeps a child that fills its output pipe from blocking before it
        // can exit.
        _drain(_out_fd, _out, std::chrono::milliseconds(20));
        err();
    }
    _drain(_out_fd, _out, std::chrono::milliseconds(0));
    err();
    return _status;
}

void ChildProcess::kill() {
    if (_ended || _pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    // Reaps the child, so no zombie stays; SIGKILL cannot be caught, so no time limit is given.
    waitpid(_pid, &status, 0);
    _ended = true;
    _status = -1;
}

void ChildProcess::signal(int sig) {
    if (!_ended && _pid > 0) ::kill(_pid, sig);
}

}  // namespace gestrel::test
