/*
 * Enters the hand events for games into the event registry, each under the text that
 * GestureEvents::get_event later looks up exactly. A second call only replaces the same entries.
 */
#include "gesture_events/game_events.hpp"

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/gun_move_event.hpp"
#include "gesture_events/hand_drive_event.hpp"
#include "gesture_events/joystick_event.hpp"
#include "gesture_events/mr_swipe_event.hpp"
#include "gesture_events/samurai_swipe_event.hpp"
#include "gesture_events/spiderman_thwip.hpp"

namespace gestrel {

// Each line uses the template overload, whose factory builds the class from an EventArgs and then
// calls finish(), so a class added here needs a constructor taking EventArgs&.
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
