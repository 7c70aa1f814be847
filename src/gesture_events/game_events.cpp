#include "gesture_events/game_events.hpp"

#include "gesture_event_handlers/gaming_joystick.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/gun_move_event.hpp"
#include "gesture_events/hand_drive_event.hpp"
#include "gesture_events/joystick_event.hpp"
#include "gesture_events/mr_swipe_event.hpp"
#include "gesture_events/samurai_swipe_event.hpp"
#include "gesture_events/spiderman_thwip.hpp"

namespace gestrel {

void register_game_handlers() {
    GestureEventHandlers::register_handler("GamingJoystick", " from GamingJoystick", [](HandlerContext& ctx) {
        auto pad = ctx.slot<GamingJoystick>("gaming_joystick", [&ctx] {
            auto joystick = std::make_shared<GamingJoystick>();
            // Trigger writes send nothing: once a switch has removed a mode's events, the triggers
            // they released go out in a report of their own.
            ctx.on_mode_switch([weak = std::weak_ptr<GamingJoystick>(joystick)] {
                if (auto pad = weak.lock()) pad->send_pending();
            });
            return joystick;
        });
        return HandlerFunctions{
            trigger_method("press_action", pad, &GamingJoystick::press_action, {arg("button_name")}),
            trigger_method("release_action", pad, &GamingJoystick::release_action, {arg("button_name")}),
            trigger_method("joystick_left_move", pad, &GamingJoystick::joystick_left_move, {arg("x_value"), arg("y_value")}),
            trigger_method("joystick_right_move", pad, &GamingJoystick::joystick_right_move, {arg("x_value"), arg("y_value")}),
            trigger_method("joystick_left_trigger", pad, &GamingJoystick::joystick_left_trigger, {arg("value")}),
            trigger_method("joystick_right_trigger", pad, &GamingJoystick::joystick_right_trigger, {arg("value")}),
        };
    });
}

void register_game_events() {
    GestureEvents::register_event<JoystickButtonPressEvent>("JoystickButtonPressEvent");
    GestureEvents::register_event<JoystickWristEvent>("JoystickWristEvent");
    GestureEvents::register_event<HandDriveRotateEvent>("HandDriveRotateEvent");
    GestureEvents::register_event<HandDriveForwardBackwardEvent>("HandDriveForwardBackwardEvent");
    GestureEvents::register_event<HandDriveUpDownEvent>("HandDriveUpDownEvent");
    GestureEvents::register_event<GunMoveEvent>("GunMoveEvent");
    GestureEvents::register_event<MRSwipeEvent>("MRSwipeEvent");
    GestureEvents::register_event<SamuraiSwipeEvent>("SamuraiSwipeEvent");
    GestureEvents::register_event<SpidermanThwipEvent>("SpidermanThwipEvent");
}

}  // namespace gestrel
