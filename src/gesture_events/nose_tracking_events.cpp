/*
 * Turns the tracked nose into pointer movement in two ways. NoseTrackingEvent reports a smoothed
 * position relative to the first point it saw. The two direction events report steps instead: each
 * update reads the box centre afresh and passes it to the shared _displacement, which measures how
 * far the nose is outside the box. They differ in when they are active, and the variant with a box
 * also reports the nose point after each move.
 */
#include "gesture_events/nose_tracking_events.hpp"

#include <algorithm>
#include <cmath>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "gesture_event_handlers/nose_box_settings.hpp"
#include "gesture_events/hand_event_support.hpp"
#include "gesture_events/head_event_support.hpp"

namespace gestrel {

namespace {

constexpr const char* kPosition = "nose_position_gesture";
// The order is part of the logic: _displacement treats the first two entries as horizontal and the
// last two as vertical, and subtracts them in pairs by index.
constexpr const char* kDirections[] = {"nose_right_gesture", "nose_left_gesture", "nose_up_gesture",
                                       "nose_down_gesture"};

std::array<double, 2> box_centre() { return {nose_box_centre_x_setting(), nose_box_centre_y_setting()}; }

}  // namespace

NoseTrackingEvent::NoseTrackingEvent(EventArgs&) : SimpleGestureEvent({kPosition}, {"move", "level_change"}, {"head"}) {
    _gestures["head"][kPosition] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
    _declare_trigger_arguments("level_change", {});
}

void NoseTrackingEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"move", "level_change"}, "NoseTrackingEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void NoseTrackingEvent::_check_state() { _state = _gestures.at("head").at(kPosition) != nullptr; }

void NoseTrackingEvent::update() {
    const GesturePtr& gesture = _gestures.at("head").at(kPosition);
    const Coordinates nose = head_events::nose_point(gesture);
    const auto [x, y] = _filter(nose.x(), nose.y(), clock_seconds(), head_events::face_size(gesture));
    // The first smoothed point becomes the reference and is kept, so the first call is move(0.5,
    // 0.5). With a reference x of 0.4, a later x of 0.45 is reported as 0.55.
    if (!_centre) _centre = {x, y};
    _call_trigger("move", {0.5 + x - _centre->first, 0.5 + y - _centre->second});
}

void NoseTrackingEvent::force_deactivate() { _call_trigger("level_change"); }

// Factor and box size are read once, here, while the centre is read in each update; a new size or
// factor reaches only events created afterwards.
NoseDirectionEventBase::NoseDirectionEventBase(NameSet gesture_types, NameSet trigger_types)
    : SimpleGestureEvent(std::move(gesture_types), std::move(trigger_types), {"head"}),
      _scaling_factor(Config::number(kNoseBoxFactorKey, 0.0, 100000.0)),
      _nose_box_percentage_size(nose_box_size_setting()) {
    // The slots must exist, even if null, because _displacement looks each of them up with at().
    for (const char* name : kDirections) _gestures["head"][name] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
}

std::array<double, 2> NoseDirectionEventBase::_displacement(double cx, double cy) const {
    double value[4] = {0, 0, 0, 0};  // right, left, up, down
    for (int i = 0; i < 4; ++i) {
        const GesturePtr& gesture = _gestures.at("head").at(kDirections[i]);
        // A direction that is not held adds nothing, and a diagonal position fills one horizontal
        // and one vertical value at once.
        if (!gesture) continue;
        const Coordinates nose = head_events::nose_point(gesture);
        // With the centre at 0.5, the nose at 0.6, a size of 0.04 and a factor of 400, the step is
        // 400 * (0.1 - 0.04) = 24. The distance is unsigned; the sign comes from the subtraction
        // at the end.
        const double distance = i < 2 ? std::abs(cx - nose.x()) : std::abs(cy - nose.y());
        // A box shrunk since construction must not turn the step back toward the box.
        value[i] = std::max(0.0, _scaling_factor * (distance - _nose_box_percentage_size));
    }
    // Left and down count as positive, right and up as negative: the 24 above gives dx = -24 for
    // the right gesture and 24 for the left one.
    return {value[1] - value[0], value[3] - value[2]};
}

NoseDirectionTrackingEventNoseBox::NoseDirectionTrackingEventNoseBox(EventArgs&)
    : NoseDirectionEventBase({kDirections[0], kDirections[1], kDirections[2], kDirections[3], kPosition},
                             {"move", "nose_box", "remove_nose_box"}) {
    _gestures["head"][kPosition] = nullptr;
    _declare_trigger_arguments("nose_box", {ArgKind::list});
    _declare_trigger_arguments("remove_nose_box", {});
}

void NoseDirectionTrackingEventNoseBox::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"move", "nose_box", "remove_nose_box"}, "NoseDirectionTrackingEventNoseBox");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

// A tracked face is enough, so with no direction held update still calls "move" with (0, 0) and
// keeps reporting the nose point.
void NoseDirectionTrackingEventNoseBox::_check_state() { _state = _gestures.at("head").at(kPosition) != nullptr; }

void NoseDirectionTrackingEventNoseBox::update() {
    const auto [cx, cy] = box_centre();
    const auto [dx, dy] = _displacement(cx, cy);
    _call_trigger("move", {dx, dy});
    const Coordinates nose = head_events::nose_point(_gestures.at("head").at(kPosition));
    _call_trigger("nose_box", {Json::array({nose.x(), nose.y()})});
}

// The counterpart of the "nose_box" calls in update: it reports that the box is to go when the
// event is deactivated from outside.
void NoseDirectionTrackingEventNoseBox::force_deactivate() { _call_trigger("remove_nose_box"); }

NoseDirectionTrackingEvent::NoseDirectionTrackingEvent(EventArgs&)
    : NoseDirectionEventBase({kDirections[0], kDirections[1], kDirections[2], kDirections[3]}, {"move"}) {}

void NoseDirectionTrackingEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"move"}, "NoseDirectionTrackingEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

// Here one held direction is required, so unlike the variant with a box this event makes no "move"
// calls while the nose triggers none. Starting from false drops the previous frame's result.
void NoseDirectionTrackingEvent::_check_state() {
    _state = false;
    for (const char* name : kDirections) _state = _state || _gestures.at("head").at(name) != nullptr;
}

void NoseDirectionTrackingEvent::update() {
    const auto [cx, cy] = box_centre();
    const auto [dx, dy] = _displacement(cx, cy);
    _call_trigger("move", {dx, dy});
}

}  // namespace gestrel
