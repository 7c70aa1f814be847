#pragma once
// The eye calibration, one step per frame: an introduction for 8 seconds, then for each of "UP",
// "RIGHT", "DOWN" and "LEFT" a beep, the direction's instructions and a measurement of 3 seconds that
// averages the gaze point (monitor fractions) of the frames after its first second. The results go to
// "modules/eye/min_y", "max_x", "max_y" and "min_x" (numbers, in memory; saved with the settings) and
// "handlers/eye_cal_switch/enable" is switched. Its pictures (the frame with an instruction panel)
// show in the preview window. Because the frame loop goes on, every measurement sees fresh positions.
// A measurement without any sample fails the calibration with a message; it starts again after 3 s.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/gesture.hpp"
#include "tools/display.hpp"
#include "tools/json.hpp"

namespace gestrel {

class HeadCalibrator {
public:
    enum class Step { introduction, measuring, failed, done };
    struct Services {
        std::function<double()> clock;                                  // seconds, monotonic
        std::function<void(unsigned frequency, unsigned duration)> beep;  // returns when the tone ends
        std::function<Display*()> display;                              // null: nothing is shown
    };
    static constexpr unsigned kFrequency = 2500;
    static constexpr unsigned kDuration = 500;
    static constexpr double kIntroductionSeconds = 8;
    static constexpr double kMeasureSeconds = 3;
    static constexpr double kSettleSeconds = 1;  // samples start after this part of a measurement
    static constexpr double kFailureSeconds = 3;

    HeadCalibrator();  // the program's clock, the platform beep, the preview window
    explicit HeadCalibrator(Services services);

    // One frame of the calibration with the running eye gesture. Returns the step after this frame
    // (done once the results are written; a later call starts a new calibration).
    Step calibrate(const GesturePtr& gesture);
    // Stops a running calibration (the gesture ended or the mode changed) and hides its picture.
    void abort();

    Step step() const { return _step; }
    int direction_index() const { return _direction; }
    const std::string& last_message() const { return _message; }

    // The panels' text lines, as the display element takes them.
    static Json introduction_lines();
    static Json direction_lines(const std::string& direction);
    static Json failure_lines(const std::string& direction);

private:
    void _show(const Json& lines);
    void _hide();
    void _start_direction(int index, double now);
    void _finish(double now);

    Services _services;
    Step _step = Step::done;
    bool _running = false;
    double _started = 0;
    int _direction = -1;
    std::vector<double> _samples;
    std::vector<double> _results;
    std::string _message;
};

}  // namespace gestrel
