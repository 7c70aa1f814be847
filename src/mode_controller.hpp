#pragma once
// Holds the modes file "mode_controller.json"; switches the model's events between modes.
//
// The facade creates it after the model and the view, calls change_mode_if_needed() once per main-loop
// iteration (between taking the frame and processing it) and close() at stop. set_next_mode() may be
// called from any thread (trigger functions on the frame thread, a host's request on its own thread).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/model.hpp"
#include "event_mapper.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "view/display.hpp"

namespace gestrel {

class ModeController {
public:
    // Reads the load-time settings "general/view/show_mode_name" and "general/joypad-enabled" (start-up
    // does it once; later constructions reuse the values).
    static void load_settings();
    static bool show_mode_name();
    static bool joypad_enabled();

    // The mode started in when the saved one cannot be.
    static constexpr const char* kFallbackMode = "hand_mouse";

    // Reads the modes file, creates the handler registry and the event mapper, shows the mode label and
    // switches in the events of "current_mode". When that mode cannot be started (it is not in "modes",
    // or an event, handler or module of it cannot be built), it starts in kFallbackMode instead and says
    // why once (console, log, preview); the modes file keeps the saved mode until the next switch. When
    // kFallbackMode cannot be started either (or was the saved mode), fails with both reasons.
    // Before that, every event of every mode is made and checked (not bound: no handler object is
    // created), with the data files its handlers and modules read (GestureEventHandlers::data_check, each
    // run once); each other mode that cannot be made is said once (console, log, preview) and refused at
    // every switch to it without being built again.
    ModeController(Model& model, Display& view);
    ModeController(const ModeController&) = delete;
    ModeController& operator=(const ModeController&) = delete;

    // The label of the mode from "mode_labels", or the name itself.
    std::string get_mode_name(const std::string& name) const;
    // A mode name: switch to it at the next change_mode_if_needed. No value: the mode after the current one
    // in "iteration_order" (skipping "joystick" once when the game pad is disabled); KeyError when there is
    // none, with the request unchanged. Thread-safe.
    void set_next_mode(std::optional<std::string> mode = std::nullopt);
    // Applies a pending request: switches only the events that differ, stores "current_mode" in the modes
    // file (not for a mode whose name contains "idle") and shows the label. A switch that cannot be made
    // (a mode the modes file lacks, an event, handler or module that cannot be built) is refused: the
    // model is brought back to the current mode's events, the request is dropped, and the reason is
    // shown on the preview; the console and the log hear a reason once per mode, however often the switch
    // is asked for (an idle gesture asks in many frames). A mode that cannot be stored (full disk, read-only
    // data folder) stays switched in: the failure is said once on the console and the preview, and the next
    // switch stores again. Returns whether a switch was made.
    bool change_mode_if_needed();
    // Switches out every event of the current mode.
    void close();
    // Builds the current mode's events anew (after a calibration changed what they read when set up).
    void reload_current_mode();

    // Thread-safe. While change_mode_if_needed switches events, the mode being switched in: the set-up of
    // its events and the handlers they create see the mode they belong to.
    std::string get_current_mode() const;
    std::string get_next_mode() const;
    bool has_mode(const std::string& name) const { return _modes.count(name) != 0; }
    const std::set<std::string>& get_mode_events(const std::string& name) const;
    GestureEventHandlers& get_event_handlers() { return *_event_handlers; }

    // The text of the last refused switch ("" when none was refused).
    std::string last_refusal() const;

private:
    void _start_instead(const std::string& saved, const std::string& reason);
    // Makes every event of every mode; the modes that cannot be made, with why, into _unmakeable.
    void _check_modes();
    // Prints and logs the message unless this reason was said for this mode already.
    void _say_once(const std::string& mode, const std::string& reason, const std::string& message);
    // Switches the model's events to exactly `wanted` and drops the gestures and modules left unused.
    void _bring_model_to(const std::set<std::string>& wanted);
    // Stores the mode in the modes file; false when the file holds it already (nothing written).
    bool _save_current_mode(const std::string& mode) const;
    // Saves the mode; on failure says why once (the same reason again stays quiet) and returns the text
    // to show, "" otherwise.
    std::string _try_save_current_mode(const std::string& mode);
    // `built`: the switch got as far as building the new mode's events (the handlers were told).
    void _refuse_switch(const std::string& current, const std::string& target, const std::string& reason, bool built);

    std::map<std::string, std::set<std::string>> _modes;
    std::map<std::string, std::string> _iteration_order;
    std::map<std::string, std::string> _mappings;
    mutable std::mutex _mode_mutex;  // guards _current_mode, _incoming_mode and _next_mode
    std::string _current_mode;
    std::optional<std::string> _incoming_mode;  // set only while a switch is in progress
    std::string _next_mode;
    Model& _model;
    std::unique_ptr<GestureEventHandlers> _event_handlers;
    std::unique_ptr<EventMapper> _event_mapper;
    Display* _view = nullptr;   // kept only when mode names are shown
    Display& _notices;          // where refused switches are reported
    std::string _save_failure;  // the reason the last save of the current mode failed, "" after a success
    std::string _last_refusal;
    std::map<std::string, std::string> _unmakeable;  // mode -> why its events cannot be made
    std::map<std::string, std::string> _said;        // mode -> the reason last said for it
};

}  // namespace gestrel
