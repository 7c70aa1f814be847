/*
 * Turns a handler name and a function name into a callable trigger function. Registration fills a
 * process-wide table with builders; a lookup copies the entry, runs its builder with a
 * HandlerContext and picks the function by name. Three names, for mode changes and calibration,
 * are answered directly without the table. Handlers can also add listeners that run when a mode
 * switch begins, is refused or is over. The table and the calibration requester each have a mutex,
 * which is let go before a builder or the requester is called.
 */
#include "gesture_event_handlers/gesture_event_handlers.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "config/json_editors/json_editor.hpp"
#include "core/parts_error.hpp"
#include "gesture_event_handlers/edit_config_file.hpp"

namespace gestrel {
namespace {

// What is stored per handler: the text that ends its unknown-function error, the names that can be
// checked without building it, and the builder itself.
struct Entry {
    std::string error_suffix;
    std::vector<std::string> function_names;
    GestureEventHandlers::EntryBuilder builder;
};

// One mutex guards both maps. It is not recursive, so code holding it must not call another
// function that locks the table.
struct HandlerTable {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::map<std::string, std::function<void()>> data_checks;
};

// Created on first use, so registration works however early it runs, and the language makes that
// first creation thread-safe.
HandlerTable& table() {
    static HandlerTable instance;
    return instance;
}

struct RequesterSlot {
    std::mutex mutex;
    CalibrationRequester requester;
};

RequesterSlot& requester_slot() {
    static RequesterSlot slot;
    return slot;
}

// The requester is copied under the lock and called after it, so it may itself call
// set_calibration_requester without deadlock, and a long call blocks nobody else.
void request_calibration(const std::string& module_name) {
    CalibrationRequester requester;
    {
        std::lock_guard lock(requester_slot().mutex);
        requester = requester_slot().requester;
    }
    if (!requester) {
        std::cout << "The " << module_name << " calibration cannot start: the program is not running" << std::endl;
        return;
    }
    requester(module_name);
}

// Listeners may add listeners (a handler made while a switch is built): call a copy.
void call_all(const std::vector<std::function<void()>>& listeners) {
    // A push_back on the vector being walked could move its storage and leave the loop on freed
    // memory. A listener added during the calls first runs the next time.
    const std::vector<std::function<void()>> copy = listeners;
    for (const auto& listener : copy) listener();
}

}  // namespace

void set_calibration_requester(CalibrationRequester requester) {
    std::lock_guard lock(requester_slot().mutex);
    requester_slot().requester = std::move(requester);
}

Display& HandlerContext::view() const { return _registry._view; }

const ModeChangeMethod& HandlerContext::mode_change_method() const { return _registry._mode_change_method; }

bool HandlerContext::has_slot(const std::string& slot_name) const { return _registry.has_slot(slot_name); }

// Registering a name again replaces its entry, so the last registration wins.
void GestureEventHandlers::register_handler(const std::string& handler_name, const std::string& error_suffix,
                                            std::vector<std::string> function_names, EntryBuilder builder) {
    std::lock_guard lock(table().mutex);
    table().entries[handler_name] = Entry{error_suffix, std::move(function_names), std::move(builder)};
}

void GestureEventHandlers::register_data_check(const std::string& needed_by, std::function<void()> check) {
    std::lock_guard lock(table().mutex);
    table().data_checks[needed_by] = std::move(check);
}

// Gives an empty function when nothing is registered under the name; calling that would throw
// std::bad_function_call, so test it first.
std::function<void()> GestureEventHandlers::data_check(const std::string& needed_by) {
    std::lock_guard lock(table().mutex);
    auto it = table().data_checks.find(needed_by);
    return it == table().data_checks.end() ? std::function<void()>{} : it->second;
}

std::vector<std::string> GestureEventHandlers::registered_handlers() {
    std::lock_guard lock(table().mutex);
    std::vector<std::string> names;
    for (const auto& [name, entry] : table().entries) names.push_back(name);
    return names;
}

// An unknown handler gives an empty list, the same answer as a handler with no functions;
// is_registered tells the two apart.
std::vector<std::string> GestureEventHandlers::declared_functions(const std::string& handler_name) {
    std::lock_guard lock(table().mutex);
    auto it = table().entries.find(handler_name);
    return it == table().entries.end() ? std::vector<std::string>{} : it->second.function_names;
}

// These three names have no table entry, because get_handler_func builds their functions itself. A
// new name of that kind must be added here, in check_handler_func and in get_handler_func.
bool GestureEventHandlers::is_registered(const std::string& handler_name) {
    if (handler_name == "ModeChange" || handler_name == "IterativeModeChange" || handler_name == "ModuleCalibration") {
        return true;
    }
    std::lock_guard lock(table().mutex);
    return table().entries.count(handler_name) != 0;
}

GestureEventHandlers::GestureEventHandlers(ModeChangeMethod mode_change_method, Display& view,
                                           ModeValidator mode_validator)
    : _mode_change_method(std::move(mode_change_method)), _view(view), _mode_validator(std::move(mode_validator)) {}

void GestureEventHandlers::mode_switched() { call_all(_mode_switch_listeners); }

void GestureEventHandlers::begin_switch() { call_all(_switch_begin_listeners); }

void GestureEventHandlers::switch_refused() { call_all(_switch_refused_listeners); }

void HandlerContext::on_mode_switch(std::function<void()> listener) {
    _registry._mode_switch_listeners.push_back(std::move(listener));
}

void HandlerContext::on_switch_begin(std::function<void()> listener) {
    _registry._switch_begin_listeners.push_back(std::move(listener));
}

void HandlerContext::on_switch_refused(std::function<void()> listener) {
    _registry._switch_refused_listeners.push_back(std::move(listener));
}

// Checks a binding against the declared names only, so no builder runs and no handler object is
// created. Returning quietly means the pair is accepted; a refusal is an exception.
void GestureEventHandlers::check_handler_func(const std::string& handler_name, const std::string& function_name,
                                              const std::string& where) const {
    if (handler_name == "ModeChange") {
        // A mode the modes file lacks could never be switched to: refuse it while binding.
        if (_mode_validator && !_mode_validator(function_name)) {
            throw RuntimeError("Unable to bind ModeChange: the mode \"" + function_name +
                               "\" is not defined in \"modes\" of " +
                               (get_data_path() / "mode_controller.json").string());
        }
        return;
    }
    // Any function name passes: for ModuleCalibration it is the module name handed on at the call,
    // and IterativeModeChange ignores it.
    if (handler_name == "ModuleCalibration" || handler_name == "IterativeModeChange") return;
    std::lock_guard lock(table().mutex);
    auto it = table().entries.find(handler_name);
    if (it == table().entries.end()) {
        throw PartsRuntimeError({"Attempt to get an undefined event handler:", handler_name}, " ");
    }
    const std::vector<std::string>& names = it->second.function_names;
    if (std::find(names.begin(), names.end(), function_name) != names.end()) return;
    std::string listed;
    // Joins the names with commas: "a" and "b" give "a, b". An empty list is shown as "none" in
    // the message.
    for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
    throw RuntimeError((where.empty() ? std::string("A trigger") : where) + " names the function \"" + function_name +
                       "\" that the handler \"" + handler_name +
                       "\" does not have; it has: " + (listed.empty() ? "none" : listed));
}

// The built-in names come first, so a table entry registered under one of them is not reached from
// here.
TriggerFunction GestureEventHandlers::get_handler_func(const std::string& handler_name,
                                                       const std::string& function_name) {
    if (handler_name == "ModeChange") {
        check_handler_func(handler_name, function_name);
        // The callable holds its own copies of the method and the mode name, so it does not refer
        // back to this registry.
        ModeChangeMethod method = _mode_change_method;
        return TriggerFunction("ModeChange." + function_name, {},
                               [method, mode = function_name](const TriggerArgs&) { method(mode); });
    }
    if (handler_name == "ModuleCalibration") {
        // The requester is looked up when the trigger fires, not while binding, so it may be set
        // after the bindings are made.
        return TriggerFunction("ModuleCalibration." + function_name, {},
                               [module = function_name](const TriggerArgs&) { request_calibration(module); });
    }
    if (handler_name == "IterativeModeChange") {
        // Built on the first request and kept; later requests get the stored function, whatever
        // function_name says.
        if (!_iterative_mode_change) {
            ModeChangeMethod method = _mode_change_method;
            _iterative_mode_change = TriggerFunction(
                "IterativeModeChange", {Param{"mode", ArgKind::text, Json(nullptr), true}},
                [method](const TriggerArgs& args) {
                    // A null or left-out mode becomes nullopt, so the method is called without a
                    // named mode; otherwise the text is passed on.
                    method(args[0].is_null() ? std::nullopt : std::optional<std::string>(args[0].get<std::string>()));
                });
        }
        return _iterative_mode_change;
    }
    std::string error_suffix;
    // The builder makes the handler's whole function list even though one is wanted. The suffix is
    // fetched along with it for the error below, which reads for example "...function:jump from
    // FpsActions".
    HandlerFunctions functions = _build(handler_name, &error_suffix);
    for (TriggerFunction& function : functions) {
        if (function.name() == function_name) return function;
    }
    throw RuntimeError("Attempt to get an undefined event handler function:" + function_name + error_suffix);
}

HandlerFunctions GestureEventHandlers::handler_functions(const std::string& handler_name) {
    return _build(handler_name, nullptr);
}

HandlerFunctions GestureEventHandlers::_build(const std::string& handler_name, std::string* error_suffix) {
    // Working on a copy lets the builder run unlocked: it may register handlers or query the table
    // without deadlock, and a replaced entry cannot pull the builder away while it runs.
    Entry entry;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().entries.find(handler_name);
        if (it == table().entries.end()) {
            throw PartsRuntimeError({"Attempt to get an undefined event handler:", handler_name}, " ");
        }
        entry = it->second;
    }
    if (error_suffix) *error_suffix = entry.error_suffix;
    HandlerContext ctx(*this);
    return entry.builder(ctx);
}

