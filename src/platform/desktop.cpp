/*
 * Keeps the process-wide back end behind one mutex: the getters create a recording one on first
 * use, and a swap retires the old instance instead of freeing it.
 */
#include "platform/desktop.hpp"

#include <mutex>
#include <vector>

#include "platform/recording_desktop.hpp"
#include "platform/x11_desktop.hpp"

namespace gestrel::platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<Desktop> g_desktop;
// Replaced instances stay alive: another thread may still hold the reference desktop() gave it.
std::vector<std::shared_ptr<Desktop>> g_retired;

// The caller must already hold g_mutex; it is not recursive, so locking here would deadlock.
std::shared_ptr<Desktop> current_locked() {
    if (!g_desktop) g_desktop = std::make_shared<RecordingDesktop>();
    return g_desktop;
}

}  // namespace

Desktop& desktop() {
    std::lock_guard lock(g_mutex);
    return *current_locked();
}

std::shared_ptr<Desktop> desktop_ptr() {
    std::lock_guard lock(g_mutex);
    return current_locked();
}

std::shared_ptr<Desktop> set_desktop(std::shared_ptr<Desktop> instance) {
    std::lock_guard lock(g_mutex);
    // Empty if no desktop was ever requested or set, as this bypasses current_locked().
    auto previous = g_desktop;
    if (previous) g_retired.push_back(previous);
    // Null resets to a fresh recorder.
    g_desktop = instance ? std::move(instance) : std::make_shared<RecordingDesktop>();
    return previous;
}

std::shared_ptr<Desktop> install_default_desktop() {
    std::shared_ptr<Desktop> chosen = X11Desktop::open();
    if (chosen) set_desktop(chosen);
    return chosen;
}

}  // namespace gestrel::platform
