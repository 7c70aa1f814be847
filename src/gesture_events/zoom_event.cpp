/*
 * Converts the changing distance between two pinching hands into signed zoom steps. _check_state
 * requires both pinches, and update relies on that, since the distance and frame count read both
 * stored gestures without a null check. Each update compares the new distance with the one kept
 * from the update before.
 */
#include "gesture_events/zoom_event.hpp"

#include <algorithm>
#include <cmath>

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

int zoom_frames_for_switch_setting() {
    // Settings of 0 and 1 become 2. _last_hands_dist is not cleared when a pinch ends, so with 0
    // the first update of a new pinch would be compared with the old pinch's distance.
    return std::max(2, hand_events::integer_setting("events/zoom/frames_for_switch", 0, 1000));
}

ZoomEvent::ZoomEvent(EventArgs&) : ZoomEvent() {}

ZoomEvent::ZoomEvent()
    : SimpleGestureEvent({"index_pinch"}, {"zoom"}, {"dom_hand", "off_hand"}),
      _n_frames_for_switch(zoom_frames_for_switch_setting()),
      _movement_threshold(hand_events::number_setting("events/zoom/movement_threshold", 0, 1)) {
    _gestures["dom_hand"]["index_pinch"] = nullptr;
    _gestures["off_hand"]["index_pinch"] = nullptr;
    _declare_trigger_arguments("zoom", {ArgKind::number});
}

void ZoomEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"zoom"}, "ZoomEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void ZoomEvent::_check_state() {
    _state =
        _gestures.at("dom_hand").at("index_pinch") != nullptr && _gestures.at("off_hand").at("index_pinch") != nullptr;
}

int ZoomEvent::_get_frames_held() const {
    // The later pinch decides: held for 10 and 3 frames, the pair counts as 3.
    return std::min(_gestures.at("dom_hand").at("index_pinch")->get_frames_held(),
                    _gestures.at("off_hand").at("index_pinch")->get_frames_held());
}

double ZoomEvent::_get_hands_dist() const {
    const HandPosition& pos1 = hand_events::last_hand_position(_gestures.at("dom_hand").at("index_pinch"));
    const HandPosition& pos2 = hand_events::last_hand_position(_gestures.at("off_hand").at("index_pinch"));
    const Coordinates tip1 = hand_events::landmark(pos1, "index_tip");
    const Coordinates tip2 = hand_events::landmark(pos2, "index_tip");
    double sum = 0.0;
    for (std::size_t i = 0; i < std::min(tip1.size(), tip2.size()); ++i)
        sum += (tip1[i] - tip2[i]) * (tip1[i] - tip2[i]);
    // Twice the distance over the summed heights is the distance in mean palm heights: tips 0.3
    // apart with palms of 0.2 and 0.1 give 0.6 / 0.3 = 2.
    const double total_palm_height = hand_events::palm_height(pos1) + hand_events::palm_height(pos2);
    return std::sqrt(sum) * 2.0 / total_palm_height;
}

void ZoomEvent::update() {
    const double hands_dist = _get_hands_dist();
    // Without the previous frame's distance (switched in during a two-hand pinch) there is no change yet.
    if (_last_hands_dist && _get_frames_held() >= _n_frames_for_switch) {
        // Positive when the hands move apart: from 2.0 to 2.1 passes about 0.1. A change equal to
        // the threshold sends nothing.
        const double speed = hands_dist - *_last_hands_dist;
        if (std::abs(speed) > _movement_threshold) _call_trigger("zoom", {speed});
    }
    // Stored even while the pinches are too young to zoom, so the first step sent covers one
    // update and not the whole waiting time.
    _last_hands_dist = hands_dist;
}

}  // namespace gestrel
