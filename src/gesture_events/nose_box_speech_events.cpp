/*
 * Runs one-shot actions on the nose box when a phrase is heard while a face is tracked. The base
 * class remembers in _fired_for which speech gesture has been used; _check_state asks for a fresh
 * one, and update marks it used and clears _state. MoveNoseBoxEvent only passes the nose point on.
 * BoundariesNoseBoxEvent keeps its bounds in the configuration, so separate events for "left" and
 * "right" work on the same pair.
 */
#include "gesture_events/nose_box_speech_events.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/logger.hpp"
#include "gesture_event_handlers/nose_box.hpp"
#include "gesture_event_handlers/nose_box_settings.hpp"
#include "gesture_events/hand_event_support.hpp"
#include "gesture_events/head_event_support.hpp"

namespace gestrel {

namespace {

constexpr const char* kPosition = "nose_position_gesture";
constexpr const char* kUpLeft = kNoseBoxUpLeftKey;
constexpr const char* kBotRight = kNoseBoxBotRightKey;

Json bound_json(const NoseBoxBound& b) { return Json::array({b.x, b.y}); }

}  // namespace

// The base class is initialised before _phrase, so it copies the phrase before std::move takes it.
// The body must therefore read _phrase, not the parameter.
SpokenNoseBoxEvent::SpokenNoseBoxEvent(std::string phrase, const char* event_class)
    : SimpleGestureEvent({phrase, kPosition}, {phrase}, {"speech", "head"}),
      _phrase(std::move(phrase)),
      _event_class(event_class) {
    if (_phrase.empty()) throw ValueError("The \"phrase\" of " + std::string(event_class) + " must not be empty");
    _gestures["speech"][_phrase] = nullptr;
    _gestures["head"][kPosition] = nullptr;
}

void SpokenNoseBoxEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {_phrase.c_str()}, _event_class);
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void SpokenNoseBoxEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    // Only the end of the used gesture clears the mark; when the face gesture ends, a phrase still
    // present stays used.
    if (gesture.get() == _fired_for) _fired_for = nullptr;
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

// Compares addresses, not texts: the same gesture object counts once, however many frames it
// lasts. Without a phrase the result is null whether or not a mark is set.
const Gesture* SpokenNoseBoxEvent::_fresh_phrase() const {
    const Gesture* spoken = _gestures.at("speech").at(_phrase).get();
    return spoken != _fired_for ? spoken : nullptr;
}

bool SpokenNoseBoxEvent::_face_tracked() const { return _gestures.at("head").at(kPosition) != nullptr; }

void SpokenNoseBoxEvent::_consume_phrase() {
    if (const Gesture* spoken = _gestures.at("speech").at(_phrase).get()) _fired_for = spoken;
}

MoveNoseBoxEvent::MoveNoseBoxEvent(EventArgs& args)
    : SpokenNoseBoxEvent(args.required<std::string>("phrase"), "MoveNoseBoxEvent") {
    _declare_trigger_arguments(_phrase, {ArgKind::list});
}

void MoveNoseBoxEvent::_check_state() {
    // The startup flag stands in for the phrase but not for the face, so the first placement waits
    // until a nose point exists.
    _state = (_fresh_phrase() != nullptr || setup_nose_box_at_startup) && _face_tracked();
}

void MoveNoseBoxEvent::update() {
    const Coordinates nose = head_events::nose_point(_gestures.at("head").at(kPosition));
    _call_trigger(_phrase, {Json::array({nose.x(), nose.y()})});
    // Cleared by whichever cause came first: a phrase already present at the first face leads to
    // one call, not two, as it is consumed here as well. Without a phrase _consume_phrase changes
    // nothing.
    setup_nose_box_at_startup = false;
    _consume_phrase();
    _state = false;
}

