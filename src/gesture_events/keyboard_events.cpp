/*
 * Enters the two in-air keyboard event classes in the GestureEvents registry under the names given
 * as text.
 */
#include "gesture_events/keyboard_events.hpp"

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/keyboard_active_event.hpp"
#include "gesture_events/keyboard_click_event.hpp"

namespace gestrel {

void register_keyboard_events() {
    GestureEvents::register_event<KeyboardActiveEvent>("KeyboardActiveEvent");
    GestureEvents::register_event<KeyboardClickEvent>("KeyboardClickEvent");
}

}  // namespace gestrel
