#include "startup.hpp"

#include <atomic>
#include <iostream>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_events/gestures_active_event.hpp"
#include "mode_controller.hpp"

namespace gestrel {
namespace {
std::atomic<bool> g_done{false};
}

void run_startup(const StartupHooks& hooks) {
    if (g_done.load()) return;
    Config::instance();
    register_core_handlers();
    for (const auto& hook : hooks.register_handlers) hook();
    bool controller = false;
    try {
        controller = hooks.game_controller_available && hooks.game_controller_available();
    } catch (...) {
        controller = false;
    }
    if (!controller) {
        std::cout << "ViGEmBus is not installed on machine" << std::endl;
        // The entry stays; binding one of its functions fails as creating the handler would.
        GestureEventHandlers::register_handler("GamingJoystick", " from GamingJoystick",
                                               [](HandlerContext&) -> HandlerFunctions {
                                                   throw RuntimeError(
                                                       "name 'GamingJoystick' is not defined: the virtual game "
                                                       "controller needs write access to /dev/uinput");
                                               });
    }
    register_core_events();
    for (const auto& hook : hooks.register_events) hook();
    for (const auto& hook : hooks.register_modules) hook();
    ModeController::load_settings();
    for (const auto& hook : hooks.after) hook();
    g_done.store(true);
}

bool startup_done() { return g_done.load(); }

void reset_startup_for_tests() { g_done.store(false); }

}  // namespace gestrel