void register_core_handlers() {
    GestureEventHandlers::register_handler(
        "EditConfigFile", " from EyeEventSwitch",
        {"off_eye_gaze", "on_eye_gaze", "on_off_cal", "on_off_eye_go", "on_off_eye_gaze"},
        [](HandlerContext& ctx) -> HandlerFunctions {
            // The lambdas share one config editor and keep it alive through their captures. The
            // return type is spelled out above because a braced list gives a lambda nothing to
            // deduce it from.
            auto config = ctx.slot<EditConfigFile>("edit_config", [] { return std::make_shared<EditConfigFile>(); });
            return {
                trigger_lambda("off_eye_gaze",
                               [config] {
                                   // Both enable settings are written as "false", so repeating the
                                   // call gives the same settings.
                                   config->set_value("handlers/eye_mode_switch/enable", "false");
                                   config->set_value("modules/eye/cons_direction", "");
                                   config->set_value("handlers/eye_go/enable", "false");
                               }),
                trigger_lambda("on_eye_gaze",
                               [config] {
                                   // Turns the eye_mode_switch setting on and the eye_go setting
                                   // off in the same call.
                                   config->set_value("handlers/eye_mode_switch/enable", "true");
                                   config->set_value("handlers/eye_go/enable", "false");
                               }),
                trigger_lambda("on_off_cal", [config] { config->switch_boolean("handlers/eye_cal_switch/enable"); }),
                trigger_lambda("on_off_eye_go",
                               [config] {
                                   // Writes a fixed "true" on each call, unlike the entries that
                                   // use switch_boolean.
                                   config->set_value("handlers/eye_go/enable", "true");
                                   config->set_value("modules/eye/cons_direction", "");
                               }),
                trigger_lambda("on_off_eye_gaze",
                               [config] { config->switch_boolean("handlers/eye_mode_switch/enable"); }),
            };
        });
}

}  // namespace gestrel
