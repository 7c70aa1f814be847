#include "stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace gestrel {

namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The folder a forced stop removes, as a C string the handler can read: written only while no handler
// reads it (g_folder_set false), then published.
char g_folder[PATH_MAX + 1];
std::atomic<bool> g_folder_set{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only touch lock-free atomics");

// The kernel's record of getdents64: inode (8 bytes), offset (8), record length (2), type (1), name.
constexpr std::size_t kRecordLength = 16;
constexpr std::size_t kRecordName = 19;

// Removes name (below the folder dir) and everything in it without following links, with calls that are
// safe in a signal handler only. Whatever cannot be removed stays.
void remove_tree_at(int dir, const char* name, int depth) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;  // a file or a link
    if (depth > 16) return;
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buffer[2048];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + kRecordLength, sizeof length);
            const char* child = buffer + at + kRecordName;
            if (length == 0) break;
            at += length;
            if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) continue;
            remove_tree_at(fd, child, depth + 1);
        }
    }
    close(fd);
    unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_folder_now() {
    if (!g_folder_set.load()) return;
    // Other threads may still write into it while it goes: a few rounds, until the folder itself is gone.
    for (int round = 0; round < 20; ++round) {
        remove_tree_at(AT_FDCWD, g_folder, 0);
        if (access(g_folder, F_OK) != 0 && errno == ENOENT) return;
    }
}

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, sig)) {  // second signal: out at once
        remove_folder_now();
        _exit(128 + sig);
    }
    errno = saved;
}

void set_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

}  // namespace

void install_stop_signal_handlers() { set_handler(on_stop_signal); }

void ignore_file_size_limit_signal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

int stop_signal_received() { return g_signal.load(); }

void remove_on_forced_stop(const std::filesystem::path& folder) {
    g_folder_set = false;
    const std::string text = folder.empty() ? std::string() : std::filesystem::absolute(folder).string();
    if (text.empty() || text.size() > PATH_MAX) return;
    std::memcpy(g_folder, text.c_str(), text.size() + 1);
    g_folder_set = true;
}

void reset_stop_signals_for_tests() {
    set_handler(SIG_DFL);
    g_signal = 0;
    g_folder_set = false;
}

}  // namespace gestrel
