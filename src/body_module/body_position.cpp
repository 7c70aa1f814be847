/*
 * Works out which body primitives hold in one frame, entirely in the constructor. Extremity
 * triggers depend on this frame's landmarks alone, while exercise states go from pose votes
 * through the smoother and, for the bending states, through the bend follower. Those helpers are
 * static and keep history between positions, so positions must be constructed once per frame and
 * in frame order. A frame that cannot be classified takes the gap path, which reuses the last
 * smoothed votes for a limited number of frames.
 */
#include "body_module/body_position.hpp"

#include <cmath>

#include "config/body_settings.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

namespace {

// Collects the names from the settings. "idle" is added by hand, so it is a known primitive even
// when the mode's exercises do not list it.
BodyPosition::ClassValues read_class_values() {
    BodyPosition::ClassValues v;
    v.exercise_mode = body_mode_setting();
    const Json exercises = Config::get_data("body_gestures/exercises/" + v.exercise_mode);
    for (const auto& [name, _] : exercises.items()) v.exercise_primitives.insert(name);
    v.exercise_primitives.insert("idle");
    const Json triggers = Config::get_data("body_gestures/extremity_triggers");
    for (const auto& [name, _] : triggers.items()) v.extremity_primitives.insert(name);
    v.primitive_names = v.exercise_primitives;
    v.primitive_names.insert(v.extremity_primitives.begin(), v.extremity_primitives.end());
    const auto bend_and_rise = bend_and_rise_states_setting();
    v.bend_and_rise_states.insert(bend_and_rise.begin(), bend_and_rise.end());
    return v;
}

std::mutex g_class_values_mutex;
std::unique_ptr<BodyPosition::ClassValues> g_class_values;

long long truncated(double v) { return static_cast<long long>(std::trunc(v)); }

}  // namespace

std::shared_ptr<PoseClassification> BodyPosition::pose_classification;
std::shared_ptr<EMASmoothing> BodyPosition::filtered_pose_classification;
std::shared_ptr<BendAndRise> BodyPosition::bend_and_rise;

const BodyPosition::ClassValues& BodyPosition::class_values() {
    std::lock_guard lock(g_class_values_mutex);
    // Filled on first use under the lock, so two threads cannot both build it. If reading throws,
    // the pointer stays null and the next call tries again.
    if (!g_class_values) g_class_values = std::make_unique<ClassValues>(read_class_values());
    return *g_class_values;
}

void BodyPosition::reload_class_values() {
    // Read before the old values are replaced: a bad setting throws here and leaves them in place.
    auto fresh = std::make_unique<ClassValues>(read_class_values());
    std::lock_guard lock(g_class_values_mutex);
    g_class_values = std::move(fresh);
}

BodyPosition::BodyPosition(LandmarkMapPtr raw_body_data, const NameSet* used_primitives)
    : _data(std::move(raw_body_data)),
      _used_primitives(used_primitives ? *used_primitives : class_values().primitive_names) {
    const double threshold = min_confidence_threshold_setting();
    if (!_data || _data->empty()) {
        _keep_exercise_states_through_gap(threshold);
        return;
    }
    const double radius = extremity_circle_radius_setting();
    _calculate_extremity_primitives(radius);
    _calculate_exercise_primitives(threshold);
}

PrimitiveState BodyPosition::get_primitive(const std::string& name) const {
    const auto it = _primitives.find(name);
    // No value means the primitive was not worked out in this frame, which differs from false.
    if (it == _primitives.end()) return std::nullopt;
    return it->second;
}

std::optional<Coordinates> BodyPosition::get_landmark(const std::string&) const {
    throw NotImplementedError("BodyPosition does not provide landmarks");
}

// With x = 100.9 and r = 20 the accepted range is 80 to 120. A landmark at 120.9 is cut to 120 and
// counts as inside, one at 121.0 does not.
bool BodyPosition::inside_target(double x, double y, double lx, double ly, double r) {
    const auto X = static_cast<double>(truncated(x)), Y = static_cast<double>(truncated(y));
    const auto LX = static_cast<double>(truncated(lx)), LY = static_cast<double>(truncated(ly));
    return X - r <= LX && LX <= X + r && Y - r <= LY && LY <= Y + r;
}

