#pragma once
// The body's primitives in one frame: extremity triggers (the trigger's landmark inside the square of
// half-side "modules/body/extremity_circle_radius" around its stored point) and, on frames with the
// whole body, exercise states (the pose class's smoothed vote above "modules/body/min_confidence_threshold";
// a state of "modules/body/bend_and_rise_states" besides only from the rise out of a bend of the legs, see
// BendAndRise); a frame or two without the whole body keeps the previous frame's exercise states.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "body_module/bend_and_rise.hpp"
#include "body_module/classification/ema_smoothing.hpp"
#include "body_module/classification/full_body_pose_embedder.hpp"
#include "body_module/classification/pose_classification.hpp"
#include "core/position.hpp"
#include "core/raw_data.hpp"

namespace gestrel {

class BodyPosition : public Position {
public:
    // Names fixed when the body code is first used (the settings at that moment).
    struct ClassValues {
        std::string exercise_mode;
        NameSet exercise_primitives;   // exercise names of that mode, plus "idle"
        NameSet extremity_primitives;  // trigger names
        NameSet primitive_names;       // both
        NameSet bend_and_rise_states;  // exercise states that need the legs seen bending and rising again
    };
    static const ClassValues& class_values();
    // Reads the names again from the settings (tests, a new settings file).
    static void reload_class_values();

    // The shared classifier, vote smoother and legs' bend follower; installed by the body module's
    // pre-initialisation.
    static std::shared_ptr<PoseClassification> pose_classification;
    static std::shared_ptr<EMASmoothing> filtered_pose_classification;
    static std::shared_ptr<BendAndRise> bend_and_rise;

    // raw_body_data: the "body" landmarks, null when the frame has no body. used_primitives: the names
    // reported (null: every name of the class). RuntimeError when the frame has the whole body but the
    // classifier (or the smoother, or the bend follower) is not installed, or a used trigger's coordinates
    // are not two numbers.
    BodyPosition(LandmarkMapPtr raw_body_data, const NameSet* used_primitives = nullptr);

    PrimitiveState get_primitive(const std::string& name) const override;
    // Not provided by body positions: NotImplementedError.
    std::optional<Coordinates> get_landmark(const std::string& name) const override;
    const NameSet& get_primitives_names() const override { return _used_primitives; }

    const std::map<std::string, bool>& primitives() const { return _primitives; }

    // The landmark map's values in order as rows (x, y, z).
    static LandmarkArray to_landmark_array(const LandmarkMap& raw_body_data);
    // Whether a landmark at (lx, ly) lies in the square of half-side r around (x, y), all truncated
    // toward zero except r; the edges count as inside.
    static bool inside_target(double x, double y, double lx, double ly, double r);

private:
    void _calculate_extremity_primitives(double circle_radius);
    void _calculate_exercise_primitives(double min_confidence_threshold);
    // A frame without the whole body keeps the last exercise states for up to
    // "modules/body/exercise_state_gap_frames" frames.
    void _keep_exercise_states_through_gap(double min_confidence_threshold);
    void _set_exercise_primitives(const SmoothedVotes& smoothed, double min_confidence_threshold);

    LandmarkMapPtr _data;
    std::map<std::string, bool> _primitives;
    NameSet _used_primitives;
};

}  // namespace gestrel