BoundariesNoseBoxEvent::BoundariesNoseBoxEvent(EventArgs& args)
    : SpokenNoseBoxEvent(args.required<std::string>("phrase"), "BoundariesNoseBoxEvent"),
      _direction(args.required<std::string>("direction")),
      _sensitivity(Config::number("events/nose_tracking/bound_sensitivity", 0.0, 1000.0)) {
    if (_direction != "left" && _direction != "right" && _direction != "reset") {
        throw ValueError(args.place("direction") + " must be \"left\", \"right\" or \"reset\", got \"" + _direction +
                         "\"");
    }
    _declare_trigger_arguments(_phrase, {ArgKind::boolean, ArgKind::list, ArgKind::number});
}

void BoundariesNoseBoxEvent::_check_state() { _state = _fresh_phrase() != nullptr && _face_tracked(); }

void BoundariesNoseBoxEvent::update() {
    // Used up before any of the returns below, so a first bound or a refused step is not repeated
    // in the next frame while the phrase is still present.
    _consume_phrase();
    _state = false;
    NoseBoxBound up_left = nose_box_bound_setting(kUpLeft);
    NoseBoxBound bot_right = nose_box_bound_setting(kBotRight);
    const Coordinates nose = head_events::nose_point(_gestures.at("head").at(kPosition));
    ConfigEditor& editor = Config::get_editor();
    if (_direction == "reset") {
        editor.update(kUpLeft, Json::array({0, 0}));
        editor.update(kBotRight, Json::array({0, 0}));
        editor.update(kNoseBoxSizeKey, NoseBox::kResetSize);
        editor.update(kNoseBoxFactorKey, NoseBox::kResetFactor);
        _call_trigger(_phrase, {true, Json::array({nose.x(), nose.y()}), 1});
        return;
    }
    const bool left = _direction == "left";
    // Until the opposite bound is set there is nothing to calibrate: the nose point is stored, and
    // the trigger gets change = false with a placeholder centre. Saying the same side again simply
    // overwrites its bound.
    if (left && !bot_right.set()) {
        editor.update(kUpLeft, bound_json(NoseBoxBound{nose.x(), nose.y()}));
        _call_trigger(_phrase, {false, Json::array({0, 0}), 1});
        return;
    }
    if (!left && !up_left.set()) {
        editor.update(kBotRight, bound_json(NoseBoxBound{nose.x(), nose.y()}));
        _call_trigger(_phrase, {false, Json::array({0, 0}), 1});
        return;
    }
    (left ? up_left : bot_right) = NoseBoxBound{nose.x(), nose.y()};
    // Bounds at x = 0.4 and 0.6 with a sensitivity of 3 give 3 * 0.2 = 0.6; with a sensitivity of
    // 10 the product 2 is capped at 1. The absolute value makes the order of the two bounds
    // irrelevant, and their vertical distance has no influence.
    const double adjustment = std::min(1.0, _sensitivity * std::abs(bot_right.x - up_left.x));
    if (!(adjustment >= NoseBox::kMinAdjustment)) {
        // A pixel or two apart the box and the pointer speed would shrink to almost nothing.
        const std::string message = "Nose box calibration refused: the bounds are too close together (adjustment " +
                                    std::to_string(adjustment) + ", at least " +
                                    std::to_string(NoseBox::kMinAdjustment) +
                                    " needed); move the nose further sideways and say it again";
        get_logger("nose_box").warning(message);
        std::cerr << message << std::endl;
        return;
    }
    // Stored only after the distance check. Until here the new bound lives in the local copies
    // alone, so a refused step leaves the earlier bound in the configuration.
    editor.update(left ? kUpLeft : kBotRight, bound_json(left ? up_left : bot_right));
    const double xcentre = NoseBox::clamp_to_image((bot_right.x + up_left.x) / 2.0);
    const double ycentre = NoseBox::clamp_to_image((bot_right.y + up_left.y) / 2.0);
    editor.update(kNoseBoxCentreXKey, xcentre);
    editor.update(kNoseBoxCentreYKey, ycentre);
    _call_trigger(_phrase, {true, Json::array({xcentre, ycentre}), adjustment});
}

}  // namespace gestrel
