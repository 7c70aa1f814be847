/*
 * Keeps a table of overlay elements and runs the display cycle of the preview window.
 * update_display_element finds an element by name, or builds and appends it, so the order of first
 * use is the drawing order, apart from the low-light warning. update_display refreshes the view's
 * own elements, draws the table into the frame, shows it and polls a key. One mutex covers table
 * lookups, element updates and drawing; a second guards only the mode source. The constructor
 * checks the settings before it makes the default window object.
 */
#include "view/view.hpp"

#include <chrono>
#include <iostream>

#include "config/camera_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "view/active_mode_name_element.hpp"
#include "view/area_of_interest_element.hpp"
#include "view/change_camera_element.hpp"
#include "view/correction_mode_element.hpp"
#include "view/draw_fps_element.hpp"
#include "view/exercise_display_element.hpp"
#include "view/extremity_circles_element.hpp"
#include "view/eye_calibration_element.hpp"
#include "view/eye_gaze_element.hpp"
#include "view/face_box_element.hpp"
#include "view/face_land_mark_element.hpp"
#include "view/head_pos_element.hpp"
#include "view/help_message_element.hpp"
#include "view/in_air_keyboard_element.hpp"
#include "view/low_light_indicator_element.hpp"
#include "view/nose_bound_element.hpp"
#include "view/nose_box_element.hpp"
#include "view/speaker_id_element.hpp"
#include "view/transcribe_mode_element.hpp"
#include "view/update_args.hpp"

