#pragma once
// The application facade: class-level state and operations that load, start, run frame by frame and
// stop the system. The start-up program drives it (start, run while active, stop); a host may drive it
// the same way and call the requests below from other threads.
//
// Threads: start, run and _stop belong to one thread (the main loop's). stop, change_mode, show_view,
// hide_view, the getters and record_gesture may come from any thread; init_modules and
// calibrate_module only while the system is stopped, never from the thread that calls run.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "config/paths.hpp"  // program_dir

namespace gestrel {

class Camera;
class ConfigEditor;
class EventEditor;
class GestureEditor;
class JSONEditor;
class ModeEditor;
class Model;
class ModuleClass;
class View;
class WelcomeMsg;

// The mode controller as the facade drives it. Bound to the core's controller by the start-up routine.
class ModeControl {
public:
    virtual ~ModeControl() = default;
    // Between frames, on the loop thread: applies a requested mode change.
    virtual void change_mode_if_needed() = 0;
    // Any thread: asks for a mode (none: the next one of the iteration order) from the next frame on.
    virtual void set_next_mode(const std::optional<std::string>& mode) = 0;
    // At stop: switches the mode's events out, releasing what they hold.
    virtual void close() = 0;
    // The mode whose events are in the model; no value when the controller does not say.
    virtual std::optional<std::string> active_mode() const { return std::nullopt; }
    // Between frames: builds the active mode's events anew, so that they take up changed settings.
    virtual void reload() {}
};

// Per-iteration stage times in milliseconds, for tools that measure the loop.
struct IterationTiming {
    bool frame = false;   // a frame was read and processed
    double read_ms = 0;   // waiting for and taking the camera frame
    double model_ms = 0;  // mode change and model
    double view_ms = 0;   // drawing, showing and the key poll
};

class GestrelAPI {
public:
    GestrelAPI() = delete;

    // How the facade builds and reaches its parts. Every member has a working default.
    struct Parts {
        std::function<Camera&()> camera;                                             // default Camera::instance
        std::function<std::unique_ptr<Model>()> model;                               // default Model()
        std::function<std::unique_ptr<View>(bool hidden)> view;                      // default View(true, hidden)
        std::function<std::unique_ptr<ModeControl>(Model&, View&)> mode_controller;  // default ModeController
        // Module classes by module name, in table order: "hand", "speech", "body", "head", "eye".
        std::vector<std::pair<std::string, ModuleClass*>> modules;
        // Folder that holds the settings programs (the program's own folder); default: the
        // executable's folder.
        std::filesystem::path program_dir;
    };

    // Defines the facade: binds the parts, creates the data-file editors and the welcome box (shown
    // when the settings ask for it; returns when it was dismissed). Only while stopped.
    static void define(Parts parts);

    static void start();
    // One main-loop iteration: pending calibration, pending stop, frame, mode, model, view, keys.
    static void run();
    // From another thread: asks the loop to stop and returns when it has stopped, for whatever reason.
    static void stop();
    // The main loop: run() while active; a stop signal (stop_signals.hpp) asks for the normal stop,
    // served by the next iteration.
    static void run_until_stopped();
    static bool is_active() { return _active.load(); }
    // Shuts the running system down; harmless when nothing runs. Loop thread or error path only. Every
    // step runs even when one fails (a save on a full disk): each failure is said once on the console and
    // kept in stop_failures().
    static void _stop();
    // What failed in the last stop (the errors' texts, in order); empty after a clean stop.
    static std::vector<std::string> stop_failures();
    // Why the welcome box's save failed at the definition (said on the console, and on the preview at the
    // start); empty when it did not.
    static std::string start_save_failure();

    // The mode the running system is in (the mode controller's), no value while stopped. Any thread.
    static std::optional<std::string> active_mode();

    // Host requests.
    static void init_modules(const std::vector<std::string>& names);
    // Waits until a run iteration has served it; the calibration's failure is thrown here.
    static void calibrate_module(const std::string& name, const Json& params = nullptr);
    static void change_mode(const std::optional<std::string>& mode = std::nullopt);
    static void show_view();
    static void hide_view();
    static ConfigEditor& get_config_editor();
    static ModeEditor& get_mode_editor();
    static GestureEditor& get_gestures_editor();  // reads the document form (primitives off)
    static EventEditor& get_events_editor();
    static std::string record_gesture(const Json& parameter_dict);

    // The stage times of the latest iteration (read on the loop thread).
    static IterationTiming last_iteration_timing();
    // The current view and model while active (loop thread; tools and tests).
    static View* view();
    static Model* model();

    // Tests only: forgets the carried-over flags and any pending request (only while stopped).
    static void reset_for_tests();

private:
    static std::atomic<bool> _active;
};

// Loads the system as the start-up program does, in order: the start-up routine (settings,
// registries, module table), the program logger ("logging/GX_logs.log" of the data folder), then the
// facade's definition with `parts` (the welcome box may show here). The desktop is chosen before.
void load_system(GestrelAPI::Parts parts = {});

// glibc gives threads heaps of their own; the buffers of changing sizes that the frame's many threads
// make and free leave free space in each heap that it keeps (eye_gaze at a camera's pace grew by about
// 3 MB a minute). One heap keeps the resident size flat. The limit only holds for heaps not yet made:
// call it first in main, before any thread starts.
void use_one_malloc_heap();

// The module classes by module name, in table order: "hand", "speech", "body", "head", "eye".
std::vector<std::pair<std::string, ModuleClass*>> default_module_classes();

// The mode family of a mode name, by the first of "hand", "head", "fps" it contains: the help
// sub-folder and the settings program ("" when none is started).
struct ModeFamily {
    std::string help_folder;
    std::string settings_program;
};
ModeFamily mode_family(const std::string& mode);

}  // namespace gestrel
