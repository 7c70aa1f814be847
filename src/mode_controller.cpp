/*
 * Keeps the model's events equal to those that mode_controller.json lists for the current mode,
 * and changes modes in two steps. A request only records the wanted mode under the mutex;
 * change_mode_if_needed later carries it out by removing and adding the events that differ. The
 * constructor checks the modes before it starts one and remembers why a mode cannot be made, so
 * that a switch to it is refused without being tried. A switch that fails part way is undone by
 * restoring the current mode, and a failed start goes to the fallback mode or throws.
 */
#include "mode_controller.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/logger.hpp"
#include "gesture_events/mode_change_guard.hpp"

namespace gestrel {
namespace {

// Shared by all controllers and atomic, so the getters read them without the mode mutex. The two
// settings keep these defaults until load_settings has run.
std::atomic<bool> g_settings_loaded{false};
std::atomic<bool> g_show_mode_name{true};
std::atomic<bool> g_joypad_enabled{true};

// A setting counts as true unless it is false, null, zero, or an empty text, array or object.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// Only the JSON false or a number equal to zero disables the game pad.
bool equals_false(const Json& value) {
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    return false;
}

std::filesystem::path modes_file() { return get_data_path() / "mode_controller.json"; }

std::string place(const std::string& key_path) { return value_place(modes_file(), key_path); }

// Returns a reference into the document, which must therefore outlive it.
const Json& required_key(const Json& document, const std::string& key) {
    auto it = document.find(key);
    if (it == document.end()) throw KeyError(missing_key_message(modes_file(), key));
    return *it;
}

KeyError unknown_mode(const std::string& mode) {
    return KeyError("There is no mode \"" + mode + "\" in " + place("modes"));
}

// Mode names are texts; a name that a writer stored as a number is read back as its text.
std::string mode_name(const Json& value, const std::string& key_path) {
    if (value.is_string()) return value.get<std::string>();
    // dump gives the digits, so a stored 3 becomes the mode "3"; a fraction such as 1.5 is of
    // neither integer kind and is refused below.
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    throw TypeError(place(key_path) + " must be a mode name, got " + shown_value(value));
}

const Json& object_key(const Json& document, const std::string& key) {
    const Json& value = required_key(document, key);
    if (!value.is_object()) throw TypeError(place(key) + " must be an object, got " + shown_value(value));
    return value;
}

// Every event a mode lists must be in the events file: refused before the model changes.
void check_listed_events(const EventMapper& mapper, const std::string& mode, const std::set<std::string>& events) {
    for (const std::string& event : events) {
        if (!mapper.defines_event(event)) {
            throw KeyError(place("modes/" + mode) + " lists the event \"" + event + "\", which " +
                           (get_data_path() / "events.json").string() + " does not define");
        }
    }
}

}  // namespace

void ModeController::load_settings() {
    // The two settings treat null and empty values differently: null hides the mode name but
    // leaves the game pad on.
    g_show_mode_name.store(truthy(Config::get_data("general/view/show_mode_name")));
    g_joypad_enabled.store(!equals_false(Config::get_data("general/joypad-enabled")));
    // Raised last, so a thread that sees the flag set also sees both loaded values.
    g_settings_loaded.store(true);
}

bool ModeController::show_mode_name() { return g_show_mode_name.load(); }

bool ModeController::joypad_enabled() { return g_joypad_enabled.load(); }

ModeController::ModeController(Model& model, Display& view) : _model(model), _notices(view) {
    if (!g_settings_loaded.load()) load_settings();
    mode_change_guard::reset();  // the switches of an earlier controller lock nothing out
    JSONEditor editor("mode_controller.json", "set");
    const Json& document = editor.get_all_data();
    for (const auto& [mode, events] : object_key(document, "modes").items()) {
        if (!events.is_array()) {
            throw TypeError(place("modes/" + mode) + " must be a list of event names, got " + shown_value(events));
        }
        // The entry is created even for an empty list, so a mode without events is still a known
        // mode.
        auto& names = _modes[mode];
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (!events[i].is_string()) {
                throw TypeError(place("modes/" + mode + "/" + std::to_string(i)) + " must be an event name, got " +
                                shown_value(events[i]));
            }
            // The set drops a name listed twice and keeps the names sorted, which the
            // set_difference calls in this class depend on.
            names.insert(events[i].get<std::string>());
        }
    }
    // The next modes are not looked up in "modes" here; an unknown one is refused when a switch to
    // it is tried.
    for (const auto& [mode, next] : object_key(document, "iteration_order").items()) {
        _iteration_order[mode] = mode_name(next, "iteration_order/" + mode);
    }
    _current_mode = mode_name(required_key(document, "current_mode"), "current_mode");
    for (const auto& [mode, label] : object_key(document, "mode_labels").items()) {
        _mappings[mode] = label.is_string() ? label.get<std::string>() : label.dump();
    }
    // Equal names mean that no switch is pending.
    _next_mode = _current_mode;

