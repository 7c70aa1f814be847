/*
 * Turns averaged gaze vectors and nose points into a place on the monitor. denoise_eye_positions
 * makes the means, and eye_screen_point hands them to a Gaze2Screen built from freshly read
 * settings. get_coor runs the steps in a fixed order, each relying on the axes and units the one
 * before left: reordered camera axes, the cut with the screen plane, centimetres, pixels,
 * fractions. Apart from its copy of the settings, a converter keeps no state.
 */
#include "eye_module/gaze_to_screen.hpp"

#include <cmath>
#include <cstddef>

#include "config/config.hpp"
#include "eye_module/eye_position.hpp"
#include "platform/desktop.hpp"
#include "platform/windows_types.hpp"

namespace gestrel {
namespace {

double number(const char* key, double lo, double hi) {
    return Config::number(std::string("modules/eye/") + key, lo, hi);
}

}  // namespace

GazeScreenSettings GazeScreenSettings::from_settings() {
    GazeScreenSettings s = numbers_from_settings();
    s.monitor_width = platform::desktop().get_system_metrics(platform::SM_CXSCREEN);
    s.monitor_height = platform::desktop().get_system_metrics(platform::SM_CYSCREEN);
    return s;
}

// screen_h and screen_w have a lower bound of 1 because convert2pixel divides by them. With the
// monitor size left at 0, get_coor ends in 0 / 0 and gives none.
GazeScreenSettings GazeScreenSettings::numbers_from_settings() {
    GazeScreenSettings s;
    s.screen_h = number("screen_h", 1, 1000);
    s.screen_w = number("screen_w", 1, 1000);
    s.camera_h = number("camera_h", -1000, 1000);
    s.distance_bias = number("distance_bias", -1000, 1000);
    s.ys_calibrate = number("ys_calibrate", -1000, 1000);
    s.y_coefficient = number("y_coefficient", -1000, 1000);
    s.y_x_coefficient = number("y_x_coefficient", -1000, 1000);
    s.x_l_coefficient = number("x_l_coefficient", -1000, 1000);
    s.x_r_coefficient = number("x_r_coefficient", -1000, 1000);
    s.x_bias = number("x_bias", -1000, 1000);
    s.x_r_y_coefficient = number("x_r_y_coefficient", -1000, 1000);
    return s;
}

// face_nose3d gives the depth as -z, so a face 60 cm away ends, with a bias of 0, at z = -60.
std::array<double, 3> Gaze2Screen::nose_process(const std::array<double, 3>& nose_3d) const {
    return {nose_3d[1], nose_3d[2], nose_3d[0] - _s.distance_bias};
}

std::array<double, 3> Gaze2Screen::gaze_process(const std::array<double, 3>& g) { return {g[0], g[1], -g[2]}; }

std::pair<double, double> Gaze2Screen::point2screen(const std::array<double, 3>& nose,
                                                    const std::array<double, 3>& gaze) const {
    // For nose (2, -3, -60) and gaze (0.1, 0, 1), t is 60 and the cut lies at (8, -3). gaze[2]
    // must not be 0, which get_coor checks first.
    const double t = (0.0 - nose[2]) / gaze[2];
    const double x = nose[0] + t * gaze[0];
    const double y = nose[1] + t * gaze[1];
    // Each side has its own coefficient, and only negative x gets the x * y term. With x = 4,
    // x_l_coefficient 1.5 and x_bias 1, xc is 7.
    const double xc =
        x >= 0 ? x * _s.x_l_coefficient + _s.x_bias : x * _s.x_r_coefficient + _s.x_bias + _s.x_r_y_coefficient * x * y;
    // Needs the corrected xc, so it comes second.
    const double yc = y * _s.y_coefficient + _s.y_x_coefficient * std::abs(xc) * y;
    return {xc, yc};
}

// Both axes flip and the origin moves to the top left corner: with screen_w 52, x = 6 lands 20 cm
// from the left edge.
std::pair<double, double> Gaze2Screen::convert2screen(double x, double y) const {
    const double ys = -y - _s.camera_h + _s.ys_calibrate;
    const double xs = -x + _s.screen_w / 2.0;
    return {xs, ys};
}

std::pair<double, double> Gaze2Screen::convert2pixel(double xs, double ys) const {
    // The horizontal value scales with the height pair and the vertical with the width pair.
    const double yp = ys / _s.screen_w * _s.monitor_width;
    const double xp = xs / _s.screen_h * _s.monitor_height;
    return {xp, yp};
}

std::pair<double, double> Gaze2Screen::xy2screen_percent(double xp, double yp) const {
    return {xp / _s.monitor_width, yp / _s.monitor_height};
}

std::optional<std::pair<double, double>> Gaze2Screen::get_coor(const std::array<double, 3>& gaze_vector,
                                                               const std::array<double, 3>& nose_3d) const {
    const auto nose = nose_process(nose_3d);
    const auto gaze = gaze_process(gaze_vector);
    if (gaze[2] == 0.0) return std::nullopt;
    const auto [x, y] = point2screen(nose, gaze);
    const auto [xs, ys] = convert2screen(x, y);
    const auto [xp, yp] = convert2pixel(xs, ys);
    const auto fractions = xy2screen_percent(xp, yp);
    // A gaze almost parallel to the screen can overflow the division, and NaN input passes the
    // test for 0 above.
    if (!std::isfinite(fractions.first) || !std::isfinite(fractions.second)) return std::nullopt;
    return fractions;
}

int eye_denoise_count_setting() { return Config::integer("modules/eye/num_to_denoise", 0, 100000); }

double eye_mouse_speed_setting() { return Config::number("modules/eye/Eye_mouse_speed", 0, 10000); }

double eye_box_setting(const char* key_path) { return Config::number(key_path, -100, 100); }

bool eye_switch_setting(const char* key_path) { return Config::flag(key_path); }

// The values read are discarded; the reads matter for the errors they raise, such as KeyError for
// a missing key.
void check_eye_settings() {
    GazeScreenSettings::numbers_from_settings();
    eye_denoise_count_setting();
    EyeGesture::max_pos_queue_from_settings();
    eye_mouse_speed_setting();
    for (const char* key : kEyeBoxKeys) eye_box_setting(key);
    for (const char* key : kEyeSwitchKeys) eye_switch_setting(key);
}

std::vector<PositionPtr> eye_recent_positions(const Gesture& gesture, int n) {
    return gesture.get_last_n_positions(n > 0 ? n : gesture.get_frames_stored());
}

EyeAverages denoise_eye_positions(const std::vector<PositionPtr>& positions) {
    std::vector<double> gaze_sum, nose_sum;
    std::size_t gaze_n = 0, nose_n = 0;
    auto add = [](std::vector<double>& sum, const Coordinates& c) {
        // The first vector sets the length; extra components of later ones are ignored.
        if (sum.empty()) sum.assign(c.size(), 0.0);
        for (std::size_t i = 0; i < sum.size() && i < c.size(); ++i) sum[i] += c[i];
    };
    for (const PositionPtr& p : positions) {
        if (!p) continue;
        if (!p->get_landmark(eye_landmarks::kHeadBoxBottomRight) || !p->get_landmark(eye_landmarks::kHeadBoxTopLeft)) {
            continue;
        }
        // Gaze and nose are counted apart, so a missing nose point does not pull the nose mean
        // toward 0.
        if (const auto gaze = p->get_landmark(eye_landmarks::kGaze)) {
            add(gaze_sum, *gaze);
            ++gaze_n;
        }
        if (const auto nose = p->get_landmark(eye_landmarks::kNose3d)) {
            add(nose_sum, *nose);
            ++nose_n;
        }
    }
    // A count of 0 goes with an empty sum, so the loop then never divides.
    for (double& v : gaze_sum) v /= static_cast<double>(gaze_n);
    for (double& v : nose_sum) v /= static_cast<double>(nose_n);
    return {gaze_sum, nose_sum};
}

std::optional<std::pair<double, double>> eye_screen_point(const EyeAverages& averages) {
    if (averages.gaze.size() != 3 || averages.nose.size() != 3) return std::nullopt;
    const Gaze2Screen converter(GazeScreenSettings::from_settings());
    return converter.get_coor({averages.gaze[0], averages.gaze[1], averages.gaze[2]},
                              {averages.nose[0], averages.nose[1], averages.nose[2]});
}

}  // namespace gestrel
