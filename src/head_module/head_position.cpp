#include "head_module/head_position.hpp"

#include <cmath>
#include <numbers>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/nose_box_settings.hpp"
#include "head_module/head_landmark_detector.hpp"

namespace gestrel {

namespace {

enum Index : std::size_t {
    kSmiling,
    kOpenMouth,
    kFishFace,
    kRaiseEyeBrow,
    kEyesClose,
    kTurnLeft,
    kTurnRight,
    kRotateRight,
    kRotateLeft,
    kTalking,
    kNosePoint,
    kNoseRight,
    kNoseLeft,
    kNoseUp,
    kNoseDown,
    kNoseAboveRest,
    kNoseBelowRest
};

}  // namespace

HeadThresholds HeadThresholds::from_settings() {
    HeadThresholds t;
    double* fields[] = {&t.smiling,   &t.open_mouth, &t.fish_face,    &t.raise_eyebrow, &t.eyes_close,
                        &t.turn_left, &t.turn_right, &t.rotate_right, &t.rotate_left};
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        *fields[i] = Config::number("modules/head/" + std::string(kKeys[i]), -10.0, 10.0);
    return t;
}

NoseBoxSettings NoseBoxSettings::from_settings() {
    NoseBoxSettings s;
    s.size = nose_box_size_setting();
    s.centre_x = nose_box_centre_x_setting();
    s.centre_y = nose_box_centre_y_setting();
    return s;
}

const std::array<std::string, HeadPosition::kNumPrimitives>& HeadPosition::primitive_table() {
    static const std::array<std::string, kNumPrimitives> names = {
        "smiling",    "open_mouth",   "fish_face",   "raise_eye_brow",  "eyes_close",     "turn_left",
        "turn_right", "rotate_right", "rotate_left", "talking",         "nose_point",     "nose_right",
        "nose_left",  "nose_up",      "nose_down",   "nose_above_rest", "nose_below_rest"};
    return names;
}

const NameSet& HeadPosition::all_primitive_names() {
    static const NameSet all(primitive_table().begin(), primitive_table().end());
    return all;
}

bool HeadPosition::is_primitive(const std::string& name) { return all_primitive_names().contains(name); }

HeadPosition::HeadPosition(LandmarkMapPtr raw_data, const NameSet* used_primitives)
    : HeadPosition(raw_data, used_primitives, HeadThresholds::from_settings(),
                   raw_data ? NoseBoxSettings::from_settings() : NoseBoxSettings{}) {}

HeadPosition::HeadPosition(LandmarkMapPtr raw_data, const NameSet* used_primitives, const HeadThresholds& thresholds,
                           const NoseBoxSettings& nose_box)
    : _landmarks(std::move(raw_data)) {
    if (used_primitives) {
        _own_used = *used_primitives;
        _used_primitives = &_own_used;
    } else {
        _used_primitives = &all_primitive_names();
    }
    _primitives.fill(-1);
    if (_landmarks) _calculate(thresholds, nose_box);
}

void HeadPosition::_calculate(const HeadThresholds& t, const NoseBoxSettings& box) {
    _biometrics = HeadBiometrics(_landmarks.get());
    const HeadBiometrics& b = _biometrics;
    auto set = [this](Index i, bool v) { _primitives[i] = v ? 1 : 0; };
    // The detector's expressions against the learnt neutral face, where it gave them; else the
    // biometrics of this frame alone.
    const std::optional<Coordinates> smile = _landmarks->get(HeadLandmarkDetector::kSmilingExpression);
    const std::optional<Coordinates> open = _landmarks->get(HeadLandmarkDetector::kOpenMouthExpression);
    const std::optional<Coordinates> brow = _landmarks->get(HeadLandmarkDetector::kRaiseEyeBrowExpression);
    set(kSmiling, smile ? smile->y() > 0.5 : b.mouth_width_ratio >= t.smiling && b.mar <= t.open_mouth);
    set(kOpenMouth, open ? open->y() > 0.5 : b.mar >= t.open_mouth);
    // Lips pursed in a word are no fish face: none while the detector finds the mouth busy (talk, lips apart).
    const std::optional<Coordinates> busy = _landmarks->get(HeadLandmarkDetector::kTalking);
    set(kFishFace, b.mouth_width_ratio <= t.fish_face && !(busy && busy->y() > 0.5));
    set(kRaiseEyeBrow, brow ? brow->y() > 0.5 : b.distance_bw_eye_and_eyebrows >= t.raise_eyebrow);
    set(kEyesClose, b.ear <= t.eyes_close);
    set(kTurnLeft, b.head_turn_ratio <= t.turn_left);
    set(kTurnRight, b.head_turn_ratio >= t.turn_right);
    // Tilts from the rest where the detector gave it: the slopes an upright face rolled by the roll from the
    // rest would give (both eye lines at tan(roll), the right one's taken the other way round).
    const std::optional<Coordinates> roll = _landmarks->get(HeadLandmarkDetector::kRestRoll);
    if (roll) {
        const bool known = roll->y() > 0.5;
        const double slope = std::tan(roll->x() * std::numbers::pi / 180.0);
        set(kRotateRight, known && -slope <= t.rotate_right);
        set(kRotateLeft, known && slope <= t.rotate_left);
    } else {
        set(kRotateRight, b.slope_of_right_eye <= t.rotate_right);
        set(kRotateLeft, b.slope_of_left_eye <= t.rotate_left);
    }
    // Only the detector's expressions know the talk; a position of landmarks alone has none.
    set(kTalking, busy && busy->y() > 0.5);
    set(kNosePoint, true);
    const std::optional<Coordinates> nose = _landmarks->get("nose_point");
    if (!nose) throw KeyError("head landmark nose_point is missing");
    set(kNoseRight, nose->x() < box.centre_x - box.size);
    set(kNoseLeft, nose->x() > box.centre_x + box.size);
    set(kNoseUp, nose->y() < box.centre_y - box.size);
    set(kNoseDown, nose->y() > box.centre_y + box.size);
    // The nose's height from the head's rest where the detector gave it (nothing before a rest is known),
    // beyond the box's half-size; else from the box.
    const std::optional<Coordinates> height = _landmarks->get(HeadLandmarkDetector::kRestHeight);
    if (height) {
        const bool known = height->y() > 0.5;
        set(kNoseAboveRest, known && height->x() < -box.size);
        set(kNoseBelowRest, known && height->x() > box.size);
    } else {
        set(kNoseAboveRest, _primitives[kNoseUp] == 1);
        set(kNoseBelowRest, _primitives[kNoseDown] == 1);
    }
}

PrimitiveState HeadPosition::get_primitive(const std::string& name) const {
    const auto& table = primitive_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == name) {
            if (_primitives[i] < 0) return std::nullopt;
            return _primitives[i] == 1;
        }
    }
    return std::nullopt;
}

std::optional<Coordinates> HeadPosition::get_landmark(const std::string& name) const {
    if (!_landmarks) return std::nullopt;
    return _landmarks->get(name);
}

}  // namespace gestrel