void BodyPosition::_calculate_extremity_primitives(double circle_radius) {
    for (const auto& name : class_values().extremity_primitives) {
        if (!_used_primitives.contains(name)) continue;
        // The trigger's point is looked up for each position, while the set of trigger names stays
        // as cached until reload_class_values().
        const Json trigger = Config::get_data("body_gestures/extremity_triggers/" + name);
        std::array<double, 2> xy{};
        try {
            xy = extremity_trigger_point(name, trigger.at("coordinates"));
        } catch (const ValueError& e) {
            throw RuntimeError(e.what());  // found while running, not while loading
        }
        // A landmark missing from the frame (refused when the gestures load) gives no primitive.
        const auto landmark = _data->get(trigger.at("landmark").get<std::string>());
        if (!landmark) continue;
        _primitives[name] = inside_target(xy[0], xy[1], landmark->x(), landmark->y(), circle_radius);
    }
}

LandmarkArray BodyPosition::to_landmark_array(const LandmarkMap& raw_body_data) {
    LandmarkArray rows;
    rows.reserve(raw_body_data.size());
    for (const auto& [name, c] : raw_body_data) {
        if (!c) throw RuntimeError("body landmark without coordinates: " + name);
        rows.push_back({static_cast<float>(c->x()), static_cast<float>(c->y()), static_cast<float>(c->z())});
    }
    return rows;
}

void BodyPosition::_calculate_exercise_primitives(double min_confidence_threshold) {
    // The detector stores all 33 body landmarks or just the five extremities, so a smaller map
    // means the whole body was not seen.
    if (_data->size() < 33) {
        _keep_exercise_states_through_gap(min_confidence_threshold);
        return;
    }
    if (!pose_classification || !filtered_pose_classification || !bend_and_rise) {
        throw RuntimeError("the body module is not pre-initialised: no pose classifier");
    }
    const LandmarkArray pose = to_landmark_array(*_data);
    const auto votes = (*pose_classification)(pose, &_used_primitives);
    if (!votes) {  // the pose has no size: this frame is not classified
        _keep_exercise_states_through_gap(min_confidence_threshold);
        return;
    }
    // Must precede _set_exercise_primitives, whose holds() calls ask about the legs of this same
    // frame.
    bend_and_rise->update(pose);
    _set_exercise_primitives((*filtered_pose_classification)(*votes), min_confidence_threshold);
}

// With a gap setting of 2, the first two frames in a row without a classified pose reuse the last
// votes. The third gets none, so no exercise state is set and the bend follower is reset. The next
// classified frame starts the count again.
void BodyPosition::_keep_exercise_states_through_gap(double min_confidence_threshold) {
    const int gap = exercise_state_gap_frames_setting();
    if (!filtered_pose_classification) return;
    if (const auto last = filtered_pose_classification->through_gap(gap)) {
        _set_exercise_primitives(*last, min_confidence_threshold);
    } else if (bend_and_rise) {
        bend_and_rise->reset();
    }
}

void BodyPosition::_set_exercise_primitives(const SmoothedVotes& smoothed, double min_confidence_threshold) {
    const NameSet& bending = class_values().bend_and_rise_states;
    for (const auto& [name, vote] : smoothed) {
        // Strictly above: a vote equal to the threshold gives false.
        if (!bending.contains(name)) _primitives[name] = vote > min_confidence_threshold;
    }
    // Every such state is followed in every frame, so that one that left the smoothed votes has ended.
    for (const auto& name : bending) {
        const auto it = smoothed.find(name);
        const bool classified = it != smoothed.end() && it->second > min_confidence_threshold;
        const bool holds = bend_and_rise && bend_and_rise->holds(name, classified);
        // A bending state without a vote is written only while it still holds; otherwise it has no
        // entry at all, like any other unvoted state.
        if (it != smoothed.end() || holds) _primitives[name] = holds;
    }
}

}  // namespace gestrel
