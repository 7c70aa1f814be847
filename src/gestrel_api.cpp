#include "gestrel_api.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <thread>

#include "body_module/body_module.hpp"
#include "camera/camera.hpp"
#include "camera/camera_selection.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/logger.hpp"
#include "config/paths.hpp"
#include "core/model.hpp"
#include "core/module.hpp"
#include "customize/customize_gesture_recorder.hpp"
#include "eye_module/eye_module.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "hand_module/hand_module.hpp"
#include "head_module/head_module.hpp"
#include "mode_controller.hpp"
#include "platform/desktop.hpp"
#include "settings_check.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_module.hpp"
#include "startup_hooks.hpp"
#include "stop_signals.hpp"
#include "view/view.hpp"
#include "view/welcome_box.hpp"

namespace gestrel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWaitInterval = 10ms;
constexpr int kHelpKey = 63;      // '?'
constexpr int kSettingsKey = 44;  // ','

// A calibration a host waits for. A second request before it is served takes over the same record,
// so both callers wait for the same outcome.
struct CalibrationRequest {
    std::string name;
    Json params;
    bool done = false;
    std::exception_ptr error;
};

struct FacadeState {
    std::mutex lock;  // start, every run iteration, init_modules, calibrate_module's check and store

    GestrelAPI::Parts parts;
    bool defined = false;
    std::unique_ptr<ModeEditor> mode_editor;
    std::unique_ptr<GestureEditor> gestures_editor;
    std::unique_ptr<EventEditor> events_editor;
    std::unique_ptr<WelcomeMsg> welcome_msg;
    bool welcome_failure_shown = false;
    std::unique_ptr<CustomizeGestureRecorder> recorder;
    std::mutex recorder_mutex;     // one recording at a time
    std::mutex mode_editor_mutex;  // the loop reads "current_mode" while a recording may add modes

    // The running system. Replaced only on the loop thread, under parts_mutex, so that requests from
    // other threads never reach a part that is being closed.
    std::mutex parts_mutex;
    Camera* camera = nullptr;
    std::unique_ptr<Model> model;
    std::unique_ptr<View> view;
    std::unique_ptr<ModeControl> mode_controller;

    std::atomic<bool> view_hidden{false};
    bool change_camera = false;
    std::atomic<bool> stop_next_iteration{false};

    std::mutex calibration_mutex;
    std::condition_variable calibration_cv;
    std::shared_ptr<CalibrationRequest> calibrating;
    // A calibration the running program asked for (a "ModuleCalibration" trigger): served by the next
    // iteration; its failure is reported and the program goes on.
    std::optional<std::string> program_calibration;

    IterationTiming timing;
    // What failed in the last stop, in order (each said once when it happened).
    std::vector<std::string> stop_failures;
};

