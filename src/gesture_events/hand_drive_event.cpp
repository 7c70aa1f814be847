/*
 * Turns the pose of two hands into held buttons. Each subclass's update derives a direction, or
 * none, from hand landmarks and gives it to _trigger_keys, where HeldButtons compares it with what
 * is already pressed and calls "press" or "release" only for changes. _check_state and
 * force_deactivate pass no direction, which releases whatever is held. The subclasses read the
 * hands only while _state is true, because _hand needs both gestures present.
 */
#include "gesture_events/hand_drive_event.hpp"

#include <cmath>
#include <numbers>

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

// The thresholds of the events file: a tilt (degrees times the hands' distance) or a ratio of two
// distances; far beyond either the event could never press.
constexpr double kMaxThreshold = 1000;

// ---- HeldButtons -------------------------------------------------------------------------------

HeldButtons::HeldButtons(const Json& buttons) {
    if (!buttons.is_object()) {
        throw TypeError("The buttons must be an object of directions and the keys they press, got " +
                        shown_value(buttons));
    }
    for (const auto& [name, value] : buttons.items()) _entries.push_back({name, Entry{value, false}});
}

bool HeldButtons::any_pressed() const {
    for (const auto& [name, entry] : _entries) {
        if (entry.pressed) return true;
    }
    return false;
}

// A direction that the entry does not list counts as not pressed.
bool HeldButtons::pressed(const std::string& name) const {
    for (const auto& [key, entry] : _entries) {
        if (key == name) return entry.pressed;
    }
    return false;
}

// One value that is not a text widens the kind to any; an empty object gives text.
ArgKind HeldButtons::value_kind() const {
    for (const auto& [name, entry] : _entries) {
        if (!entry.value.is_string()) return ArgKind::any;
    }
    return ArgKind::text;
}

// ---- HandDriveEvent ----------------------------------------------------------------------------

HandDriveEvent::HandDriveEvent(const Json& buttons, const std::string& event_class)
    : FreshPoseEvent("hand_drive", {"press", "release"}, {"dom_hand", "off_hand"}),
      _buttons(buttons),
      _event_class(event_class) {
    // Creates a null slot for each hand, which the at() lookups in _check_state and _hand rely on.
    for (const auto& type : _bodypart_types) {
        for (const auto& gesture : _gesture_types) _gestures[type][gesture] = nullptr;
    }
    _declare_trigger_arguments("press", {_buttons.value_kind()});
    _declare_trigger_arguments("release", {_buttons.value_kind()});
}

// Both triggers are demanded because a value pressed without a bound "release" would stay held.
void HandDriveEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"press", "release"}, _event_class);
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void HandDriveEvent::_check_state() {
    _state =
        _gestures.at("off_hand").at("hand_drive") != nullptr && _gestures.at("dom_hand").at("hand_drive") != nullptr;
    // Losing either hand releases the held value here, as update returns early without a pose.
    // Repeated calls are harmless, since choose skips entries that are not pressed.
    if (!_state) _trigger_keys(std::nullopt);
}

void HandDriveEvent::force_deactivate() { _trigger_keys(std::nullopt); }

// Can be called on every frame: an unchanged direction calls no trigger. A direction without an
// entry releases the held ones and presses nothing. Calls follow entry order, so with Up listed
// before Down, changing from Down to Up presses Up's value before it releases Down's.
void HandDriveEvent::_trigger_keys(const std::optional<std::string>& direction) {
    _buttons.choose(
        direction, [this](const Json& value) { _call_trigger("press", {value}); },
        [this](const Json& value) { _call_trigger("release", {value}); });
}

// Uses the slot without a null test, so callers check _state first.
const HandPosition& HandDriveEvent::_hand(const char* bodypart_type) const {
    return hand_events::last_hand_position(_gestures.at(bodypart_type).at("hand_drive"));
}

// ---- rotation ----------------------------------------------------------------------------------

namespace {

std::pair<double, double> squared_delta(const Coordinates& a, const Coordinates& b) {
    const double dx = a.x() - b.x();
    const double dy = a.y() - b.y();
    return {dx * dx, dy * dy};
}

}  // namespace

HandDriveRotateEvent::HandDriveRotateEvent(EventArgs& args)
    : HandDriveRotateEvent(hand_events::buttons_argument(args), args.required_number("threshold", 0, kMaxThreshold)) {}

HandDriveRotateEvent::HandDriveRotateEvent(const Json& buttons, double threshold)
    : HandDriveEvent(buttons, "HandDriveRotateEvent"), _movement_threshold(threshold) {}

