/*
 * Guides the user through timed hand positions and stores the palm heights measured there as the
 * pen's depth range. calibrate drives it all: _read fetches a frame and measures it,
 * _closed_window_test notices a closed window, and _update_config writes the values at the end.
 * Camera, window, clock and meter come in through Devices, either given by the caller or built by
 * default_devices. _closed is the shared stop signal: once set, _read fails and the loops run out.
 */
#include "hand_module/depth_calibration.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/paths.hpp"
#include "hand_module/hand_solution.hpp"

namespace gestrel {

namespace {

constexpr std::array<const char*, 3> kNames{"min_depth", "max_depth", "depth_range"};
// Colours are in OpenCV's blue, green, red order.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kBlue(255, 0, 0);

// Guards the factory below. frame_source_factory returns a bare reference, so callers take this
// lock before they use it.
std::mutex g_factory_mutex;
std::function<DepthCalibration::FrameSource()>& frame_source_factory() {
    static std::function<DepthCalibration::FrameSource()> factory;
    return factory;
}

void put_text(cv::Mat& image, const std::string& text, cv::Point at, double scale, const cv::Scalar& colour,
              int thickness) {
    cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

DepthCalibration::Devices default_devices() {
    DepthCalibration::Devices d;
    {
        std::lock_guard lock(g_factory_mutex);
        if (!frame_source_factory()) throw RuntimeError("Depth calibration has no camera frame source");
        // The factory runs while the lock is held, so it must not call set_frame_source_factory
        // itself, which would lock the same mutex again.
        d.read_frame = frame_source_factory()();
    }
    d.window = make_view_window();
    d.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    hand::HandSolutionOptions options;
    options.min_detection_confidence = 0.6;
    options.min_tracking_confidence = 0.6;
    options.max_num_hands = 2;
    // Shared ownership because std::function needs a copyable callable; the lambda keeps the
    // solution alive as long as the meter exists.
    auto solution = std::make_shared<hand::HandSolution>(options, data_dir() / "ml_models" / "hand");
    d.palm_height = [solution](const cv::Mat& rgb) -> std::optional<double> {
        const auto& hands = solution->process(rgb);
        if (hands.empty()) return std::nullopt;
        return DepthCalibration::get_palm_height(hands.front().landmarks);
    };
    return d;
}

}  // namespace

void DepthCalibration::set_frame_source_factory(std::function<FrameSource()> factory) {
    std::lock_guard lock(g_factory_mutex);
    frame_source_factory() = std::move(factory);
}

DepthCalibration::DepthCalibration() : DepthCalibration(default_devices()) {}

DepthCalibration::DepthCalibration(Devices devices) : _devices(std::move(devices)) {
    if (!_devices.read_frame || !_devices.window || !_devices.now || !_devices.palm_height) {
        throw ValueError("depth calibration needs a frame source, a window, a clock and a palm height meter");
    }
}

double DepthCalibration::distance_xyz(const hand::Landmark& a, const hand::Landmark& b) {
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    const double dz = static_cast<double>(b.z) - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double DepthCalibration::get_palm_height(const hand::Landmarks& hand) { return distance_xyz(hand[0], hand[9]); }

void DepthCalibration::calculate_depth_range() {
    // Does nothing until both ends are measured: 0.12 and 0.30 give a range of 0.18.
    if (_values[0] && _values[1]) _values[2] = *_values[1] - *_values[0];
}

// Reads all three values without a check, so it may run only after both positions were measured
// and calculate_depth_range has filled the third. kNames and _values must keep the same order.
void DepthCalibration::_update_config() {
    ConfigEditor& editor = Config::get_editor();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        editor.update(std::string("handlers/pen/") + kNames[i], *_values[i]);
    }
    editor.save();
}

void DepthCalibration::close() {
    _closed = true;
    _devices.window->destroy(kWindowName);
}

bool DepthCalibration::_read(cv::Mat& frame, std::optional<double>& palm_height) {
    // _closed is tested first, so no frame is requested after the window was closed. On failure
    // palm_height keeps its earlier value, so callers must look at the result before using it.
    if (_closed || !_devices.read_frame(frame) || frame.empty()) return false;
    // The converted copy goes to the meter, while frame stays BGR for drawing and display.
    cv::cvtColor(frame, _rgb, cv::COLOR_BGR2RGB);
    palm_height = _devices.palm_height(_rgb);
    return true;
}

void DepthCalibration::_closed_window_test() {
    if (!_closed && _devices.window->visible(kWindowName) < 1.0) close();
}

// The two flags select the phase: get ready, then minimum, then maximum. Each pass of the outer
// loop runs one countdown and takes one measurement; a phase is left only when a hand was
// measured, otherwise it is repeated.
DepthCalibration::Result DepthCalibration::calibrate() {
    ViewWindow& window = *_devices.window;
    bool get_ready = true;
    bool min_calibrated = false;
    bool max_calibrated = false;
    bool refused_max = false;
    int timer = 3;
    double prev = _devices.now();
    cv::Mat frame;
    std::optional<double> palm_height;

    while (!max_calibrated) {
        // Zero is shown too, so a full countdown displays 3, 2, 1, 0, each for at least one
        // second.
        while (timer >= 0) {
            if (!_read(frame, palm_height)) {
                std::cout << "Cannot grab frame, camera may not be functioning." << std::endl;
                // Leaves only the countdown. The read after it decides: if that fails as well, as
                // it does once the window is closed, the calibration ends.
                break;
            }
            if (get_ready) {
                put_text(frame, "Raise hand", {25, 40}, 1.5, kRed, 3);
            } else if (!min_calibrated) {
                put_text(frame, "Place hand at min pressure position", {25, 40}, 0.8, kRed, 2);
            } else {
                put_text(frame, "Place hand at max pressure position", {25, 40}, 0.8, kRed, 2);
            }
            put_text(frame, std::to_string(timer), {270, 270}, 6, kRed, 3);
            window.show(kWindowName, frame);
            window.set_topmost(kWindowName);
            window.wait_key(125);
            _closed_window_test();
            const double now = _devices.now();
            if (now - prev >= 1.0) {
                prev = now;
                --timer;
            }
        }
        // The frame that counts is a new one, measured before anything is drawn on it.
        if (!_read(frame, palm_height)) break;
        if (palm_height) {
            if (get_ready) {
                // The first phase only needs a hand to be seen; its height is not stored.
                get_ready = false;
            } else if (!min_calibrated) {
                _values[0] = *palm_height;
                min_calibrated = true;
            } else if (*palm_height > *_values[0]) {
                _values[1] = *palm_height;
                max_calibrated = true;
                calculate_depth_range();
            } else {
                // A maximum not above the minimum would give an empty or inverted pressure range.
                refused_max = true;
                put_text(frame, "Hand must be nearer than at min. Try Again", {25, 40}, 0.8, kBlue, 2);
                window.show(kWindowName, frame);
                window.wait_key(2000);
                _closed_window_test();
            }
        } else {
            put_text(frame, "Hand not detected. Try Again", {25, 40}, 1, kBlue, 2);
            window.show(kWindowName, frame);
            window.wait_key(2000);
            _closed_window_test();
        }
        if (!_closed) window.show(kWindowName, frame);
        window.wait_key(2000);
        _closed_window_test();
        timer = 3;
        // Restarting the clock keeps the pauses above out of the next countdown; otherwise its
        // first digit would be gone after one frame.
        prev = _devices.now();
    }

    Result result;
    // max_calibrated implies that all three values are set, which _update_config depends on.
    if (max_calibrated) {
        _update_config();
        result.saved = true;
    } else if (refused_max) {
        result.message = "the maximum palm height was not above the minimum; nothing was written";
    } else {
        result.message = "no camera frame could be read before both positions were measured; nothing was written";
    }
    // A failed run can still report a minimum, so callers must go by saved and not by which values
    // are present.
    result.min_depth = _values[0];
    result.max_depth = _values[1];
    result.depth_range = _values[2];
    // From here _read refuses, so another calibrate call on this object measures nothing new.
    _closed = true;

    // The image has one channel, so only the first component of a colour is used: kBlue's 255
    // draws white, while kRed's 0 would be invisible on black.
    cv::Mat end_screen = cv::Mat::zeros(480, 640, CV_8UC1);
    put_text(end_screen, result.saved ? "Calibration ended." : "Calibration failed.", {200, 200}, 1, kBlue, 3);
    put_text(end_screen, "Window will now close.", {160, 250}, 1, kBlue, 3);
    window.show(kWindowName, end_screen);
    window.wait_key(2000);
    window.destroy(kWindowName);
    return result;
}

}  // namespace gestrel