FacadeState& state() {
    static FacadeState* s = new FacadeState;  // lives to the end of the process, like class fields
    return *s;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

ModuleClass& module_class(FacadeState& s, const std::string& name) {
    for (auto& [module_name, cls] : s.parts.modules) {
        if (module_name == name && cls) return *cls;
    }
    throw KeyError(name);
}

void require_defined(const FacadeState& s) {
    if (!s.defined) throw RuntimeError("GX is not defined");
}

// The mode the keys act for: the mode now active (the editor's "current_mode" is the mode saved when the
// program started, and idle modes are never saved).
std::string current_mode(FacadeState& s) {
    {
        std::lock_guard parts_lock(s.parts_mutex);
        if (s.mode_controller) {
            if (std::optional<std::string> active = s.mode_controller->active_mode()) return *active;
        }
    }
    std::lock_guard lock(s.mode_editor_mutex);
    return s.mode_editor->get_data("current_mode").get<std::string>();
}

// A message of the program on the console and, while it runs, on the preview.
void notify(FacadeState& s, const std::string& text) {
    std::cout << text << std::endl;
    program_logger().error(text);
    if (s.view) s.view->update_display_element("active_mode_name", Json{{"name", nullptr}, {"notice", text}});
}

// A calibration asked for by the running program (served on the loop thread between frames).
void serve_program_calibration(FacadeState& s) {
    if (!s.program_calibration) return;
    const std::string name = *s.program_calibration;
    s.program_calibration.reset();
    try {
        module_class(s, name).calibrate(nullptr);
        std::cout << "The " << name << " calibration has ended" << std::endl;
        // The mode's events show what the calibration changed (the circles at their new places).
        if (s.mode_controller) s.mode_controller->reload();
    } catch (const KeyError&) {
        notify(s, "The " + name + " calibration could not start: there is no tracking module of that name");
    } catch (const std::exception& e) {
        notify(s, "The " + name + " calibration failed: " + std::string(e.what()));
    }
}

void show_message(const std::string& text) {
    platform::desktop().message_box(text, "Gestrel",
                                    platform::MB_OK | platform::MB_SETFOREGROUND | platform::MB_TOPMOST);
}

// '?': opens the help text of the current mode family; a missing file is reported, not fatal.
void open_help(FacadeState& s) {
    const fs::path base = fs::weakly_canonical(fs::absolute(data_dir() / "help"));
    const fs::path help_path = base / mode_family(current_mode(s)).help_folder / "help.txt";
    if (!fs::is_regular_file(help_path)) {
        show_message("The help text could not be found: " + help_path.string());
        return;
    }
    try {
        platform::desktop().show_text_file(help_path.string(), "Gestrel help");
    } catch (const std::exception& e) {
        show_message("The help text could not be opened: " + help_path.string() + " (" + e.what() + ")");
    }
}

// ',': starts the settings program of the current mode family from the program's own folder, without
// a shell; a missing program is reported.
void start_settings_program(FacadeState& s) {
    const std::string target = mode_family(current_mode(s)).settings_program;
    if (target.empty()) return;
    const fs::path dir = s.parts.program_dir.empty() ? program_dir() : s.parts.program_dir;
    const fs::path program = dir / target;
    if (!fs::is_regular_file(program)) {
#ifdef _WIN32
        show_message("The settings program is not installed: " + program.string());
#else
        // The settings programs are Windows programs: here the settings are the data files.
        const std::string family = mode_family(current_mode(s)).help_folder;
        const std::string modes = family == "pseudovr" ? "first-person" : family;
        show_message("The " + modes + " modes have no settings program on Linux: their settings are in " +
                     (get_data_path() / "config.json").string() + " (press ? for the help, which names them).");
#endif
        return;
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!platform::desktop().start_program({program.string()}, cwd.string())) {
        show_message("The settings program could not be started: " + program.string());
    }
}

void serve_calibration(FacadeState& s) {
    std::shared_ptr<CalibrationRequest> request;
    {
        std::lock_guard lock(s.calibration_mutex);
        request = s.calibrating;
    }
    if (!request) return;
    std::exception_ptr error;
    std::string name;
    Json params;
    {
        std::lock_guard lock(s.calibration_mutex);
        name = request->name;
        params = request->params;
    }
    try {
        module_class(s, name).calibrate(params);
    } catch (...) {
        error = std::current_exception();
    }
    {
        // Served either way: a failed or unknown calibration is reported to its caller, not retried.
        std::lock_guard lock(s.calibration_mutex);
        request->error = error;
        request->done = true;
        if (s.calibrating == request) s.calibrating.reset();
    }
    s.calibration_cv.notify_all();
}

// The core's mode controller behind the facade's seam.
class CoreModeControl final : public ModeControl {
public:
    CoreModeControl(Model& model, View& view) : _controller(model, view) {
        // The area-of-interest overlay and the AOI mouse follow the live mode.
        view.set_mode_source([this] { return _controller.get_current_mode(); });
        set_pointer_mode_source([this] { return _controller.get_current_mode(); });
    }
    ~CoreModeControl() override { set_pointer_mode_source(nullptr); }
    CoreModeControl(const CoreModeControl&) = delete;
    CoreModeControl& operator=(const CoreModeControl&) = delete;
    void change_mode_if_needed() override { _controller.change_mode_if_needed(); }
    void set_next_mode(const std::optional<std::string>& mode) override { _controller.set_next_mode(mode); }
    void close() override { _controller.close(); }
    std::optional<std::string> active_mode() const override { return _controller.get_current_mode(); }
    void reload() override { _controller.reload_current_mode(); }

private:
    ModeController _controller;
};

}  // namespace

std::atomic<bool> GestrelAPI::_active{false};