// Squares are never negative, so the result lies between 0 and 90 and carries no sign;
// check_direction finds the side from the y values. Squaring also bends the scale: differences of
// 0.4 and 0.2 give atan2(0.04, 0.16), about 14 degrees, where the plain slope would be about 27.
double HandDriveRotateEvent::calculate_angles(const Coordinates& hand, const Coordinates& midpoint) {
    const auto [dx2, dy2] = squared_delta(hand, midpoint);
    return std::atan2(dy2, dx2) * (180.0 / std::numbers::pi);
}

std::optional<std::string> HandDriveRotateEvent::check_direction(const Coordinates& left,
                                                                 const Coordinates& right) const {
    const double angle = calculate_angles(left, right);
    const auto [dx2, dy2] = squared_delta(left, right);
    const double distance = std::pow(dx2 + dy2, 0.5);
    // The angle is weighted by the distance between the hands, so the threshold is not in plain
    // degrees. With differences of 0.4 across and 0.2 down, 14 times 0.447 is about 6.3, which
    // passes a threshold of 5. Level hands give 0 and so no direction. As y grows downwards, a
    // lower left hand means "Left".
    if (angle * distance > _movement_threshold) {
        if (left.y() > right.y()) return "Left";
        if (left.y() < right.y()) return "Right";
    }
    return std::nullopt;
}

void HandDriveRotateEvent::update() {
    if (!_state) return;
    const Coordinates off = hand_events::landmark(_hand("off_hand"), "middle_base");
    const Coordinates dom = hand_events::landmark(_hand("dom_hand"), "middle_base");
    // The off hand goes in as left and the dominant one as right; swapping them would reverse the
    // steering. No direction releases the held value as the hands level out.
    _trigger_keys(check_direction(off, dom));
}

// ---- forward / backward ------------------------------------------------------------------------

HandDriveForwardBackwardEvent::HandDriveForwardBackwardEvent(EventArgs& args)
    : HandDriveForwardBackwardEvent(hand_events::buttons_argument(args),
                                    args.required_number("threshold", 0, kMaxThreshold)) {}

HandDriveForwardBackwardEvent::HandDriveForwardBackwardEvent(const Json& buttons, double threshold)
    : HandDriveEvent(buttons, "HandDriveForwardBackwardEvent"), _movement_threshold(threshold) {}

// Dividing by the knuckle width makes the test independent of how large the hand appears: a thumb
// distance of 0.02 over a width of 0.10 is 0.2, pressed under a threshold of 0.3.
bool HandDriveForwardBackwardEvent::_thumb_pressed(const HandPosition& hand) const {
    const double knuckles = hand.get_landmarks_distance("index_base", "pinky_base");
    const double thumb = hand.get_landmarks_distance("thumb_tip", "index_lowerj");
    // A zero knuckle width gives an infinite or undefined quotient, which never counts.
    return thumb / knuckles < _movement_threshold;
}

void HandDriveForwardBackwardEvent::update() {
    if (!_state) return;
    // The off hand is tested first, so "Down" wins when both thumbs are pressed.
    if (_thumb_pressed(_hand("off_hand"))) {
        _trigger_keys("Down");
    } else if (_thumb_pressed(_hand("dom_hand"))) {
        _trigger_keys("Up");
    } else {
        // Lifting the thumbs keeps the pose, so _check_state releases nothing; this call has to.
        _trigger_keys(std::nullopt);
    }
}

// ---- up / down ---------------------------------------------------------------------------------

HandDriveUpDownEvent::HandDriveUpDownEvent(EventArgs& args)
    : HandDriveUpDownEvent(hand_events::buttons_argument(args)) {}

HandDriveUpDownEvent::HandDriveUpDownEvent(const Json& buttons) : HandDriveEvent(buttons, "HandDriveUpDownEvent") {}

void HandDriveUpDownEvent::update() {
    if (!_state) return;
    const HandPosition& off = _hand("off_hand");
    const HandPosition& dom = _hand("dom_hand");
    // The little finger counts when its tip lies further right than its upper joint on the off
    // hand, or further left on the dominant one; the comparisons are opposite because the hands
    // mirror each other. The off hand again takes precedence.
    if (hand_events::landmark(off, "pinky_tip").x() > hand_events::landmark(off, "pinky_upperj").x()) {
        _trigger_keys("Down");
    } else if (hand_events::landmark(dom, "pinky_tip").x() < hand_events::landmark(dom, "pinky_upperj").x()) {
        _trigger_keys("Up");
    } else {
        _trigger_keys(std::nullopt);
    }
}

}  // namespace gestrel
