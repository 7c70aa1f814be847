/*
 * Drives a pen from one held gesture, with _click_held as the record of whether the pen is down.
 * Activations pass through _fresh before they reach the gesture table, and deactivations are noted
 * by _gap before they empty it. update() then compares the table with _click_held to choose
 * between press, update, waiting out a gap and release. Pressure is worked out last, for a pen
 * that is still down with a hand present.
 */
#include "gesture_events/pen_drag_event.hpp"

#include <algorithm>
#include <cmath>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_events/hand_event_support.hpp"

namespace gestrel {
namespace {}  // namespace

PenDragEvent::PenDragEvent(EventArgs& args) : PenDragEvent(args.required<std::string>("gesture_type")) {}

PenDragEvent::PenDragEvent(std::string gesture_type)
    : SimpleGestureEvent({gesture_type}, {"update", "update_pressure", "press", "release"}, {"hand"}),
      _gesture_type(std::move(gesture_type)),
      _max_pressure(hand_events::number_setting("handlers/pen/max_depth", -1, 1)),
      _min_pressure(hand_events::number_setting("handlers/pen/min_depth", -1, 1)),
      _depth_range(hand_events::number_setting("handlers/pen/depth_range", 1e-6, 2)),
      _pressure_enabled(Config::flag("handlers/pen/pressure_enabled")) {
    // The pressure step is the range / 1024: a range of 0 or less has no step.
    if (!(_depth_range > 0.0)) {
        throw ValueError("handlers/pen/depth_range must be above 0, not " + std::to_string(_depth_range) +
                         ": calibrate the pen depth with the hand nearer for the maximum than for the minimum");
    }
    _gestures["hand"][_gesture_type] = nullptr;
    for (const char* trigger : {"update", "press", "release"}) _declare_trigger_arguments(trigger, {});
    _declare_trigger_arguments("update_pressure", {ArgKind::integer});
}

int PenDragEvent::_calculate_pressure(double palm_height) const {
    const double increment = _depth_range / kMaxPressure;
    double pressure;
    if (palm_height <= _min_pressure) {
        pressure = 0.0;
    } else if (palm_height >= _max_pressure) {
        pressure = kMaxPressure;
    } else {
        pressure = (palm_height - _min_pressure) / increment;
    }
    // A range that disagrees with the two bounds could leave the scale; not-a-number gives no pressure.
    if (!(pressure > 0.0)) return 0;
    return static_cast<int>(std::min(pressure, static_cast<double>(kMaxPressure)));
}

void PenDragEvent::update() {
    // The first frame gives both "press" and, through the next block, "update".
    if (_state && !_click_held) {
        _click_held = true;
        _call_trigger("press");
    }
    if (_click_held) {
        if (_held() == nullptr) {
            if (_gap.bridges()) return;  // the pen stays down where it was
            _click_held = false;
            // _check_state had set this to true because the pen was down, so it is corrected along
            // with _click_held.
            _state = false;
            _call_trigger("release");
        } else {
            _call_trigger("update");
        }
    }
    // _click_held is tested again because the block above may have just released the pen. When it
    // is still set here, _held() is not null: the gap case has already returned.
    if (_pressure_enabled && _click_held) {
        const int pressure = _calculate_pressure(hand_events::palm_height(hand_events::last_hand_position(_held())));
        _call_trigger("update_pressure", {pressure});
    }
}

bool PenDragEvent::get_state() {
    _fresh.state_checked();
    return SimpleGestureEvent::get_state();
}

// Only a watched gesture arriving while the pen is up is put to _fresh. With the pen down, a hand
// coming back after a gap must be stored at once to go on with the same stroke. A gesture dropped
// here never enters the table and so cannot press.
void PenDragEvent::notify_gesture_activated(const GesturePtr& gesture) {
    auto type = _bodypart_name_to_type.find(gesture->get_bodypart_name());
    if (type != _bodypart_name_to_type.end() && type->second == "hand" && gesture->get_name() == _gesture_type &&
        !_click_held && !_fresh.starts(gesture)) {
        return;
    }
    SimpleGestureEvent::notify_gesture_activated(gesture);
}

void PenDragEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    if (_fresh.ignored(gesture)) return;
    // Must come before the base call, which empties the entry and would make this comparison fail.
    if (_click_held && _held() == gesture) _gap.gesture_ended(gesture);
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

void PenDragEvent::force_deactivate() {
    if (_click_held) _call_trigger("release");
}

// Staying true while the pen is down, even with no gesture, leaves it to update() to bridge the
// gap or release.
void PenDragEvent::_check_state() { _state = _held() != nullptr || _click_held; }

}  // namespace gestrel
