/*
 * Gives the time from a replaceable source, or from the steady clock while none is set.
 */
#include "core/clock.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace gestrel {

namespace {

std::mutex g_mutex;
std::shared_ptr<const ClockSource> g_source;

}  // namespace

double clock_seconds() {
    std::shared_ptr<const ClockSource> source;
    {
        // Only the pointer is copied under the lock. The source runs outside it, so it may call
        // set_clock() itself, and the copy keeps it alive until it returns.
        std::lock_guard lock(g_mutex);
        source = g_source;
    }
    if (source) return (*source)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_clock(ClockSource source) {
    auto next = source ? std::make_shared<const ClockSource>(std::move(source)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_source = std::move(next);
}

}  // namespace gestrel
