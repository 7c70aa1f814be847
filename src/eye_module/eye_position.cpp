/*
 * Evaluates both eye primitives once, when a position is built from a frame's landmarks, and
 * answers later queries from the stored states, while coordinates are looked up in the landmark
 * map on request.
 */
#include "eye_module/eye_position.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {
namespace {

PrimitiveState has_values(const LandmarkMapPtr& landmarks, const char* name) {
    // The separate contains check keeps a missing landmark (no value) apart from one listed
    // without coordinates (false).
    if (!landmarks || !landmarks->contains(name)) return std::nullopt;
    return landmarks->get(name).has_value();
}

}  // namespace

const NameSet& EyePosition::all_primitive_names() {
    static const NameSet names = {"gaze", "nose3d"};
    return names;
}

// The states read the member _landmarks because the parameter has been moved from, so _landmarks
// must stay declared before them. The name set is copied and does not limit which states are
// computed.
EyePosition::EyePosition(LandmarkMapPtr raw_eye_data, const NameSet* used_primitives)
    : _landmarks(std::move(raw_eye_data)),
      _used_primitives(used_primitives ? *used_primitives : all_primitive_names()),
      _gaze(has_values(_landmarks, eye_landmarks::kGaze)),
      _nose3d(has_values(_landmarks, eye_landmarks::kNose3d)) {}

PrimitiveState EyePosition::get_primitive(const std::string& name) const {
    if (name == "gaze") return _gaze;
    if (name == "nose3d") return _nose3d;
    return std::nullopt;
}

std::optional<Coordinates> EyePosition::get_landmark(const std::string& name) const {
    if (!_landmarks) return std::nullopt;
    return _landmarks->get(name);
}

std::optional<int> EyeGesture::max_pos_queue_from_settings() {
    const Json value = Config::get_data("modules/eye/gestures_max_pos_queue");
    // Null is a valid setting, so it is handled before the range check.
    if (value.is_null()) return std::nullopt;
    return Config::integer("modules/eye/gestures_max_pos_queue", 1, 100000);
}

EyeGesture::EyeGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker)
    : Gesture(std::move(name), std::move(position_checker), std::move(tracker), max_pos_queue_from_settings()) {}

}  // namespace gestrel
