#pragma once
// The eye module's per-frame types. EyePosition reads the eye record of one frame ("eye_gaze", the gaze
// vector; "nose3D", the 3D nose point, stored without coordinates when no nose point was found) and
// reports the primitives "gaze" and "nose3d": true when the landmark holds values, false when it is
// listed without values, no value when the record lacks it or there is no record. EyeGesture bounds its
// position queue by "modules/eye/gestures_max_pos_queue" (null: unbounded).
#include <optional>
#include <string>

#include "core/gesture.hpp"
#include "core/position.hpp"
#include "core/raw_data.hpp"

namespace gestrel {

namespace eye_landmarks {
inline constexpr const char* kHeadBoxTopLeft = "headBox_tl";
inline constexpr const char* kHeadBoxBottomRight = "headBox_br";
inline constexpr const char* kHeadPos = "headPos";
inline constexpr const char* kGaze = "eye_gaze";
inline constexpr const char* kNose3d = "nose3D";
}  // namespace eye_landmarks

class EyePosition : public Position {
public:
    static const NameSet& all_primitive_names();  // {"gaze", "nose3d"}

    // raw_eye_data: the frame's "eye" landmarks, null when the frame has none; used_primitives: null
    // means both primitives.
    EyePosition(LandmarkMapPtr raw_eye_data, const NameSet* used_primitives = nullptr);

    PrimitiveState get_primitive(const std::string& name) const override;
    std::optional<Coordinates> get_landmark(const std::string& name) const override;
    const NameSet& get_primitives_names() const override { return _used_primitives; }
    bool has_landmark(const std::string& name) const { return _landmarks && _landmarks->contains(name); }

private:
    LandmarkMapPtr _landmarks;
    NameSet _used_primitives;
    PrimitiveState _gaze;
    PrimitiveState _nose3d;
};

class EyeGesture : public Gesture {
public:
    EyeGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker);
    // The queue bound from the settings: no value for null; ValueError for anything but a whole number of
    // at least 1.
    static std::optional<int> max_pos_queue_from_settings();
};

}  // namespace gestrel
