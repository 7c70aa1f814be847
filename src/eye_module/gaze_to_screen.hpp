#pragma once
// Where the user looks on the primary monitor: the gaze line through the 3D nose point is cut with the
// screen plane (the camera's plane, depth 0), corrected by the configured coefficients, moved to
// centimetres from the screen's left and top edges and given as fractions of the monitor's width and
// height (x from the left, y from the top; not clamped).
//
// Also the averaging shared by the eye events and the calibration: the mean gaze and nose point of the
// recent positions of the eye gesture.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/gesture.hpp"
#include "core/position.hpp"

namespace gestrel {

struct GazeScreenSettings {
    double screen_h = 0;  // cm
    double screen_w = 0;  // cm
    double camera_h = 0;  // cm between the camera and the screen's top edge
    double distance_bias = 0;
    double ys_calibrate = 0;
    double y_coefficient = 1;
    double y_x_coefficient = 0;
    double x_l_coefficient = 1;
    double x_r_coefficient = 1;
    double x_bias = 0;
    double x_r_y_coefficient = 0;
    double monitor_width = 0;  // pixels of the primary display
    double monitor_height = 0;

    // The "modules/eye/..." settings and the primary display's size (KeyError for a missing key).
    static GazeScreenSettings from_settings();
    // The settings alone, the display's size left at 0: asks the desktop nothing.
    static GazeScreenSettings numbers_from_settings();
};

class Gaze2Screen {
public:
    explicit Gaze2Screen(const GazeScreenSettings& settings) : _s(settings) {}

    // gaze_vector (x, y, z); nose_3d (depth, x, y) in cm. The pair of monitor fractions, or none when the
    // gaze runs parallel to the screen or the result is not a finite number.
    std::optional<std::pair<double, double>> get_coor(const std::array<double, 3>& gaze_vector,
                                                      const std::array<double, 3>& nose_3d) const;

    // The steps, in order.
    std::array<double, 3> nose_process(const std::array<double, 3>& nose_3d) const;  // -> (x, y, z - bias)
    static std::array<double, 3> gaze_process(const std::array<double, 3>& gaze_vector);
    std::pair<double, double> point2screen(const std::array<double, 3>& nose, const std::array<double, 3>& gaze) const;
    std::pair<double, double> convert2screen(double x, double y) const;
    std::pair<double, double> convert2pixel(double xs, double ys) const;
    std::pair<double, double> xy2screen_percent(double xp, double yp) const;

private:
    GazeScreenSettings _s;
};

struct EyeAverages {
    std::vector<double> gaze;  // empty when nothing was counted
    std::vector<double> nose;  // empty when no counted position had a nose point
};

// "modules/eye/num_to_denoise": how many recent positions are averaged, a whole number from 0 to 100000
// (0: all stored ones).
int eye_denoise_count_setting();

// "modules/eye/Eye_mouse_speed": pixels a step of the eye mouse moves, 0 to 10000.
double eye_mouse_speed_setting();
// One side of the calibrated gaze box, "modules/eye/min_x", "max_x", "min_y" or "max_y": -100 to 100.
double eye_box_setting(const char* key_path);
// The three eye switches "handlers/eye_mode_switch/enable", "handlers/eye_cal_switch/enable" and
// "handlers/eye_go/enable", true or false.
bool eye_switch_setting(const char* key_path);
inline constexpr const char* kEyeSwitchKeys[] = {"handlers/eye_mode_switch/enable", "handlers/eye_cal_switch/enable",
                                                 "handlers/eye_go/enable"};
inline constexpr const char* kEyeBoxKeys[] = {"modules/eye/min_x", "modules/eye/max_x", "modules/eye/min_y",
                                              "modules/eye/max_y"};

// Reads every eye setting (the gaze conversion, the denoising count, the queue bound, the eye mouse's speed,
// box and switches); asks the desktop nothing and loads no model.
void check_eye_settings();

// The last n positions of the gesture, oldest first; all stored ones when n is 0 or more are asked for.
std::vector<PositionPtr> eye_recent_positions(const Gesture& gesture, int n);

// Counts the positions that hold both head-box corners: their gaze vectors and their non-empty nose
// points are averaged component by component.
EyeAverages denoise_eye_positions(const std::vector<PositionPtr>& positions);

// The monitor fractions of averages, with a converter made from the current settings; none when either
// average is empty or the conversion has no finite result.
std::optional<std::pair<double, double>> eye_screen_point(const EyeAverages& averages);

}  // namespace gestrel
