/*
 * Measures where the user's gaze lands while looking in four directions and stores the averages as
 * the box of the eye module's settings. calibrate() is a state machine driven once per frame: it
 * shows an introduction, gathers samples for each direction in turn, then has _finish check and
 * save the box. Each timed stage counts from _started, which must be reset whenever a stage
 * begins. A failed stage shows its reason and leads back to the introduction, while abort() drops
 * the run at once.
 */
#include "eye_module/eye_calibration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>

#include "config/config.hpp"
#include "config/logger.hpp"
#include "core/clock.hpp"
#include "eye_module/gaze_to_screen.hpp"
#include "gesture_event_handlers/edit_config_file.hpp"
#include "platform/desktop.hpp"

namespace gestrel {
namespace {

// One direction to look in. y_axis tells which coordinate of the gaze point is averaged, and key
// is the setting that receives the average.
struct Direction {
    const char* text;
    bool y_axis;
    const char* key;
};
// The position in this table is both the order of measuring and the index into _results. _finish
// addresses the results by number, so a reordering here must be matched there.
constexpr std::array<Direction, 4> kDirections = {{{"UP", true, "modules/eye/min_y"},
                                                   {"RIGHT", false, "modules/eye/max_x"},
                                                   {"DOWN", true, "modules/eye/max_y"},
                                                   {"LEFT", false, "modules/eye/min_x"}}};

const Json kTitleColour = Json::array({128, 0, 128});
const Json kTextColour = Json::array({64, 224, 208});

// One text line of the panel in the element order that the *_lines functions share: text, x, y,
// scale, colour.
Json line(const std::string& text, int x, int y, double scale, const Json& colour) {
    return Json::array({text, x, y, scale, colour});
}

// Three decimals for messages. snprintf cuts an extremely large value to fit the buffer instead of
// overrunning it.
std::string share(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The part of [low, high] that lies on the screen's [0, 1], over the whole of it.
double on_screen(double low, double high) { return (std::min(high, 1.0) - std::max(low, 0.0)) / (high - low); }

}  // namespace

// Returns the first reason to refuse the box, or "" when it is usable. The order matters: the
// finite and low-below-high tests come first, so on_screen never divides by zero.
std::string eye_box_problem(double min_x, double max_x, double min_y, double max_y) {
    for (const double v : {min_x, max_x, min_y, max_y}) {
        if (!std::isfinite(v)) return "the gaze gave no usable point";
    }
    if (!(min_x < max_x)) return "looking LEFT was not left of looking RIGHT";
    if (!(min_y < max_y)) return "looking UP was not above looking DOWN";
    const std::string least = " (at least " + share(kMinEyeBoxShare) + ")";
    if (max_x - min_x < kMinEyeBoxShare) return "the box is " + share(max_x - min_x) + " of the screen wide" + least;
    if (max_y - min_y < kMinEyeBoxShare) return "the box is " + share(max_y - min_y) + " of the screen high" + least;
    // Each axis needs at least half of its range on the screen. A range from -0.5 to 0.4 has 0.4 /
    // 0.9, about 0.44, and is refused; one wholly outside gives a negative share.
    if (on_screen(min_x, max_x) < 0.5 || on_screen(min_y, max_y) < 0.5) return "the box lies mostly off the screen";
    if (min_x < -kMaxEyeBoxOverhang || min_y < -kMaxEyeBoxOverhang || max_x > 1 + kMaxEyeBoxOverhang ||
        max_y > 1 + kMaxEyeBoxOverhang) {
        return "the box reaches far beyond the screen";
    }
    return "";
}

HeadCalibrator::HeadCalibrator()
    : HeadCalibrator(Services{clock_seconds, [](unsigned f, unsigned d) { platform::desktop().beep(f, d); },
                              [] { return preview_display(); }}) {}

// The clock must be set, as calibrate() calls it unchecked; beep and display may be empty and are
// then skipped.
HeadCalibrator::HeadCalibrator(Services services) : _services(std::move(services)) {}

Json HeadCalibrator::introduction_lines() {
    return Json::array({line("EYE CALIBRATION PHASE", 60, 60, 1.3, kTitleColour),
                        line("The next screen will show you calibration instructions.", 40, 100, 0.6, kTextColour),
                        line("You will need to look at the midpoint between center", 40, 140, 0.6, kTextColour),
                        line("and top, right, bottom and left edge of the screen. ", 40, 180, 0.6, kTextColour),
                        line("A beep will follow when to look the next direction.", 40, 220, 0.6, kTextColour)});
}

Json HeadCalibrator::direction_lines(const std::string& direction) {
    // Only UP and DOWN need another word for their edge; LEFT and RIGHT are used as they are.
    const std::string edge = direction == "UP"     ? "the TOP edge"
                             : direction == "DOWN" ? "the BOTTOM edge"
                                                   : "the " + direction + " edge";
    return Json::array(
        {line("EYE CALIBRATION PHASE", 60, 60, 1.3, kTitleColour), line("LOOK " + direction, 250, 180, 1, kTextColour),
         line("Look at the midpoint between the", 30, 300, 1, kTextColour),
         line("center of the screen and", 30, 340, 1, kTextColour), line(edge, 30, 380, 1, kTextColour)});
}

Json HeadCalibrator::failure_lines(const std::string& direction) {
    return Json::array({line("EYE CALIBRATION PHASE", 60, 60, 1.3, kTitleColour),
                        line("No gaze was measured while looking " + direction + ".", 40, 140, 0.6, kTextColour),
                        line("Keep your face in view of the camera.", 40, 180, 0.6, kTextColour),
                        line("The calibration starts again.", 40, 220, 0.6, kTextColour)});
}

Json HeadCalibrator::face_lost_lines() {
    return Json::array({line("EYE CALIBRATION PHASE", 60, 60, 1.3, kTitleColour),
                        line("Your face was lost from view.", 40, 140, 0.6, kTextColour),
                        line("Keep your face in view of the camera.", 40, 180, 0.6, kTextColour),
                        line("The calibration starts again when your face is back.", 40, 220, 0.6, kTextColour)});
}

Json HeadCalibrator::refused_lines(const std::string& reason) {
    return Json::array({line("EYE CALIBRATION PHASE", 60, 60, 1.3, kTitleColour),
                        line("The calibration was refused:", 40, 100, 0.6, kTextColour),
                        line(reason + ".", 40, 140, 0.6, kTextColour),
                        line("The earlier calibration is kept.", 40, 180, 0.6, kTextColour),
                        line("Look where each instruction says, until the beep.", 40, 220, 0.6, kTextColour),
                        line("The calibration starts again.", 40, 260, 0.6, kTextColour)});
}

void HeadCalibrator::_show(const Json& lines) {
    // The display is asked for on each call, so one that appears during a calibration is used from
    // the next panel on. Without one the calibration still runs.
    if (Display* d = _services.display ? _services.display() : nullptr) {
        d->update_display_element("eye_calibration_element", Json{{"visible", true}, {"lines", lines}});
        _panel_shown = true;
    }
}

void HeadCalibrator::_hide() {
    if (Display* d = _services.display ? _services.display() : nullptr) {
        d->update_display_element("eye_calibration_element", Json{{"visible", false}});
    }
    _panel_shown = false;
}

void HeadCalibrator::abort() {
    // Hiding only a panel that was shown means an abort while idle sends nothing to the display.
    // Old results may stay, since the next start clears them.
    if (_panel_shown) _hide();
    _running = false;
    _missing_frames = 0;
    _step = Step::done;
    _direction = -1;
}

void HeadCalibrator::_start_direction(int index, double now) {
    _direction = index;
    // Samples of the previous direction must not leak into this average.
    _samples.clear();
    const Json lines = direction_lines(kDirections[index].text);
    if (_services.beep) _services.beep(kFrequency, kDuration);
    _show(lines);
    // The clock is read again instead of using now, so time spent in the beep and the panel does
    // not shorten the settling period.
    _started = _services.clock();
    (void)now;
}

void HeadCalibrator::_finish(double now) {
    // _results in the order measured: min_y (UP), max_x (RIGHT), max_y (DOWN), min_x (LEFT).
    const std::string problem = eye_box_problem(_results[3], _results[1], _results[0], _results[2]);
    // The check comes before any setting is touched, so a refusal leaves the configuration as it
    // was. _running stays true, which lets calibrate() time the refusal panel and then start over.
    if (!problem.empty()) {
        _message = "Eye calibration refused: " + problem + " (x " + share(_results[3]) + " to " + share(_results[1]) +
                   ", y " + share(_results[0]) + " to " + share(_results[2]) + "); the earlier box is kept";
        std::cout << _message << std::endl;
        program_logger().warning(_message);
        _show(refused_lines(problem));
        _step = Step::failed;
        _started = now;
        return;
    }
    EditConfigFile switches;
    switches.switch_boolean("handlers/eye_cal_switch/enable");
    ConfigEditor& editor = Config::get_editor();
    // Written in the order max_y, max_x, min_y, min_x; each a number.
    for (const int i : {2, 1, 0, 3}) editor.update(kDirections[i].key, Json(_results[i]));
    _hide();
    _running = false;
    _step = Step::done;
    _message = "Eye calibration done";
    program_logger().info(_message);
}

HeadCalibrator::Step HeadCalibrator::calibrate(const GesturePtr& gesture) {
    const double now = _services.clock();
    if (!gesture) {
        // Without a face no calibration begins; the last step is simply reported again.
        if (!_running) return _step;
        // Counts consecutive frames without a face. A shorter gap is tolerated, but the stage's
        // time runs on and no samples are added.
        if (++_missing_frames > kFaceGapFrames) {
            _message = "Eye calibration stopped: the face was lost for " + std::to_string(_missing_frames) +
                       " frames; it starts again when the face is back";
            program_logger().warning(_message);
            _show(face_lost_lines());
            // With _running cleared, the next frame that has a face starts a new introduction
            // without waiting for kFailureSeconds.
            _running = false;
            _missing_frames = 0;
            _step = Step::failed;
            return _step;
        }
    } else {
        _missing_frames = 0;
    }
    // Also reached by a call with a face after Step::done, which begins a whole new calibration,
    // so a caller that wants just one must stop calling then.
    if (!_running) {
        _running = true;
        _step = Step::introduction;
        _direction = -1;
        _results.clear();
        _message.clear();
        _started = now;
        _show(introduction_lines());
        return _step;
    }
    const double elapsed = now - _started;
    switch (_step) {
        case Step::introduction:
            if (elapsed >= kIntroductionSeconds) {
                _step = Step::measuring;
                _start_direction(0, now);
            }
            return _step;
        case Step::failed:
            if (elapsed >= kFailureSeconds) {
                _running = false;
                // Recurses only once, because _running is now false: with a face the introduction
                // starts in this same frame, without one the step stays failed until a face
                // returns.
                return calibrate(gesture);
            }
            return _step;
        case Step::measuring: break;
        case Step::done: return _step;
    }
    // _direction is valid here, since Step::measuring is set only together with
    // _start_direction(0).
    const Direction& d = kDirections[_direction];
    if (elapsed >= kMeasureSeconds) {
        // Guards the mean below against dividing by zero. One direction without samples discards
        // the whole run, as the restart clears _results.
        if (_samples.empty()) {
            _message = std::string("Eye calibration failed: no gaze was measured while looking ") + d.text;
            program_logger().warning(_message);
            _show(failure_lines(d.text));
            _step = Step::failed;
            _started = now;
            return _step;
        }
        _results.push_back(std::accumulate(_samples.begin(), _samples.end(), 0.0) /
                           static_cast<double>(_samples.size()));
        if (_direction + 1 < static_cast<int>(kDirections.size())) {
            _start_direction(_direction + 1, now);
        } else {
            _finish(now);
        }
        return _step;
    }
    // Frames in the settling period are skipped, because the eyes may still be moving to the new
    // target. The frame that ends the measuring time is not sampled either.
    if (elapsed > kSettleSeconds && gesture) {
        const int n = eye_denoise_count_setting();
        const auto point = eye_screen_point(denoise_eye_positions(eye_recent_positions(*gesture, n)));
        // A frame without a usable point adds nothing, so the mean covers only real measurements.
        if (point) _samples.push_back(d.y_axis ? point->second : point->first);
    }
    return _step;
}

}  // namespace gestrel
