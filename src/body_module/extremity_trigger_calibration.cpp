/*
 * Measures where in the camera picture a person's wrists, ankles or head reach and stores these
 * pixel positions as the coordinates of the chosen triggers in the configuration.
 * set_selected_triggers() has to come before calibrate(), which runs a get-ready pass, an idle
 * pass and one pass per selected trigger, each a countdown followed by a measurement. Results
 * gather in _coordinates, which is drawn on later frames and written by _update_config() at the
 * end. Camera, window, clock and pose finder are reached through Devices, so a caller can supply
 * its own.
 */
#include "body_module/extremity_trigger_calibration.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "body_module/body_landmark_detector.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/paths.hpp"

namespace gestrel {

namespace {

std::mutex g_factory_mutex;
std::function<ExtremityTriggerCalibration::FrameSource()> g_factory;

const cv::Scalar kYellow(0, 255, 255);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kRed(0, 0, 255);

void text(cv::Mat& image, const std::string& s, cv::Point at, double scale, const cv::Scalar& colour) {
    cv::putText(image, s, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 3, cv::LINE_AA);
}

// Pose landmark index of each display name.
int landmark_index(const std::string& display_name) {
    // The keys have to match the values of landmark_display_names(), because at() throws
    // std::out_of_range for another name.
    static const std::map<std::string, int> index{
        {"Right Wrist", 15}, {"Left Wrist", 16}, {"Right Ankle", 27}, {"Left Ankle", 28}, {"Head", 0}};
    return index.at(display_name);
}

int trunc_int(double v) { return static_cast<int>(std::trunc(v)); }

}  // namespace

const std::map<std::string, std::string>& ExtremityTriggerCalibration::landmark_display_names() {
    static const std::map<std::string, std::string> names{{"left_wrist_extremity", "Left Wrist"},
                                                          {"right_wrist_extremity", "Right Wrist"},
                                                          {"left_ankle_extremity", "Left Ankle"},
                                                          {"right_ankle_extremity", "Right Ankle"},
                                                          {"nose_extremity", "Head"}};
    return names;
}

void ExtremityTriggerCalibration::set_frame_source_factory(std::function<FrameSource()> factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

namespace {

ExtremityTriggerCalibration::Devices default_devices() {
    ExtremityTriggerCalibration::Devices d;
    {
        // The factory runs while the lock is held, so it must not call set_frame_source_factory()
        // itself: a std::mutex cannot be locked twice by one thread. A missing factory is reported
        // before the window and the pose solution are created.
        std::lock_guard lock(g_factory_mutex);
        if (!g_factory) throw RuntimeError("No camera frame source for the extremity trigger calibration");
        d.read_frame = g_factory();
    }
    d.window = make_view_window();
    d.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    auto solution = std::make_shared<body::PoseSolution>(BodyLandmarkDetector::default_options(),
                                                         data_dir() / "ml_models" / "body");
    auto clock = d.now;
    // The solution is held by shared_ptr, so copies of this function work on the same one and it
    // lives as long as they do.
    d.pose = [solution, clock](const cv::Mat& rgb) -> std::optional<body::PoseLandmarks> {
        const auto& r = solution->process(rgb, clock());
        if (!r) return std::nullopt;
        return r->landmarks;
    };
    return d;
}

}  // namespace

ExtremityTriggerCalibration::ExtremityTriggerCalibration() : ExtremityTriggerCalibration(default_devices()) {}

ExtremityTriggerCalibration::ExtremityTriggerCalibration(Devices devices) : _devices(std::move(devices)) {
    // calibrate() and its helpers use all four without a further test, so an empty one is refused
    // here rather than in the middle of a run.
    if (!_devices.read_frame || !_devices.window || !_devices.now || !_devices.pose) {
        throw ValueError("extremity trigger calibration needs a frame source, a window, a clock and a pose finder");
    }
}

// Replaces the selection; the order of the list becomes the order of the rounds. A repeated name
// is skipped, so [a, b, a] gives two rounds. The old selection is cleared first, so when an entry
// throws, the entries before it stay selected.
void ExtremityTriggerCalibration::set_selected_triggers(const Json& trigger_list) {
    if (!trigger_list.is_array()) throw ValueError("the triggers to calibrate must be a list of trigger names");
    _selected.clear();
    _head_extremity_count = 0;
    for (const auto& item : trigger_list) {
        if (!item.is_string()) throw ValueError("the triggers to calibrate must be a list of trigger names");
        const std::string name = item.get<std::string>();
        bool known = false;
        for (const auto& [n, _] : _selected) known = known || n == name;
        if (known) continue;
        const std::string landmark = Config::text("body_gestures/extremity_triggers/" + name + "/landmark");
        const auto it = landmark_display_names().find(landmark);
        if (it == landmark_display_names().end()) {
            throw KeyError("Extremity trigger \"" + name + "\" names an unknown landmark: " + landmark);
        }
        _selected.emplace_back(name, it->second);
        if (it->second == "Head") ++_head_extremity_count;
    }
}

// Once _close() has run the camera is no longer asked, so a closed window ends the run by the same
// path as a failed camera.
bool ExtremityTriggerCalibration::_read(cv::Mat& frame) {
    if (_closed) return false;
    return _devices.read_frame(frame) && !frame.empty();
}

void ExtremityTriggerCalibration::_draw_targets(cv::Mat& image) const {
    for (const auto& [name, xy] : _coordinates) cv::circle(image, cv::Point(xy[0], xy[1]), 30, kRed, -1);
}

std::optional<body::PoseLandmarks> ExtremityTriggerCalibration::_pose_of(const cv::Mat& bgr) {
    cv::cvtColor(bgr, _rgb, cv::COLOR_BGR2RGB);
    return _devices.pose(_rgb);
}

// Keeps in _max_changed the head position farthest from _idle_head during a head round. With the
// idle head at (320, 100), a frame at (320, 60) is 40 away and replaces (330, 100), which is 10
// away; a later (320, 70) at 30 is ignored. A frame without a pose changes nothing.
void ExtremityTriggerCalibration::_find_extremity_head(const cv::Mat& frame) {
    const auto pose = _pose_of(frame);
    if (!pose) return;
    const Point p{(*pose)[0].x * frame.cols, (*pose)[0].y * frame.rows};
    const double d_new = std::hypot(p.x - _idle_head.x, p.y - _idle_head.y);
    const double d_max = std::hypot(_max_changed[0] - _idle_head.x, _max_changed[1] - _idle_head.y);
    if (d_new > d_max) _max_changed = {trunc_int(p.x), trunc_int(p.y)};
}

void ExtremityTriggerCalibration::_close() {
    _closed = true;
    _devices.window->destroy(kWindowName);
}

bool ExtremityTriggerCalibration::_update_config(std::string& message) {
    // Every entry is checked first: a failed update would make the editor re-read the file and lose
    // unsaved changes of the running program.
    for (const auto& [name, xy] : _coordinates) {
        const Json entry = Config::get_data("body_gestures/extremity_triggers/" + name);
        if (!entry.is_object() || !entry.contains("coordinates")) {
            message = "Extremity trigger \"" + name + "\" has no coordinates to update; nothing was saved";
            return false;
        }
    }
    auto& editor = Config::get_editor();
    for (const auto& [name, xy] : _coordinates) {
        editor.update("body_gestures/extremity_triggers/" + name + "/coordinates", Json::array({xy[0], xy[1]}));
    }
    editor.save();
    return true;
}

ExtremityTriggerCalibration::Result ExtremityTriggerCalibration::calibrate() {
    Result result;
    ViewWindow& window = *_devices.window;
    const int n = static_cast<int>(_selected.size());
    int round = 0, count = n, timer = 3;
    double prev = _devices.now();
    bool get_ready = true;
    bool all_rounds = false;
    cv::Mat frame;
    while (true) {
        // With two triggers count is 2 at the get-ready pass, 2 again at the idle pass, 1 and 0 at
        // the trigger rounds, and -1 here ends the run. Without triggers the first two passes
        // still take place.
        if (count < 0) {
            all_rounds = true;
            break;
        }
        const bool trigger_round = !get_ready && round > 0;
        const std::string trigger = trigger_round ? _selected[static_cast<std::size_t>(round - 1)].first : "";
        const std::string display = trigger_round ? _selected[static_cast<std::size_t>(round - 1)].second : "";
        // Shows 3, 2, 1 and 0, and ends at -1. A failed read leaves the countdown early, but the
        // run goes on if the next read below succeeds.
        while (timer >= 0) {
            if (!_read(frame)) {
                std::cout << "Cannot grab frame, camera may not be functioning." << std::endl;
                break;
            }
            _draw_targets(frame);
            if (get_ready) {
                text(frame, "Get ready.", {25, 40}, 1.5, kYellow);
            } else if (round == 0) {
                text(frame, "Stay idle.", {25, 40}, 1.5, kYellow);
            } else if (display == "Head") {
                // The head is followed through the whole countdown, since the peak of a jump is
                // brief; wrists and ankles are measured once, after it. The search precedes the
                // text so that the letters do not cover what the pose finder sees.
                _find_extremity_head(frame);
                text(frame, "Head extremity: " + trigger, {25, 25}, 1, kYellow);
                text(frame, "Jump or move your head.", {25, 60}, 1, kYellow);
            } else {
                std::string lower = display;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                text(frame, "Extremity: " + trigger, {25, 25}, 1, kYellow);
                text(frame, "Move your: " + lower, {25, 60}, 1, kYellow);
            }
            text(frame, std::to_string(timer), {270, 270}, 6, kYellow);
            window.show(kWindowName, frame);
            window.wait_key(125);
            if (_devices.now() - prev >= 1.0) {
                prev = _devices.now();
                --timer;
            }
            // A close noticed here makes both following _read() calls fail: the first ends the
            // countdown, the second ends the run with its message.
            if (!_closed && window.visible(kWindowName) < 1.0) _close();
        }
        if (!_read(frame)) {
            result.message =
                _closed ? "The calibration window was closed" : "Cannot grab frame, camera may not be functioning.";
            break;
        }
        const auto pose = _pose_of(frame);
        if (!pose) {
            text(frame, "Landmark not detected.", {25, 25}, 0.8, kBlue);
            window.show(kWindowName, frame);
            window.wait_key(2000);
            result.message = "Landmark not detected.";
            break;
        }
        // Landmarks are fractions of the picture: x = 0.25 on a frame 640 wide gives 160. Values
        // outside 0 to 1 are not clamped.
        auto position = [&](int index) {
            return Point{(*pose)[static_cast<std::size_t>(index)].x * frame.cols,
                         (*pose)[static_cast<std::size_t>(index)].y * frame.rows};
        };
        if (get_ready) {
            get_ready = false;
            // Offsets the --count and ++round at the end of the pass, so getting ready uses up no
            // round: round goes 0, -1, 0 and count n, n + 1, n.
            --round;
            ++count;
        } else if (round == 0) {
            if (_head_extremity_count > 0) {
                _idle_head = position(0);
                _max_changed = {trunc_int(_idle_head.x), trunc_int(_idle_head.y)};
            }
        } else if (display == "Head") {
            _coordinates.emplace_back(trigger, _max_changed);
            // Back to the idle position, so that the next head trigger does not start from this
            // one's peak.
            _max_changed = {trunc_int(_idle_head.x), trunc_int(_idle_head.y)};
        } else {
            const Point p = position(landmark_index(display));
            _coordinates.emplace_back(trigger, std::vector<int>{trunc_int(p.x), trunc_int(p.y)});
        }
        _draw_targets(frame);
        window.show(kWindowName, frame);
        window.wait_key(2000);
        timer = 3;
        --count;
        ++round;
    }
    for (const auto& [name, xy] : _coordinates) result.coordinates[name] = xy;
    std::string write_message;
    bool saved = false;
    try {
        // Also reached after an early end: targets measured before the window was closed or the
        // pose was lost are still saved, while completed stays false. An exception is turned into
        // a message so that the closing picture still appears.
        saved = _update_config(write_message);
    } catch (const std::exception& e) {
        write_message = std::string("Writing the targets failed: ") + e.what();
    }
    if (!saved && result.message.empty()) result.message = write_message;
    result.completed = all_rounds && saved;
    // The picture has one channel, so just the first component of kBlue, 255, is used and the text
    // comes out white on black.
    cv::Mat closing(480, 640, CV_8UC1, cv::Scalar(0));
    text(closing, result.completed ? "Calibration ended." : "Calibration failed.", {25, 25}, 1, kBlue);
    text(closing, "Window will now close.", {25, 60}, 1, kBlue);
    window.show(kWindowName, closing);
    window.wait_key(2000);
    window.destroy(kWindowName);
    return result;
}

}  // namespace gestrel