    // The callbacks capture this, so the handlers must not call them after the controller is gone.
    // An empty mode in the first one asks for the next mode of the iteration order.
    _event_handlers = std::make_unique<GestureEventHandlers>(
        [this](std::optional<std::string> mode) { set_next_mode(std::move(mode)); }, view,
        [this](const std::string& mode) { return has_mode(mode); });
    _event_mapper = std::make_unique<EventMapper>(*_event_handlers);

    // _view is set only when the mode name is to be shown, and label updates depend on it; notices
    // go through _notices and are sent in either case.
    if (show_mode_name()) _view = &view;
    // Needs the modes and the mapper, and must come before the first mode is started, because the
    // code below reads the reasons it leaves in _unmakeable.
    _check_modes();
    const std::string saved = _current_mode;
    // The other modes that cannot be made are said now, once, not when a gesture asks for them.
    std::string first_notice;
    std::size_t unmakeable_others = 0;
    for (const auto& [mode, reason] : _unmakeable) {
        // The saved mode is left out here, since _start_instead reports its failure together with
        // the fallback.
        if (mode == saved) continue;
        const std::string message = "Mode " + mode + " could not be started, and a switch to it is refused: " + reason;
        _say_once(mode, reason, message);
        if (unmakeable_others++ == 0) first_notice = message;
    }
    // _start_instead either gets the fallback mode running or throws, so the return after it
    // leaves a controller with a started mode.
    if (_modes.count(saved) == 0) {
        _start_instead(saved, place("current_mode") + " names the mode \"" + saved + "\", which " + place("modes") +
                                  " does not have");
        return;
    }
    if (_view != nullptr) _view->update_display_element("active_mode_name", Json{{"name", get_mode_name(saved)}});
    std::string reason;
    auto bad = _unmakeable.find(saved);
    if (bad != _unmakeable.end()) {
        reason = bad->second;
    } else {
        // The notice below is part of the start as well: an exception from it also leads to the
        // fallback mode.
        try {
            check_listed_events(*_event_mapper, saved, _modes.at(saved));
            _event_mapper->switch_events_in_model(_model, {}, _modes.at(saved));
            if (unmakeable_others != 0) {
                // The display gets one notice for all of them: with three such modes it holds the
                // first message and "(and 2 more modes: see the console)".
                if (unmakeable_others > 1)
                    first_notice += " (and " + std::to_string(unmakeable_others - 1) + " more modes: see the console)";
                Json notice{{"name", nullptr}, {"notice", first_notice}};
                if (_view != nullptr) notice["name"] = get_mode_name(saved);
                _notices.update_display_element("active_mode_name", notice);
            }
            return;
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    _start_instead(saved, reason);
}

// Finds the first reason why each mode cannot be made. Results are kept per event and per data
// check, so an event shared by several modes is examined once. An empty text stands for no
// problem, and a mode without a problem gets no entry in _unmakeable.
void ModeController::_check_modes() {
    std::map<std::string, std::string> event_problems;  // event -> why it cannot be made, "" when it can
    std::map<std::string, std::string> data_problems;   // handler or module -> why its data file refuses it
    for (const auto& [mode, events] : _modes) {
        std::string reason;
        try {
            check_listed_events(*_event_mapper, mode, events);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // Stops at the first problem. The events are sorted by name, so the reason kept is that of
        // the first failing name in that order, not in the order of the file.
        for (auto event = events.begin(); reason.empty() && event != events.end(); ++event) {
            // fresh is false for an event that an earlier mode had; its stored result is then used
            // as it is.
            auto [problem, fresh] = event_problems.try_emplace(*event);
            if (fresh) {
                try {
                    // The data files its handlers and modules read, each checked once for all modes.
                    for (const std::string& need : _event_mapper->check_event(*event)) {
                        auto [data, unchecked] = data_problems.try_emplace(need);
                        if (unchecked) {
                            // A need without a check yields an empty function; its entry stays
                            // empty and counts as no problem.
                            if (const auto check = GestureEventHandlers::data_check(need)) {
                                try {
                                    check();
                                } catch (const std::exception& e) {
                                    data->second = e.what();
                                }
                            }
                        }
                        // Reached for needs checked earlier too, so one refused data file fails
                        // each event that needs it without being checked again.
                        if (!data->second.empty()) {
                            problem->second = data->second;
                            break;
                        }
                    }
                } catch (const std::exception& e) {
                    problem->second = e.what();
                }
            }
            reason = problem->second;
        }
        if (!reason.empty()) _unmakeable[mode] = reason;
    }
}

// Remembers the last reason said for each mode and stays silent while it is unchanged. Reasons
// "x", "x", "y", "x" for one mode give three messages, because "y" replaced the remembered "x".
void ModeController::_say_once(const std::string& mode, const std::string& reason, const std::string& message) {
    auto [said, fresh] = _said.try_emplace(mode, reason);
    // try_emplace has already stored a new mode's reason, so without the test of fresh the first
    // message would count as a repeat.
    if (!fresh && said->second == reason) return;
    said->second = reason;
    std::cout << message << std::endl;
    get_logger("mode_controller").error(message);
}

// Starts the fallback mode in place of the saved one. It throws a RuntimeError when the saved mode
// is the fallback itself, when the fallback is not in _modes or is listed in _unmakeable, or when
// building it fails; the constructor lets that exception through.
void ModeController::_start_instead(const std::string& saved, const std::string& reason) {
    // Whatever the failed start put into the model goes again.
    _bring_model_to({});
    const std::string fallback = kFallbackMode;
    if (saved == fallback) throw RuntimeError("Mode " + saved + " could not be started: " + reason);
    if (auto bad = _unmakeable.find(fallback); _modes.count(fallback) != 0 && bad != _unmakeable.end()) {
        throw RuntimeError("Mode " + saved + " could not be started (" + reason + "), and neither could " + fallback +
                           ": " + bad->second);
    }
    if (_modes.count(fallback) == 0) {
        throw RuntimeError("Mode " + saved + " could not be started (" + reason + "), and there is no mode " +
                           fallback + " in \"modes\" of " + modes_file().string() + " to start in instead");
    }
    {
        std::lock_guard lock(_mode_mutex);
        _current_mode = fallback;  // what the fallback's handlers see while they are set up
        // Set together with the current mode, so that no switch back to the saved mode is pending.
        _next_mode = fallback;
    }
    try {
        check_listed_events(*_event_mapper, fallback, _modes.at(fallback));
        _event_mapper->switch_events_in_model(_model, {}, _modes.at(fallback));
    } catch (const std::exception& e) {
        // The failed switch may have added some of the fallback's events, so the model is emptied
        // again before the exception leaves.
        _bring_model_to({});
        throw RuntimeError("Mode " + saved + " could not be started (" + reason + "), and neither could " + fallback +
                           ": " + e.what());
    }
    // The modes file keeps the saved mode until the user switches.
    const std::string message =
        "Mode " + saved + " could not be started, starting in " + fallback + " instead: " + reason;
    // Said directly and not through _say_once, so a later refused switch to the saved mode is
    // still reported, even for the same reason.
    std::cout << message << std::endl;
    get_logger("mode_controller").error(message);
    Json notice{{"name", nullptr}, {"notice", message}};
    if (_view != nullptr) notice["name"] = get_mode_name(fallback);
    _notices.update_display_element("active_mode_name", notice);
}

// Compares the wanted events with what the model holds at this moment, not with what a mode should
// have put there, so it also repairs a half-changed model. With "a" and "b" in the model and "b"
// and "c" wanted, "a" is removed and "c" added; an empty set removes all events.
void ModeController::_bring_model_to(const std::set<std::string>& wanted) {
    std::set<std::string> in_model;
    for (const auto& [name, event] : _model.get_events()) in_model.insert(name);
    std::set<std::string> to_remove;
    std::set<std::string> to_add;
    std::set_difference(in_model.begin(), in_model.end(), wanted.begin(), wanted.end(),
                        std::inserter(to_remove, to_remove.end()));
    std::set_difference(wanted.begin(), wanted.end(), in_model.begin(), in_model.end(),
                        std::inserter(to_add, to_add.end()));
    if (!to_remove.empty() || !to_add.empty()) _event_mapper->switch_events_in_model(_model, to_remove, to_add);
    // Runs even when no event differs, because gestures can be left over while the set of events
    // is already right.
    _model.remove_unused_gestures();
}

std::string ModeController::get_mode_name(const std::string& name) const {
    auto it = _mappings.find(name);
    return it == _mappings.end() ? name : it->second;
}

// Only records the request; the model is not touched here. Without a mode the next one is looked
// up from _current_mode, not from a request still pending, so two such calls before a switch move
// one step and not two.
void ModeController::set_next_mode(std::optional<std::string> mode) {
    std::lock_guard lock(_mode_mutex);
    if (mode) {
        // The name is taken unchecked; an unknown one is refused by change_mode_if_needed.
        _next_mode = std::move(*mode);
        return;
    }
    auto next = _iteration_order.find(_current_mode);
    if (next == _iteration_order.end()) {
        throw KeyError(missing_key_message(modes_file(), "iteration_order/" + _current_mode) +
                       ": the mode has no next mode");
    }
    _next_mode = next->second;
    // With the game pad off, an order of "first", "joystick", "last" leads from "first" straight
    // to "last". An explicit request for "joystick" has returned above and is not redirected.
    if (!joypad_enabled() && _next_mode == "joystick") {
        auto after = _iteration_order.find("joystick");
        if (after == _iteration_order.end()) {
            throw KeyError(missing_key_message(modes_file(), "iteration_order/joystick") +
                           ": the game controller is off, and the mode after it is not given");
        }
        _next_mode = after->second;
    }
}

// Carries out a pending request and returns true only when the mode has changed. The mutex is held
// just to copy or set the names, not while events are built, because code that runs during the
// switch may call get_current_mode or set_next_mode, which take it too. The RuntimeError of
// _refuse_switch, when the current mode cannot be restored, goes to the caller.
bool ModeController::change_mode_if_needed() {
    std::string current;
    std::string target;
    {
        std::lock_guard lock(_mode_mutex);  // the request is read once per switch
        if (_next_mode == _current_mode) return false;
        current = _current_mode;
        target = _next_mode;
    }
    auto new_mode = _modes.find(target);
    if (new_mode == _modes.end()) {
        _refuse_switch(current, target, "there is no mode \"" + target + "\" in " + place("modes"), false);
        return false;
    }
    if (auto bad = _unmakeable.find(target); bad != _unmakeable.end()) {
        _refuse_switch(current, target, bad->second, false);
        return false;
    }
    const std::set<std::string>& current_events = _modes.at(current);
    const std::set<std::string>& new_events = new_mode->second;
    std::set<std::string> to_remove;
    std::set<std::string> to_add;
    // Events listed by both modes end up in neither set, so the mapper is not asked to remove or
    // rebuild them.
    std::set_difference(current_events.begin(), current_events.end(), new_events.begin(), new_events.end(),
                        std::inserter(to_remove, to_remove.end()));
    std::set_difference(new_events.begin(), new_events.end(), current_events.begin(), current_events.end(),
                        std::inserter(to_add, to_add.end()));
    {
        std::lock_guard lock(_mode_mutex);
        // From here get_current_mode names the target while _current_mode still holds the old
        // mode. Both ways out must reset this, or the getter would go on naming a mode that is not
        // on.
        _incoming_mode = target;
    }
    // Followed by mode_switched when the switch succeeds, or by switch_refused once the current
    // mode has been restored.
    _event_handlers->begin_switch();
    try {
        // The added events are enough to check, since the others of the target belong to the
        // current mode already.
        check_listed_events(*_event_mapper, target, to_add);
        _event_mapper->switch_events_in_model(_model, to_remove, to_add);
    } catch (const std::exception& e) {
        {
            // Reset before the refusal, so that get_current_mode names the old mode again while
            // its events are being restored.
            std::lock_guard lock(_mode_mutex);
            _incoming_mode.reset();
        }
        _refuse_switch(current, target, e.what(), true);
        return false;
    }
    _event_handlers->mode_switched();
    {
        std::lock_guard lock(_mode_mutex);
        // Both fields change under one lock, so no reader gets the old mode in between. _next_mode
        // is left alone: a request made during the switch stays pending for the next call.
        _current_mode = target;
        _incoming_mode.reset();
    }
    std::string save_failure;
    // A mode with "idle" anywhere in its name is not stored, so the file keeps the mode saved
    // before it for the next start.
    if (target.find("idle") == std::string::npos) save_failure = _try_save_current_mode(target);
    if (!save_failure.empty()) {
        // This notice carries the label as well, so it replaces the plain label update of the
        // other branch.
        Json notice{{"name", nullptr}, {"notice", save_failure}};
        if (_view != nullptr) notice["name"] = get_mode_name(target);
        _notices.update_display_element("active_mode_name", notice);
    } else if (_view != nullptr) {
        _view->update_display_element("active_mode_name", Json{{"name", get_mode_name(target)}});
    }
    return true;
}

// Returns the message to show, or an empty text when the mode was stored, needed no storing, or
// failed for the reason already said. In those cases the caller just updates the label.
std::string ModeController::_try_save_current_mode(const std::string& mode) {
    try {
        // A mode that needed no writing says nothing of whether the last failure still stands.
        if (_save_current_mode(mode)) _save_failure.clear();
        return "";
    } catch (const std::exception& e) {
        // The switch stands; the next switch tries again. The same failure is said only once.
        const std::string message = "Mode " + mode + " is on, but it could not be stored in " + modes_file().string() +
                                    " for the next start: " + e.what();
        const std::string reason = e.what();
        // The bare reason is compared, because the message names the mode and would differ from
        // one mode to the next. A successful write clears it, so the same failure is said again
        // after that.
        if (reason == _save_failure) return "";
        _save_failure = reason;
        std::cout << message << std::endl;
        get_logger("mode_controller").error(message);
        return message;
    }
}

// Keeps the current mode on after a failed or impossible switch; built tells whether the switch
// had begun. The model is restored first: if that fails, the exception leaves before a refusal is
// recorded or shown.
void ModeController::_refuse_switch(const std::string& current, const std::string& target, const std::string& reason,
                                    bool built) {
    // A switch that failed part way may have removed events of the current mode or added gestures and
    // modules for events that never joined: bring the model back to exactly the current mode.
    try {
        _bring_model_to(_modes.at(current));
    } catch (const std::exception& e) {
        throw RuntimeError("Mode " + target + " could not be started (" + reason + "), and mode " + current +
                           " could not be restored: " + e.what());
    }
    if (built) _event_handlers->switch_refused();  // only after its begin_switch
    {
        std::lock_guard lock(_mode_mutex);
        // Without this the refused request would stay pending and be refused again on the next
        // call.
        if (_next_mode == target) _next_mode = current;  // a newer request stays
        _last_refusal = "Mode " + target + " could not be started, staying in " + current + ": " + reason;
    }
    // last_refusal takes the mutex itself, so it is called after the block above has released it.
    const std::string message = last_refusal();
    // Console and log get a repeated reason once, while the notice below goes to the display at
    // each refusal.
    _say_once(target, reason, message);
    Json notice{{"name", nullptr}, {"notice", message}};  // no name: the label shown stays
    if (_view != nullptr) notice["name"] = get_mode_name(current);
    _notices.update_display_element("active_mode_name", notice);
}

std::string ModeController::last_refusal() const {
    std::lock_guard lock(_mode_mutex);
    return _last_refusal;
}

// Returns true when the file was written and false when it already names this mode. Exceptions are
// left to _try_save_current_mode.
bool ModeController::_save_current_mode(const std::string& mode) const {
    // The file as it is on disk now, so modes and events written by other editors stay.
    JSONEditor editor("mode_controller.json", "tuple");
    Json& document = editor.get_all_data();
    // Checked first, because operator[] on a Json that is not const would add a missing key as
    // null instead of failing.
    required_key(document, "current_mode");
    // Stored already: nothing is written (the folder may be read-only).
    if (document["current_mode"] == Json(mode)) return false;
    // A number 3 in the file does not equal the text "3", so it also gets this far and is replaced
    // by the text.
    document["current_mode"] = mode;  // stored as a text whatever it looks like
    editor.save();
    return true;
}

// Takes the current mode's events out of the model and adds none. mode_switched is called without
// a begin_switch before it, as in reload_current_mode.
void ModeController::close() {
    std::string current = get_current_mode();
    _event_mapper->switch_events_in_model(_model, _modes.at(current), {});
    _event_handlers->mode_switched();
}

void ModeController::reload_current_mode() {
    const std::set<std::string>& events = _modes.at(get_current_mode());
    // The same set is given as removed and as added, so the mapper is asked to renew each event of
    // the mode; a difference of the two sets, as in a switch, would leave nothing to do.
    _event_mapper->switch_events_in_model(_model, events, events);
    _event_handlers->mode_switched();
}

// During a switch this is the mode being set up, otherwise the one that is on.
std::string ModeController::get_current_mode() const {
    std::lock_guard lock(_mode_mutex);
    return _incoming_mode ? *_incoming_mode : _current_mode;
}

std::string ModeController::get_next_mode() const {
    std::lock_guard lock(_mode_mutex);
    return _next_mode;
}

// The reference points into _modes, so it must not be used after the controller is gone. An
// unknown name throws a KeyError.
const std::set<std::string>& ModeController::get_mode_events(const std::string& name) const {
    auto it = _modes.find(name);
    if (it == _modes.end()) throw unknown_mode(name);
    return it->second;
}

}  // namespace gestrel
