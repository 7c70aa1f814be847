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
    // The desktop back end says once what the controller needs when it is missing; only a check
    // that could not run, or no check at all, is said here.
    bool controller = false;
    if (!hooks.game_controller_available) {
        std::cout << "The virtual game controller is unavailable" << std::endl;
    } else {
        try {
            controller = hooks.game_controller_available();
        } catch (const std::exception& e) {
            std::cout << "The virtual game controller is unavailable: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "The virtual game controller is unavailable" << std::endl;
        }
    }
    if (!controller) {
        // The entry stays; binding one of its functions fails as creating the handler would.
        // It keeps the function names the joystick's own entry declared, so bindings are checked at the start
        // as with the controller.
        GestureEventHandlers::register_handler("GamingJoystick", " from GamingJoystick",
                                               GestureEventHandlers::declared_functions("GamingJoystick"),
                                               [](HandlerContext&) -> HandlerFunctions {
                                                   throw RuntimeError(
                                                       "GamingJoystick is unavailable: the virtual game "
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