ModeFamily mode_family(const std::string& mode) {
    if (mode.find("hand") != std::string::npos) return {"hand", "GX3-Palmtap-3.11-MFC.exe"};
    if (mode.find("head") != std::string::npos) return {"head", "GX3-Browline-3.11-MFC.exe"};
    if (mode.find("fps") != std::string::npos) return {"pseudovr", "GX3-Depthview-3.11-MFC.exe"};
    return {"general", ""};
}

std::vector<std::pair<std::string, ModuleClass*>> default_module_classes() {
    return {{"hand", &HandModule::module_class()},
            {"speech", &speech::SpeechModule::module_class()},
            {"body", &BodyModule::module_class()},
            {"head", &HeadModule::module_class()},
            {"eye", &EyeModule::module_class()}};
}

void use_one_malloc_heap() { mallopt(M_ARENA_MAX, 1); }

void load_system(GestrelAPI::Parts parts) {
    // OpenCV's worker threads spin between its calls; on camera-sized images they save less than
    // they burn (0.1-0.2 cores at 30 fps), so OpenCV runs on the calling thread.
    cv::setNumThreads(0);
    run_startup(default_startup_hooks());
    logger_config(default_log_file(), [](const std::string& key) { return Config::get_data(key); });
    // Refused now, naming the file and the key path, rather than after the preview opened.
    check_every_setting();
    GestrelAPI::define(std::move(parts));
}

void GestrelAPI::define(Parts parts) {
    FacadeState& s = state();
    std::lock_guard lock(s.lock);
    if (_active) throw RuntimeError("GX is already running");
    if (!parts.camera) parts.camera = []() -> Camera& { return Camera::instance(); };
    if (!parts.model) parts.model = [] { return std::make_unique<Model>(); };
    if (!parts.view) parts.view = [](bool hidden) { return std::make_unique<View>(true, hidden); };
    if (!parts.mode_controller) {
        parts.mode_controller = [](Model& model, View& view) -> std::unique_ptr<ModeControl> {
            return std::make_unique<CoreModeControl>(model, view);
        };
    }
    if (parts.modules.empty()) parts.modules = default_module_classes();
    s.parts = std::move(parts);
    s.mode_editor = std::make_unique<ModeEditor>();
    s.gestures_editor = std::make_unique<GestureEditor>(false);
    s.events_editor = std::make_unique<EventEditor>();
    s.defined = true;
    s.welcome_msg.reset();
    s.welcome_failure_shown = false;
    // Asked only when the box shows: the camera then opens before it, as it may anyway at load.
    s.welcome_msg = std::make_unique<WelcomeMsg>(Config::get_editor(), platform::desktop(), [&s] {
        const Camera& camera = s.parts.camera();
        const CameraStatus& status = camera.status();
        return no_camera_note(status.pass.load(), status.camera_nr.load(), status.sources);
    });
}

void GestrelAPI::start() {
    FacadeState& s = state();
    {
        std::lock_guard lock(s.lock);
        require_defined(s);
        if (_active) throw RuntimeError("GX is already running");
        s.stop_next_iteration = false;  // a stop request belongs to the run it was made in
        Camera& camera = s.parts.camera();
        std::unique_ptr<Model> model = s.parts.model();
        std::unique_ptr<View> view = s.parts.view(s.view_hidden.load());
        {
            std::lock_guard parts_lock(s.parts_mutex);
            s.camera = &camera;
            s.model = std::move(model);
            s.view = std::move(view);
            set_preview_display(s.view.get());
        }
        std::unique_ptr<ModeControl> controller = s.parts.mode_controller(*s.model, *s.view);
        {
            std::lock_guard parts_lock(s.parts_mutex);
            s.mode_controller = std::move(controller);
            _active = true;
        }
        // A save of the welcome box that failed was said on the console when it happened; the preview
        // shows it too, once.
        if (s.welcome_msg && !s.welcome_msg->save_failure().empty() && !s.welcome_failure_shown) {
            s.welcome_failure_shown = true;
            s.view->update_display_element("active_mode_name",
                                           Json{{"name", nullptr}, {"notice", s.welcome_msg->save_failure()}});
        }
        // Triggers run on the loop thread, inside an iteration: the request waits for the next one.
        set_calibration_requester([&s](const std::string& module_name) { s.program_calibration = module_name; });
    }
    program_logger().info("[[GX Started]]");
}

