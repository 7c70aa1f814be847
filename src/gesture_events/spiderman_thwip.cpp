/*
 * Holds one of two configured keys according to how far the fingertips spread and which way the
 * palm lies. Each update first settles the key from the x order of the index and little
 * fingertips, then tests the spread, and passes the key with its press and release callbacks to
 * _buttons. A broken pose, an ended gesture and a forced deactivation all end in _release_all.
 */
#include "gesture_events/spiderman_thwip.hpp"

#include <cmath>

#include "config/errors.hpp"
#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

namespace {

// Runs in the initializer list, so the KeyError comes before _buttons is built. A value that is
// not an object passes through unchecked here.
const Json& with_thwip_1(const Json& buttons) {
    if (buttons.is_object() && !buttons.contains("thwip_1"))
        throw KeyError("The \"buttons\" of SpidermanThwipEvent must have \"thwip_1\", the key it presses first");
    return buttons;
}

}  // namespace

SpidermanThwipEvent::SpidermanThwipEvent(EventArgs& args)
    : SpidermanThwipEvent(hand_events::buttons_argument(args), args.required_number("threshold", 0, 1000),
                          args.required<bool>("is_right_hand")) {}

SpidermanThwipEvent::SpidermanThwipEvent(const Json& buttons, double threshold, bool is_right_hand)
    : FreshPoseEvent("spiderman_thwip", {"press", "release"}, {"hand"}),
      _buttons(with_thwip_1(buttons)),
      _is_right_hand(is_right_hand),
      _distance_threshold(threshold) {
    _gestures["hand"]["spiderman_thwip"] = nullptr;
    _declare_trigger_arguments("press", {_buttons.value_kind()});
    _declare_trigger_arguments("release", {_buttons.value_kind()});
}

void SpidermanThwipEvent::_is_facing_up(double index_x, double pinky_x) {
    // Equal x counts as down for a right hand and as up for a left one. The key changes only on a
    // flip, so the initial _facing_up and _key_to_press must agree.
    const bool up = _is_right_hand ? index_x > pinky_x : index_x <= pinky_x;
    if (up && !_facing_up) {
        _facing_up = true;
        _key_to_press = "thwip_1";
    } else if (!up && _facing_up) {
        _facing_up = false;
        _key_to_press = "thwip_2";
    }
}

void SpidermanThwipEvent::_release_all() {
    _buttons.choose(
        std::nullopt, [](const Json&) {}, [this](const Json& key) { _call_trigger("release", {key}); });
}

void SpidermanThwipEvent::update() {
    if (!_state) return;
    const HandPosition& hand = hand_events::last_hand_position(_gestures.at("hand").at("spiderman_thwip"));
    _is_facing_up(hand_events::landmark(hand, "index_tip").x(), hand_events::landmark(hand, "pinky_tip").x());
    // Dividing by c makes the test independent of the hand's size in the image: a = 0.09, b = 0.08
    // and c = 0.1 give 0.9 and 0.8, both above a threshold of 0.6.
    const double a = hand.get_landmarks_distance("middle_tip", "index_tip");
    const double b = hand.get_landmarks_distance("ring_tip", "pinky_tip");
    const double c = hand.get_landmarks_distance("index_tip", "pinky_tip");
    // Index and little fingertips on one point is a degenerate frame: the pose does not hold.
    const bool holds = c > 0 && a / c > _distance_threshold && b / c > _distance_threshold;
    if (holds) {
        _buttons.choose(
            _key_to_press, [this](const Json& key) { _call_trigger("press", {key}); },
            [this](const Json& key) { _call_trigger("release", {key}); });
    } else {
        _release_all();
    }
}

void SpidermanThwipEvent::_check_state() {
    _state = _gestures.at("hand").at("spiderman_thwip") != nullptr;
    // update returns early once _state is false, so the key has to be let go here.
    if (!_state) _release_all();
}

void SpidermanThwipEvent::force_deactivate() { _release_all(); }

}  // namespace gestrel
