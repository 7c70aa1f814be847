#include "platform/process_launcher.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/errors.hpp"

extern char** environ;

namespace gestrel::platform {

namespace {

namespace fs = std::filesystem;

// How long `open` waits for the opener to report a failure; a longer run counts as success.
constexpr std::chrono::milliseconds kOpenerAnswerTime{1500};

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool ProcessLauncher::is_address(const std::string& target) {
    // scheme ":" ... with a scheme of letters, digits, "+", "-", "." starting with a letter
    const auto colon = target.find(':');
    if (colon == std::string::npos || colon < 2) return false;  // "C:" style or no scheme
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = target[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

namespace {

void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// posix_spawn with a working directory; returns the child's pid or -1 with errno set. With `reap`, a
// detached thread collects the child's end; otherwise the caller must.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv, const std::string& working_dir,
            bool reap = true) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads its own process group, so terminal signals meant for us do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (reap) reap_later(pid);
    return pid;
}

// The opener's exit status when it ends within `limit`; none while it still runs (then it is reaped
// later: some openers stay with the program they started).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) {
            reap_later(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<std::string> ProcessLauncher::resolve(const std::string& program, const std::string& working_dir) {
    if (program.empty()) return std::nullopt;
    const fs::path base = working_dir.empty() ? fs::current_path() : fs::path(working_dir);
    if (program.find('/') != std::string::npos) {
        const fs::path p = fs::path(program).is_absolute() ? fs::path(program) : base / program;
        return is_executable_file(p) ? std::optional<std::string>(p.string()) : std::nullopt;
    }
    if (is_executable_file(base / program)) return (base / program).string();
    const char* path_env = std::getenv("PATH");
    std::stringstream dirs(path_env ? path_env : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / program;
        if (is_executable_file(candidate)) return candidate.string();
    }
    return std::nullopt;
}

bool ProcessLauncher::start(const std::vector<std::string>& argv, const std::string& working_dir) {
    if (argv.empty()) return false;
    const auto path = resolve(argv[0], working_dir);
    if (!path) return false;
    return spawn(*path, argv, working_dir) > 0;
}

void ProcessLauncher::open(const std::string& target) {
    std::string argument = target;
    if (!is_address(target)) {
        std::error_code ec;
        if (target.empty() || !fs::exists(target, ec))
            throw FileNotFoundError("The system cannot find the file specified: '" + target + "'");
        // An absolute path can never be read as an option of the opener.
        argument = fs::absolute(target, ec).string();
    }
    const auto opener = resolve("xdg-open", "/");
    if (!opener) throw RuntimeError("No program to open '" + target + "': xdg-open is not installed");
    const pid_t pid = spawn(*opener, {"xdg-open", argument}, "", false);
    if (pid < 0) throw RuntimeError("Cannot start xdg-open for '" + target + "': " + std::strerror(errno));
    if (const auto status = wait_for_exit(pid, kOpenerAnswerTime); status && *status != 0) {
        throw RuntimeError("xdg-open could not open '" + target + "' (exit status " + std::to_string(*status) +
                           "; is a program for this kind of file set up?)");
    }
}

}  // namespace gestrel::platform
