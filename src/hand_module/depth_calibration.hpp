#pragma once
// Pen depth calibration: a window that counts the user through three phases (get ready, minimum,
// maximum), measures the palm height at the end of the second and third countdown and writes
// "handlers/pen/min_depth", "max_depth" and "depth_range" to the settings file.
//
// Frames come from the program's shared camera (already mirrored) through a frame source, never from
// a second capture of the device. Runs on the calling thread and blocks until the window has closed.
#include <array>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "hand_module/hand_geometry.hpp"
#include "view/view_window.hpp"

namespace gestrel {

class DepthCalibration {
public:
    // Fills `frame` with the newest mirrored BGR camera frame; false when no frame could be read.
    using FrameSource = std::function<bool(cv::Mat& frame)>;
    // Palm height of the first hand in an RGB frame, no value without a hand. Called on every frame
    // read, so a tracking implementation follows the hand.
    using PalmHeightMeter = std::function<std::optional<double>(const cv::Mat& rgb)>;

    struct Devices {
        FrameSource read_frame;
        std::unique_ptr<ViewWindow> window;
        std::function<double()> now;  // seconds, monotonic
        PalmHeightMeter palm_height;
    };

    struct Result {
        bool saved = false;  // both positions measured and the settings file written
        std::optional<double> min_depth, max_depth, depth_range;
        std::string message;  // why nothing was saved
    };

    // The process's frame source for calibrations (the start-up routine installs the shared camera's).
    static void set_frame_source_factory(std::function<FrameSource()> factory);

    // Shared camera, the view's window kind, the steady clock and a hand solution of its own
    // (detection and tracking confidence 0.6, at most 2 hands). RuntimeError when no frame source
    // has been installed.
    DepthCalibration();
    explicit DepthCalibration(Devices devices);

    // Runs the whole calibration. The settings are written only when both positions were measured and
    // the maximum palm height is above the minimum.
    Result calibrate();

    static double distance_xyz(const hand::Landmark& a, const hand::Landmark& b);
    // Wrist to middle finger base of the given hand.
    static double get_palm_height(const hand::Landmarks& hand);
    void calculate_depth_range();
    void _update_config();
    // Stops reading frames and destroys the window; the shared camera stays open.
    void close();

    static constexpr const char* kWindowName = "Depth Calibration";
    const std::array<std::optional<double>, 3>& pressure_configurations() const { return _values; }

private:
    bool _read(cv::Mat& frame, std::optional<double>& palm_height);
    void _closed_window_test();

    Devices _devices;
    bool _closed = false;
    // "min_depth", "max_depth", "depth_range", in the order they are written.
    std::array<std::optional<double>, 3> _values;
    cv::Mat _rgb;
};

}  // namespace gestrel