namespace gestrel {

namespace {

// check_settings calls this for its exception alone, the constructor for the value.
int camera_side(const SettingsReader& settings, const char* key) {
    return checked_camera_side(settings(key), get_data_path() / "config.json", key);
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kEsc = 27;
constexpr double kMissingCameraSeconds = 4.0;  // how long "No camera at number N" stays

}  // namespace

View::View(bool head_screen_top, bool hidden) : View(head_screen_top, hidden, Services{}) {}

View::View(bool head_screen_top, bool hidden, Services services)
    : _head_screen_top(head_screen_top),
      _hidden(hidden),
      _window(std::move(services.window)),
      _settings(std::move(services.settings)),
      _clock(std::move(services.clock)) {
    // The defaults must be filled in before check_settings and camera_side call _settings.
    if (!_settings) _settings = [](const std::string& path) { return Config::get_data(path); };
    if (!_clock) _clock = monotonic_seconds;
    // Comes before the reads below, which rely on it: the window name is taken as a string without
    // another check.
    check_settings(_settings);
    _height = camera_side(_settings, kCameraHeightKey);
    _width = camera_side(_settings, kCameraWidthKey);
    _window_name = _settings("general/view/window_name").get<std::string>();
    _display_fps = json_truth(_settings("general/view/show_fps"));
    if (!_window) _window = make_view_window();
}

View::~View() = default;

void View::check_settings(const SettingsReader& settings) {
    camera_side(settings, kCameraHeightKey);
    camera_side(settings, kCameraWidthKey);
    const Json name = settings("general/view/window_name");
    if (!name.is_string()) {
        throw TypeError(value_place(get_data_path() / "config.json", "general/view/window_name") +
                        " must be a text, got " + shown_value(name));
    }
    settings("general/view/show_fps");  // any value: true unless false, 0, null or empty
    // The overlays that read settings when they are made: made once here, and dropped.
    LowLightIndicatorElement low_light(settings);
    InAirKeyboardElement keyboard(settings);
    AreaOfInterestElement::check_settings(settings);
}

const std::vector<std::string>& View::element_names() {
    static const std::vector<std::string> names{
        "area_of_interest_element",
        "extremity_circles_element",
        "exercise_display_element",
        "facebox_display_element",
        "head_pos_display_element",
        "face_landmark_display_element",
        "eye_gaze_display_element",
        "nose_box_display_element",
        "in_air_keyboard_element",
        "active_mode_name",
        "transcribe_element",
        "correction_element",
        "speaker_identification_element",
        "nose_bound_element",
        "draw_fps_element",
        "change_camera_element",
        "low_light_indicator_element",
        "help_message_element",
        "eye_calibration_element",
    };
    return names;
}

// Each name in element_names has its branch here, so a new element needs an entry in both. The
// table holds what has been used, not the whole list.
std::unique_ptr<DisplayElement> View::_make_element(const std::string& name) const {
    if (name == "area_of_interest_element") {
        // The callback keeps this view's address. The view owns the element and cannot be copied
        // or moved, because it holds mutexes, so the address stays right.
        return std::make_unique<AreaOfInterestElement>(_height, _width, _settings, [this] { return _current_mode(); });
    }
    if (name == "extremity_circles_element") return std::make_unique<ExtremityCirclesElement>(_settings);
    if (name == "exercise_display_element") return std::make_unique<ExerciseDisplayElement>();
    if (name == "facebox_display_element") return std::make_unique<FaceBoxElement>();
    if (name == "head_pos_display_element") return std::make_unique<HeadPosElement>();
    if (name == "face_landmark_display_element") return std::make_unique<FaceLandMarkElement>();
    if (name == "eye_gaze_display_element") return std::make_unique<EyeGazeElement>();
    if (name == "nose_box_display_element") return std::make_unique<NoseBoxElement>(_height, _width);
    if (name == "in_air_keyboard_element") return std::make_unique<InAirKeyboardElement>(_settings);
    if (name == "active_mode_name") return std::make_unique<ActiveModeNameElement>(_clock);
    if (name == "transcribe_element") return std::make_unique<TranscribeModeElement>();
    if (name == "correction_element") return std::make_unique<CorrectionModeElement>();
    if (name == "speaker_identification_element") return std::make_unique<SpeakerIdElement>();
    if (name == "nose_bound_element") return std::make_unique<NoseBoundElement>();
    if (name == "draw_fps_element") return std::make_unique<DrawFPSElement>();
    if (name == "change_camera_element") return std::make_unique<ChangeCameraElement>();
    if (name == "low_light_indicator_element") return std::make_unique<LowLightIndicatorElement>(_settings);
    if (name == "help_message_element") return std::make_unique<HelpMessageElement>(_clock);
    if (name == "eye_calibration_element") return std::make_unique<EyeCalibrationElement>();
    throw RuntimeError("Attempt to get an undefined display element : " + name);
}

void View::update_display_element(const std::string& name, const Json& update_args) {
    // Held through the element's update as well, so an update from another thread cannot change an
    // element while it is being drawn.
    std::lock_guard lock(_elements_mutex);
    DisplayElement* element = nullptr;
    for (auto& [key, value] : _display_element_dict) {
        if (key == name) {
            element = value.get();
            break;
        }
    }
    if (element == nullptr) {
        auto made = _make_element(name);
        element = made.get();
        // Appending keeps the order of creation; elements further back are drawn over those before
        // them. The pointer in element stays valid because the object is on the heap and only its
        // owner moves.
        _display_element_dict.emplace_back(name, std::move(made));
    }
    element->update(update_args);
}

std::optional<int> View::update_display(cv::Mat& frame) {
    if (_hidden.load()) {
        // close clears _window_open, so the window is destroyed once and later hidden cycles just
        // return. Updates by name still reach the elements meanwhile and show up when drawing
        // resumes.
        if (_window_open) close();
        return std::nullopt;
    }
    // The view's own elements get a state only when it changed (made on the first cycle, in this order);
    // the help hint counts every cycle.
    static const Json no_args = Json::object();
    update_display_element("low_light_indicator_element", no_args);
    // The text outlives the limit until the next cycle: set at second 10, it is still there at
    // 14.0 and goes in the first cycle after that. Clearing it changes the state compared below,
    // so the element is told once more, now with null.
    if (_missing_camera && _clock() - _missing_since > kMissingCameraSeconds) _missing_camera.reset();
    const CameraState camera{_change_camera.load(), _current_camera.load(), _missing_camera};
    // _camera_sent starts empty, which differs from every state, so the first visible cycle sends
    // one and creates the element.
    if (camera != _camera_sent) {
        update_display_element("change_camera_element",
                               Json{{"display", camera.display},
                                    {"index", camera.index},
                                    {"missing", camera.missing ? Json(*camera.missing) : Json(nullptr)}});
        _camera_sent = camera;
    }
    update_display_element("help_message_element", no_args);
    if (_display_fps) {
        _draw_fps();
        // An empty _fps_sent makes the first count go out even when it is 0; after that only a
        // changed number is sent.
        if (_fps != _fps_sent) {
            update_display_element("draw_fps_element", Json{{"fps", std::to_string(_fps)}});
            _fps_sent = _fps;
        }
    }
    {
        // Taken only now because update_display_element locks the same mutex, which is not
        // recursive. Both loops share one lock, so no update from another thread falls between the
        // warning and the other overlays.
        std::lock_guard lock(_elements_mutex);
        // The low-light warning judges the camera's picture, before an element adds to it or replaces
        // it (the eye calibration sets a black panel beside it).
        for (auto& [name, element] : _display_element_dict)
            if (name == "low_light_indicator_element") element->update_display(frame);
        for (auto& [name, element] : _display_element_dict)
            if (name != "low_light_indicator_element") element->update_display(frame);
    }
    _window->show(_window_name, frame);
    _window_open = true;
    const int key = _window->wait_key(1);
    // A closed window takes the same path as ESC, and the key returned may then be -1. Callers
    // therefore learn of the end from was_closed_by_user, not from the key. Returning here also
    // keeps set_topmost away from a window that is gone.
    if (key == kEsc || _window->visible(_window_name) < 1) {
        _closed_by_user = true;
        return key;
    }
    if (_head_screen_top) _window->set_topmost(_window_name);
    return key;
}

// Counts the cycles of about one second and publishes the count when the next second opens. With
// calls at 100.0, 100.5 and 101.0, the first starts a count, the second raises it to 2, and the
// third sets _fps to 2.
void View::_draw_fps() {
    const double now = _clock();
    if (now < _second + 1) {
        ++_frames;
    } else {
        _fps = _frames;
        _second = _clock();
        // The current frame already belongs to the new second, so the count starts at 1, not 0.
        _frames = 1;
    }
}

// Only stores the values; the next visible cycle compares them with what was last sent and passes
// on a change.
void View::update_change_camera(bool val, int index) {
    _change_camera = val;
    _current_camera = index;
}

void View::show_missing_camera(std::optional<int> index) {
    _missing_camera = index;
    // Each call restarts the time limit, so repeated reports of a missing camera keep the text up.
    _missing_since = _clock();
}

void View::hide() { _hidden = true; }

void View::show() { _hidden = false; }

void View::close() {
    // Marks the window as gone for the hidden branch of update_display. A later visible cycle
    // calls show again and sets the flag back.
    _window_open = false;
    _window->destroy(_window_name);
    std::cout << "close: window destroyed" << std::endl;
}

void View::set_mode_source(ModeSource source) {
    std::lock_guard lock(_mode_mutex);
    _mode_source = std::move(source);
}

// Runs inside an element's update, with the element lock already held. The source is copied under
// the mode lock and called after its release, so a slow source does not hold up set_mode_source.
std::string View::_current_mode() const {
    ModeSource source;
    {
        std::lock_guard lock(_mode_mutex);
        source = _mode_source;
    }
    return source ? source() : std::string();
}

std::vector<std::string> View::created_elements() const {
    std::lock_guard lock(_elements_mutex);
    std::vector<std::string> names;
    for (const auto& entry : _display_element_dict) names.push_back(entry.first);
    return names;
}

bool View::with_element(const std::string& name, const std::function<void(DisplayElement&)>& fn) const {
    // fn runs with this lock held, so it must not call back into methods that take it, such as
    // update_display_element or created_elements: that would lock a non-recursive mutex twice on
    // one thread.
    std::lock_guard lock(_elements_mutex);
    for (const auto& [key, element] : _display_element_dict) {
        if (key == name) {
            fn(*element);
            return true;
        }
    }
    return false;
}

}  // namespace gestrel
