#pragma once
// The body mode "modules/body/mode" (the exercise set in use, e.g. "no_equipment"): one check, shared by the
// settings editor, the body positions, the pose classifier and the exercise display. Also the radius of the
// extremity circles and the check of a trigger's point, shared by the body module, its positions, the circles
// handler and the preview.
#include <array>
#include <filesystem>
#include <set>
#include <string>

#include "config/json.hpp"

namespace gestrel {

inline constexpr const char* kBodyModeKey = "modules/body/mode";

inline constexpr const char* kExtremityCircleRadiusKey = "modules/body/extremity_circle_radius";

// value as the radius of the extremity circles in pixels: any number (below 0 no circle is drawn and none is
// reached). For readers that have a settings source of their own. ValueError otherwise:
//   "modules/body/extremity_circle_radius" in <settings file> must be a number, got <value>
double extremity_circle_radius_of(const Json& value);
// The radius as the settings hold it now, checked as above.
double extremity_circle_radius_setting();

// Whether value is the point of an extremity trigger ("body_gestures/extremity_triggers/<name>/coordinates"):
// a list of two numbers [x, y], pixels from -kMaxCameraSide to kMaxCameraSide.
bool is_extremity_trigger_point(const Json& value);
// value as such a point. ValueError otherwise:
//   "body_gestures/extremity_triggers/<name>/coordinates" in <settings file> must be two numbers [x, y] from
//   -8192 to 8192 (pixels of the camera frame), got <value>
std::array<double, 2> extremity_trigger_point(const std::string& name, const Json& value);

// The body module's numbers, each checked to lie in its range (ValueError naming the settings file and the
// key path otherwise); the module reads them when it is created, so a bad value stops the start:
// "modules/body/min_confidence_threshold": smoothed votes (of 10) above which an exercise state holds, 0 to 10.
double min_confidence_threshold_setting();
// "modules/body/exercise_state_gap_frames": frames without the whole body that keep the states, 0 to 100000.
int exercise_state_gap_frames_setting();
// "modules/body/ankle_visibility_threshold": an ankle's visibility above which the whole body is seen, 0 to 1.
double ankle_visibility_threshold_setting();
// "modules/body/passing_speed": torso lengths per second of someone walking past (0 or less: never), -1e6 to 1e6.
double passing_speed_setting();
// "modules/body/bend_and_rise_states": the exercise states (pose class names) that hold only once the legs
// were seen bending and the hips rising again, a list of texts. TypeError naming the settings file and the
// key path (or the element as "<key path>/<index>") otherwise.
std::set<std::string> bend_and_rise_states_setting();

// Whether the exercise or extremity trigger at entry_path ("body_gestures/exercises/<mode>/<name>",
// "body_gestures/extremity_triggers/<name>") is activated. TypeError or KeyError naming the settings file and
// the key path when the entry is no object or its "activated" is missing or not true or false.
bool body_entry_activated(const Json& entry, const std::string& entry_path);

// value as the body mode, read from `file`. TypeError otherwise:
//   "modules/body/mode" in <file> must be a text, the body mode (a section of "body_gestures/exercises"), got <value>
std::string body_mode_of(const Json& value, const std::filesystem::path& file);
// The body mode as the settings hold it now, checked as above.
std::string body_mode_setting();

}  // namespace gestrel
