/*
 * Adds an "off_hand" entry to the click-press event and lets it veto the state.
 */
#include "gesture_events/single_hand_exclusive_click_press_event.hpp"

namespace gestrel {

SingleHandExclusiveClickPressEvent::SingleHandExclusiveClickPressEvent(EventArgs& args)
    : SingleHandExclusiveClickPressEvent(args.required<std::string>("gesture_type")) {}

SingleHandExclusiveClickPressEvent::SingleHandExclusiveClickPressEvent(std::string gesture_type)
    : ClickPressEvent(std::move(gesture_type), {"off_hand"}) {
    _gestures["off_hand"][_gesture_type] = nullptr;
}

void SingleHandExclusiveClickPressEvent::_check_state() {
    const bool off_hand_holds = _gestures.at("off_hand").at(_gesture_type) != nullptr;
    // The veto also beats a click already held: the state turns false as soon as the other hand
    // makes the gesture.
    _state = !off_hand_holds && (_hand_holds() || _click_held);
}

}  // namespace gestrel
