#include "stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace gestrel {

namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, sig)) _exit(128 + sig);  // second signal: out at once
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

void reset_stop_signals_for_tests() {
    set_handler(SIG_DFL);
    g_signal = 0;
}

}  // namespace gestrel