void GestrelAPI::_stop() {
    FacadeState& s = state();
    Camera* camera = nullptr;
    std::unique_ptr<Model> model;
    std::unique_ptr<View> view;
    std::unique_ptr<ModeControl> controller;
    {
        // Requests from other threads see the system stopped from here on and touch none of its parts.
        std::lock_guard parts_lock(s.parts_mutex);
        _active = false;
        camera = s.camera;
        model = std::move(s.model);
        view = std::move(s.view);
        set_preview_display(nullptr);
        controller = std::move(s.mode_controller);
        s.camera = nullptr;
    }
    set_calibration_requester(nullptr);
    s.program_calibration.reset();
    // Every step runs whatever the others do: a save that fails (a full or read-only disk) is said once and
    // the rest of the stop goes on; stop_failures() tells what failed.
    s.stop_failures.clear();
    const auto step = [&s](const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            const std::string text = std::string("Failed with Error: ") + e.what();
            std::cout << text << std::endl;
            program_logger().error(text);
            s.stop_failures.push_back(e.what());
        }
    };
    if (view) step([&] { view->close(); });
    if (controller) step([&] { controller->close(); });
    if (camera) step([&] { camera->close(); });
    step([&] { view.reset(); });
    step([&] { controller.reset(); });
    step([&] { model.reset(); });
    // The speech engine stops listening and typing before the program's objects go.
    step([] { speech::Sevra::shutdown(); });
    s.stop_next_iteration = false;  // whoever waits in stop is released: the system has stopped
}

std::vector<std::string> GestrelAPI::stop_failures() {
    FacadeState& s = state();
    return s.stop_failures;
}

std::string GestrelAPI::start_save_failure() {
    FacadeState& s = state();
    return s.welcome_msg ? s.welcome_msg->save_failure() : std::string();
}

void GestrelAPI::stop() {
    FacadeState& s = state();
    if (!_active) throw RuntimeError("GX is not running");
    s.stop_next_iteration = true;
    // Served by the next iteration, or released when the system stops for any other reason.
    while (s.stop_next_iteration.load() && _active.load()) std::this_thread::sleep_for(kWaitInterval);
}

void GestrelAPI::run_until_stopped() {
    while (_active) {
        if (stop_signal_received() != 0) state().stop_next_iteration = true;
        run();
    }
}

void GestrelAPI::run() {
    FacadeState& s = state();
    std::lock_guard lock(s.lock);
    serve_calibration(s);
    if (_active) serve_program_calibration(s);
    if (s.stop_next_iteration) {
        _stop();
        s.stop_next_iteration = false;
    }
    IterationTiming timing;
    if (!_active) {
        s.timing = timing;
        return;
    }

    auto t0 = std::chrono::steady_clock::now();
    auto [image, data] = s.camera->read();
    timing.read_ms = ms_since(t0);
    timing.frame = true;

    // The camera hands out its black and error images themselves: nothing to track in them, and the
    // view draws into a copy.
    const bool blank = s.camera->is_blank(image);
    t0 = std::chrono::steady_clock::now();
    s.mode_controller->change_mode_if_needed();
    s.model->process_frame(image, blank);
    timing.model_ms = ms_since(t0);
    if (blank) image = image.clone();
    t0 = std::chrono::steady_clock::now();
    int pressed_key = s.view->update_display(image).value_or(kNoKey);
    timing.view_ms = ms_since(t0);
    s.timing = timing;

    if (pressed_key == kFullStopKey && !s.change_camera) {
        s.change_camera = true;
        s.camera->probe_sources();  // a camera plugged in since start-up can be chosen
        s.view->update_change_camera(true, data.camera_nr.load());
        pressed_key = kNoKey;
    } else if (pressed_key == kHelpKey) {
        open_help(s);
    } else if (pressed_key == kSettingsKey) {
        start_settings_program(s);
    }

    if (!data.pass.load() || s.change_camera) {
        const int previous = data.camera_nr.load();
        const std::optional<int> digit = digit_key(pressed_key);
        if (s.camera->change_camera(pressed_key)) {
            s.change_camera = false;
            s.view->update_change_camera(false, data.camera_nr.load());
        }
        // A number refused, or switched to without a working device, is said on screen.
        if (digit && *digit != previous) {
            const bool missing = data.camera_nr.load() != *digit || !data.pass.load();
            s.view->show_missing_camera(missing ? digit : std::nullopt);
        }
    }

    if (s.view->was_closed_by_user()) {
        std::cout << "closing" << std::endl;
        _stop();
        program_logger().info("View closed: _stop() triggered");
    }
}

