#pragma once
// The eye calibration, one step per frame: an introduction for 8 seconds, then for each of "UP",
// "RIGHT", "DOWN" and "LEFT" a beep, the direction's instructions and a measurement of 3 seconds that
// averages the gaze point (monitor fractions) of the frames after its first second. The results go to
// "modules/eye/min_y", "max_x", "max_y" and "min_x" (numbers, in memory; saved with the settings) and
// "handlers/eye_cal_switch/enable" is switched. Its pictures (the frame with an instruction panel)
// show in the preview window. Because the frame loop goes on, every measurement sees fresh positions.
// A measurement without any sample fails the calibration with a message; it starts again after 3 s.
// Frames without the eye gesture (no face) are bridged up to kFaceGapFrames in a row; a longer gap
// stops the calibration with a message on the panel, and it starts afresh when the face is back.
// A measured box that could not steer the grid mode (see eye_box_problem) is refused in the same way:
// the earlier box and the switch stay, the panel says why, and the calibration starts again after 3 s.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "core/gesture.hpp"
#include "view/display.hpp"

namespace gestrel {

// Why a measured box (monitor fractions) cannot steer the grid mode, or "" when it can. A box must
// have its edges in the order looked at (left of right, up above down), span at least
// kMinEyeBoxShare of the screen in each direction, keep at least half of its width and of its height on
// the screen, and reach no further than kMaxEyeBoxOverhang beyond any screen edge.
inline constexpr double kMinEyeBoxShare = 0.1;
inline constexpr double kMaxEyeBoxOverhang = 0.25;
std::string eye_box_problem(double min_x, double max_x, double min_y, double max_y);

class HeadCalibrator {
public:
    enum class Step { introduction, measuring, failed, done };
    struct Services {
        std::function<double()> clock;                                    // seconds, monotonic
        std::function<void(unsigned frequency, unsigned duration)> beep;  // returns when the tone ends
        std::function<Display*()> display;                                // null: nothing is shown
    };
    static constexpr unsigned kFrequency = 2500;
    static constexpr unsigned kDuration = 500;
    static constexpr double kIntroductionSeconds = 8;
    static constexpr double kMeasureSeconds = 3;
    static constexpr double kSettleSeconds = 1;  // samples start after this part of a measurement
    static constexpr double kFailureSeconds = 3;
    static constexpr int kFaceGapFrames = 5;  // frames in a row without a face that do not stop it

    HeadCalibrator();  // the program's clock, the platform beep, the preview window
    explicit HeadCalibrator(Services services);

    // One frame of the calibration with the running eye gesture, or none in a frame without a face.
    // Returns the step after this frame (done once the results are written; a later call with a
    // gesture starts a new calibration; nothing starts without one).
    Step calibrate(const GesturePtr& gesture);
    // Stops a running calibration (the mode changed or the switch was turned on) and hides its picture.
    void abort();

    bool running() const { return _running; }
    // Running, and the frames without a face so far are few enough to wait for it.
    bool bridging_face_gap() const { return _running && _missing_frames <= kFaceGapFrames; }
    // Whether the calibration's picture is on the preview.
    bool panel_shown() const { return _panel_shown; }
    Step step() const { return _step; }
    int direction_index() const { return _direction; }
    const std::string& last_message() const { return _message; }

    // The panels' text lines, as the display element takes them.
    static Json introduction_lines();
    static Json direction_lines(const std::string& direction);
    static Json failure_lines(const std::string& direction);
    static Json face_lost_lines();
    static Json refused_lines(const std::string& reason);

private:
    void _show(const Json& lines);
    void _hide();
    void _start_direction(int index, double now);
    void _finish(double now);

    Services _services;
    Step _step = Step::done;
    bool _running = false;
    bool _panel_shown = false;
    int _missing_frames = 0;  // frames in a row without the gesture
    double _started = 0;
    int _direction = -1;
    std::vector<double> _samples;
    std::vector<double> _results;
    std::string _message;
};

}  // namespace gestrel
