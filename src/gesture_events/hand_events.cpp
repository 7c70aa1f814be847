/*
 * Enters ten hand event classes in the GestureEvents registry, one call per class, so that each is
 * known there by the text name given with it.
 */
#include "gesture_events/hand_events.hpp"

#include "gesture_events/click_press_event.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/hand_active_event.hpp"
#include "gesture_events/hand_depth_click_event.hpp"
#include "gesture_events/idle_state_change_event.hpp"
#include "gesture_events/palm_height_change_event.hpp"
#include "gesture_events/pen_drag_event.hpp"
#include "gesture_events/scroll_event.hpp"
#include "gesture_events/single_hand_exclusive_click_press_event.hpp"
#include "gesture_events/touch_press_event.hpp"
#include "gesture_events/zoom_event.hpp"

namespace gestrel {

// The text and the template argument are separate and the compiler does not compare them, so
// renaming a class leaves its registered name as it was until the string is changed too. A new
// event class needs its include above as well as a line here.
void register_hand_events() {
    GestureEvents::register_event<ClickPressEvent>("ClickPressEvent");
    GestureEvents::register_event<SingleHandExclusiveClickPressEvent>("SingleHandExclusiveClickPressEvent");
    GestureEvents::register_event<TouchPressEvent>("TouchPressEvent");
    GestureEvents::register_event<IdleStateChangeEvent>("IdleStateChangeEvent");
    GestureEvents::register_event<ScrollEvent>("ScrollEvent");
    GestureEvents::register_event<ZoomEvent>("ZoomEvent");
    GestureEvents::register_event<HandActiveEvent>("HandActiveEvent");
    GestureEvents::register_event<PalmHeightChangeEvent>("PalmHeightChangeEvent");
    GestureEvents::register_event<HandDepthClickEvent>("HandDepthClickEvent");
    GestureEvents::register_event<PenDragEvent>("PenDragEvent");
}

}  // namespace gestrel
