#pragma once
// The settings of the nose box under "events/nose_tracking": the one reader of each, shared by the nose box
// handler, the head positions and the nose events, so that ranges and error texts are defined once.
#include <string>

namespace gestrel {

inline constexpr const char* kNoseBoxCentreXKey = "events/nose_tracking/nose_box_centre_X";
inline constexpr const char* kNoseBoxCentreYKey = "events/nose_tracking/nose_box_centre_Y";
inline constexpr const char* kNoseBoxSizeKey = "events/nose_tracking/nose_box_percentage_size";
inline constexpr const char* kNoseBoxFactorKey = "events/nose_tracking/scaling_factor";
inline constexpr const char* kNoseBoxUpLeftKey = "events/nose_tracking/nose_box_up_left_bound";
inline constexpr const char* kNoseBoxBotRightKey = "events/nose_tracking/nose_box_bot_right_bound";

// The box centre as fractions of the image, each from 0 to 1.
double nose_box_centre_x_setting();
double nose_box_centre_y_setting();
// The half-size of the box as a fraction of the image, from 0 to 1.
double nose_box_size_setting();

// A calibration bound [x, y]; [0, 0] means not set.
struct NoseBoxBound {
    double x = 0, y = 0;
    bool set() const { return x != 0.0 || y != 0.0; }
};
// The bound at kNoseBoxUpLeftKey or kNoseBoxBotRightKey. ValueError unless it is a list of two numbers:
//   <key> must be a list of two numbers [x, y], got <value>
NoseBoxBound nose_box_bound_setting(const std::string& key);

}  // namespace gestrel
