/*
 * Publishes the virtual controller's methods as trigger functions that share one pad. The pad is
 * requested through a slot when the handler is built, and its creation also adds a mode-switch
 * listener that sends trigger values still waiting in the report.
 */
#include "gesture_event_handlers/game_handlers.hpp"

#include "gesture_event_handlers/gaming_joystick.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"

namespace gestrel {

void register_game_handlers() {
    GestureEventHandlers::register_handler(
        "GamingJoystick", " from GamingJoystick",
        {"press_action", "release_action", "joystick_left_move", "joystick_right_move", "joystick_left_trigger",
         "joystick_right_trigger"},
        [](HandlerContext& ctx) {
            // The pad is plugged in by its constructor. If that throws, the listener below is not
            // added.
            auto pad = ctx.slot<GamingJoystick>("gaming_joystick", [&ctx] {
                auto joystick = std::make_shared<GamingJoystick>();
                // Trigger writes send nothing: once a switch has removed a mode's events, the triggers
                // they released go out in a report of their own.
                ctx.on_mode_switch([weak = std::weak_ptr<GamingJoystick>(joystick)] {
                    // The weak pointer keeps the listener from prolonging the pad's life; once the
                    // pad is gone, lock() gives null and the call does nothing.
                    if (auto pad = weak.lock()) pad->send_pending();
                });
                return joystick;
            });
            // Each bound function takes the same shared pointer, so buttons, sticks and triggers
            // all change one report.
            return HandlerFunctions{
                trigger_method("press_action", pad, &GamingJoystick::press_action, {arg("button_name")}),
                trigger_method("release_action", pad, &GamingJoystick::release_action, {arg("button_name")}),
                trigger_method("joystick_left_move", pad, &GamingJoystick::joystick_left_move,
                               {arg("x_value"), arg("y_value")}),
                trigger_method("joystick_right_move", pad, &GamingJoystick::joystick_right_move,
                               {arg("x_value"), arg("y_value")}),
                trigger_method("joystick_left_trigger", pad, &GamingJoystick::joystick_left_trigger, {arg("value")}),
                trigger_method("joystick_right_trigger", pad, &GamingJoystick::joystick_right_trigger, {arg("value")}),
            };
        });
}

}  // namespace gestrel
