#pragma once
// Starts a program as a child process with its own working directory and environment changes, and
// collects its output lines.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gestrel::test {

class ChildProcess {
public:
    // `env`: variables to set; a variable mapped to nothing is removed.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess();  // kills the child when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line holding `text` arrives (true), the output ends or the time
    // is up (false).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the child's end; its exit status, or -1 when it was killed or did not end in time.
    int wait(std::chrono::milliseconds timeout);
    void kill();
    void signal(int sig);  // sends `sig` while the child runs

    const std::string& out() const { return _out; }
    const std::string& err();  // what it wrote to standard error so far

private:
    void _drain(int fd, std::string& into, std::chrono::milliseconds timeout);
    int _pid = -1;
    int _out_fd = -1;
    int _err_fd = -1;
    int _status = -1;
    bool _ended = false;
    std::string _out;
    std::string _err;
};

}  // namespace gestrel::test
