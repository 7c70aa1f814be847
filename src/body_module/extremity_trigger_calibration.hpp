#pragma once
// Extremity trigger calibration: a window that counts the user through a get-ready round, an idle round
// and one round per selected trigger, and measures the trigger's landmark (a wrist or an ankle where it
// is at the end of the countdown; for the head, the nose position farthest from the idle one during the
// countdown) as the trigger's new target point, written to
// "body_gestures/extremity_triggers/<name>/coordinates" and saved.
//
// Frames come from the program's shared camera (already mirrored, the program's frame size) through a
// frame source and reach the pose solution as RGB. Runs on the calling thread until the window closes.
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "body_module/pose_solution.hpp"
#include "config/json.hpp"
#include "view/view_window.hpp"

namespace gestrel {

class ExtremityTriggerCalibration {
public:
    // Fills `frame` with the newest mirrored BGR camera frame; false when no frame could be read.
    using FrameSource = std::function<bool(cv::Mat& frame)>;
    // The pose in an RGB frame (image fractions), no value when nobody is found.
    using PoseFinder = std::function<std::optional<body::PoseLandmarks>(const cv::Mat& rgb)>;

    struct Devices {
        FrameSource read_frame;
        std::unique_ptr<ViewWindow> window;
        std::function<double()> now;  // seconds, monotonic
        PoseFinder pose;
    };

    struct Result {
        bool completed = false;                               // every round measured and the settings file written
        std::map<std::string, std::vector<int>> coordinates;  // the targets measured, written when saved
        std::string message;                                  // what went wrong otherwise
    };

    static constexpr const char* kWindowName = "Extremity Trigger Calibration";

    // The process's frame source for calibrations (the start-up routine installs the shared camera's).
    static void set_frame_source_factory(std::function<FrameSource()> factory);

    // Shared camera, the view's window kind, the steady clock and a pose solution of its own
    // (detection and tracking confidence 0.6). RuntimeError when no frame source is installed.
    ExtremityTriggerCalibration();
    explicit ExtremityTriggerCalibration(Devices devices);

    // Trigger names in order; KeyError for a name without a "landmark" or with a landmark that is not
    // one of the five extremity landmarks (nothing is opened then).
    void set_selected_triggers(const Json& trigger_list);
    Result calibrate();

    // Display name of each extremity landmark ("Left Wrist", ..., "Head").
    static const std::map<std::string, std::string>& landmark_display_names();

private:
    struct Point {
        double x = 0.0, y = 0.0;
    };
    bool _read(cv::Mat& frame);
    void _draw_targets(cv::Mat& image) const;
    void _find_extremity_head(const cv::Mat& frame);
    std::optional<body::PoseLandmarks> _pose_of(const cv::Mat& bgr);
    bool _update_config(std::string& message);
    void _close();

    Devices _devices;
    bool _closed = false;
    std::vector<std::pair<std::string, std::string>> _selected;  // trigger -> display name
    int _head_extremity_count = 0;
    std::vector<std::pair<std::string, std::vector<int>>> _coordinates;  // in round order
    Point _idle_head;
    std::vector<int> _max_changed{0, 0};
    cv::Mat _rgb;
};

}  // namespace gestrel
