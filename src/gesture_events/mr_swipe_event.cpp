/*
 * Follows the middle fingertip through three stages: waiting for the centre, entering a side, and
 * staying on that side. _check_state sets _state from the hand gesture and drops all progress when
 * the hand is lost. While the state is true, update arms the event through check_is_centre, then
 * classifies each later frame with check_hand_pos and compares it with _previous_direction.
 */
#include "gesture_events/mr_swipe_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

namespace {

// Not only booleans count: a non-zero number and a non-empty text, list or object are true as
// well, so the text "false" is true.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_null()) return false;
    return !value.empty();
}

}  // namespace

// "sensitivity": frames the hand stays to one side before the side's trigger; the thresholds: fractions of
// the frame, the centre lying between them.
MRSwipeEvent::MRSwipeEvent(EventArgs& args)
    : MRSwipeEvent(truthy(args.required<Json>("horizontal")), args.required_number("sensitivity", 0, 100000),
                   args.required_number("threshold_min", 0, 1), args.required_number("threshold_max", 0, 1)) {
    // With both thresholds at 0.5, no x satisfies 0.5 < x and x <= 0.5, so the event could never
    // start.
    if (!(_threshold_min < _threshold_max)) {
        throw ValueError(args.place("threshold_min") + " must be below " + args.place("threshold_max") +
                         ", or no place is the centre");
    }
}

MRSwipeEvent::MRSwipeEvent(bool horizontal, double sensitivity, double threshold_min, double threshold_max)
    : SimpleGestureEvent({"mr_swipe"}, {"right", "up", "left", "press", "down"}, {"hand"}),
      _horizontal(horizontal),
      _sensitivity(sensitivity),
      _threshold_min(threshold_min),
      _threshold_max(threshold_max) {
    _gestures["hand"]["mr_swipe"] = nullptr;
    _declare_trigger_arguments("press", {ArgKind::text});
    for (const char* side : {"right", "up", "left", "down"}) _declare_trigger_arguments(side, {});
}

void MRSwipeEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    if (_horizontal) {
        hand_events::require_triggers(funcs, {"press", "left", "right"}, "MRSwipeEvent");
    } else {
        hand_events::require_triggers(funcs, {"press", "up", "down"}, "MRSwipeEvent");
    }
    SimpleGestureEvent::set_trigger_functions(funcs);
}

bool MRSwipeEvent::check_is_centre(double x, double y) const {
    return _threshold_min < x && x <= _threshold_max && _threshold_min < y && y <= _threshold_max;
}

std::optional<std::string> MRSwipeEvent::check_hand_pos(double x, double y) const {
    const double v = _horizontal ? x : y;
    // The limits match check_is_centre: with 0.35 and 0.65, a value of 0.65 is still in the band
    // while 0.35 already belongs to the lower side. Only the event's own axis counts here, whereas
    // starting needs both.
    if (v > _threshold_max) return _horizontal ? "right" : "up";
    if (v <= _threshold_min) return _horizontal ? "left" : "down";
    return std::nullopt;
}

void MRSwipeEvent::_check_state() {
    _state = _gestures.at("hand").at("mr_swipe") != nullptr;
    if (!_state) {
        _started = false;
        _counter = 0;
        _previous_direction.reset();
    }
}

void MRSwipeEvent::update() {
    if (!_state) return;
    const Coordinates tip =
        hand_events::landmark(hand_events::last_hand_position(_gestures.at("hand").at("mr_swipe")), "middle_tip");
    if (!_started) {
        // The frame that finds the centre only arms the event; directions are judged from the next
        // frame on.
        _started = check_is_centre(tip.x(), tip.y());
        return;
    }
    const auto direction = check_hand_pos(tip.x(), tip.y());
    if (direction) {
        const bool same = _previous_direction && *_previous_direction == *direction;
        _counter = same ? _counter + 1 : 0;
        // With a sensitivity of 3, the first frame on a side calls "press" with the counter at 0,
        // the next three (1, 2, 3) are silent, and from the fifth frame (4 > 3) the side's own
        // trigger is called.
        if (!same) {
            _call_trigger("press", {*direction});
        } else if (_counter > _sensitivity) {
            _call_trigger(*direction);
        }
    }
    // The empty text differs from every side, so returning to the band and leaving again on the
    // same side restarts the count and calls "press" again. The centre square need not be visited
    // again for that.
    _previous_direction = direction.value_or("");
}

}  // namespace gestrel