void GestrelAPI::init_modules(const std::vector<std::string>& names) {
    FacadeState& s = state();
    std::lock_guard lock(s.lock);
    if (_active) throw RuntimeError("Cannot pre-initialize modules. GX is already running");
    for (const auto& name : names) module_class(s, name).pre_initialize();
}

void GestrelAPI::calibrate_module(const std::string& name, const Json& params) {
    FacadeState& s = state();
    std::shared_ptr<CalibrationRequest> request;
    {
        std::lock_guard lock(s.lock);
        if (_active) throw RuntimeError("Cannot calibrate. GX is already running");
        std::lock_guard calibration_lock(s.calibration_mutex);
        if (!s.calibrating) s.calibrating = std::make_shared<CalibrationRequest>();
        request = s.calibrating;
        request->name = name;
        request->params = params;
    }
    std::unique_lock calibration_lock(s.calibration_mutex);
    while (!request->done) s.calibration_cv.wait_for(calibration_lock, kWaitInterval);
    if (request->error) std::rethrow_exception(request->error);
}

void GestrelAPI::change_mode(const std::optional<std::string>& mode) {
    FacadeState& s = state();
    std::lock_guard parts_lock(s.parts_mutex);
    if (!_active || !s.mode_controller) throw RuntimeError("Cannot change mode. GX is not running");
    s.mode_controller->set_next_mode(mode);
}

void GestrelAPI::show_view() {
    FacadeState& s = state();
    std::lock_guard parts_lock(s.parts_mutex);
    s.view_hidden = false;
    if (s.view) s.view->show();
}

void GestrelAPI::hide_view() {
    FacadeState& s = state();
    std::lock_guard parts_lock(s.parts_mutex);
    s.view_hidden = true;
    if (s.view) s.view->hide();
}

ConfigEditor& GestrelAPI::get_config_editor() { return Config::get_editor(); }

ModeEditor& GestrelAPI::get_mode_editor() {
    require_defined(state());
    return *state().mode_editor;
}

GestureEditor& GestrelAPI::get_gestures_editor() {
    require_defined(state());
    return *state().gestures_editor;
}

EventEditor& GestrelAPI::get_events_editor() {
    require_defined(state());
    return *state().events_editor;
}

std::string GestrelAPI::record_gesture(const Json& parameter_dict) {
    try {
        FacadeState& s = state();
        if (!s.defined) throw RuntimeError("GX is not defined");
        std::lock_guard recording(s.recorder_mutex);
        if (!s.recorder) {
            s.recorder = std::make_unique<CustomizeGestureRecorder>();
            s.recorder->set_mode_editor_lock(&s.mode_editor_mutex);  // the loop reads the current mode
        }
        return record_gesture_from_parameters(parameter_dict, *s.recorder, *s.gestures_editor, *s.mode_editor,
                                              *s.events_editor);
    } catch (const std::exception& e) {
        program_logger().critical(std::string("Record gesture failed: ") + e.what());
        throw;
    }
}

void GestrelAPI::reset_for_tests() {
    FacadeState& s = state();
    std::lock_guard lock(s.lock);
    if (_active) throw RuntimeError("GX is already running");
    s.view_hidden = false;
    s.change_camera = false;
    s.stop_next_iteration = false;
    s.stop_failures.clear();
    std::lock_guard calibration_lock(s.calibration_mutex);
    s.calibrating.reset();
}

std::optional<std::string> GestrelAPI::active_mode() {
    FacadeState& s = state();
    std::lock_guard parts_lock(s.parts_mutex);
    if (!_active || !s.mode_controller) return std::nullopt;
    return s.mode_controller->active_mode();
}

IterationTiming GestrelAPI::last_iteration_timing() { return state().timing; }

View* GestrelAPI::view() { return state().view.get(); }

Model* GestrelAPI::model() { return state().model.get(); }

}  // namespace gestrel
