#pragma once
// The body mode "modules/body/mode" (the exercise set in use, e.g. "no_equipment"): one check, shared by the
// settings editor, the body positions, the pose classifier and the exercise display. Also the radius of the
// extremity circles and the check of a trigger's point, shared by the body module, its positions, the circles
// handler and the preview.
#include <array>
#include <string>

#include "config/json.hpp"

namespace gestrel {

inline constexpr const char* kBodyModeKey = "modules/body/mode";

inline constexpr const char* kExtremityCircleRadiusKey = "modules/body/extremity_circle_radius";

// value as the radius of the extremity circles in pixels: any number (below 0 no circle is drawn and none is
// reached). For readers that have a settings source of their own. ValueError otherwise:
//   "modules/body/extremity_circle_radius" must be a number, got <value>
double extremity_circle_radius_of(const Json& value);
// The radius as the settings hold it now, checked as above.
double extremity_circle_radius_setting();

// Whether value is the point of an extremity trigger ("body_gestures/extremity_triggers/<name>/coordinates"):
// a list of two numbers [x, y].
bool is_extremity_trigger_point(const Json& value);
// value as such a point. ValueError otherwise:
//   Extremity trigger "<name>": coordinates must be two numbers, got <value>
std::array<double, 2> extremity_trigger_point(const std::string& name, const Json& value);

// value as the body mode. TypeError otherwise: "Body mode must be a text, not <type>"
std::string body_mode_of(const Json& value);
// The body mode as the settings hold it now, checked as above.
std::string body_mode_setting();

}  // namespace gestrel
