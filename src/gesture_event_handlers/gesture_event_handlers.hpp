#pragma once
// The handler registry: turns a trigger's [handler name, function name] from the events file into a
// TriggerFunction bound to a shared handler object.
//
// The entry table is process-wide, filled by registration functions at start-up (startup_hooks.hpp).
// An entry declares the names of its functions beside its builder, so a binding can be checked without
// an object; the builder must hand out exactly those names. An entry builds, on each look-up, the table
// of its functions from its handler object, creating the object (and the shared objects it needs) in the
// registry's slots on first use:
//
//   GestureEventHandlers::register_handler("DesktopMouse", " from DesktopMouse", {"left_click", "scroll"},
//       [](HandlerContext& ctx) -> HandlerFunctions {
//           auto mouse = ctx.slot<DesktopMouse>("mouse", [&] {
//               return std::make_shared<DesktopMouse>(shared_monitor_tracker(ctx)); });
//           return {trigger_method("left_click", mouse, &DesktopMouse::left_click),
//                   trigger_method("scroll", mouse, &DesktopMouse::scroll, {arg("speed", 5.0)})};
//       });
//
// A slot is filled at most once per registry, only after the constructor returned; a failing constructor
// leaves it empty so the next look-up tries again. Slot names: "monitor_tracker", "aoi", "mouse",
// "aoi_mouse", "touch", "pen", "keyboard", "in_air_keyboard", "transcriber", "nose_box",
// "exercise_display", "extremity_circles", "extremity_actions", "exercise_actions",
// "extremity_walking_actions", "gamepad_actions", "fps_actions", "edit_config", "gaming_joystick",
// "correction_mode", "speaker_identification".
//
// Built in: "ModeChange" (function name = target mode; a callable without arguments), "IterativeModeChange"
// (the mode change method itself: optional mode name), "ModuleCalibration" (function name = tracking module
// whose calibration the running program serves between frames; a callable without arguments),
// "EditConfigFile".
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/errors.hpp"
#include "core/trigger_function.hpp"
#include "view/display.hpp"

namespace gestrel {

class GestureEventHandlers;

// The mode controller's set_next_mode: a mode name, or no value to step to the next mode.
using ModeChangeMethod = std::function<void(std::optional<std::string>)>;
// Whether the modes file holds a mode (used to refuse a "ModeChange" binding to an unknown mode).
using ModeValidator = std::function<bool(const std::string&)>;

using HandlerFunctions = std::vector<TriggerFunction>;

// Asks the running program to calibrate a tracking module between frames ("ModuleCalibration").
using CalibrationRequester = std::function<void(const std::string& module_name)>;
// The program installs its requester while it runs and removes it (empty) at stop. Thread-safe.
void set_calibration_requester(CalibrationRequester requester);

// What a handler entry sees of its registry.
class HandlerContext {
public:
    explicit HandlerContext(GestureEventHandlers& registry) : _registry(registry) {}

    Display& view() const;
    const ModeChangeMethod& mode_change_method() const;

    // The object in the slot, created by `create` when the slot is empty.
    template <class T, class Create>
    std::shared_ptr<T> slot(const std::string& slot_name, Create&& create);
    bool has_slot(const std::string& slot_name) const;
    // Called by the registry's mode_switched, in the order added.
    void on_mode_switch(std::function<void()> listener);
    // Called by the registry's begin_switch and switch_refused, in the order added.
    void on_switch_begin(std::function<void()> listener);
    void on_switch_refused(std::function<void()> listener);

private:
    GestureEventHandlers& _registry;
};

class GestureEventHandlers {
public:
    using EntryBuilder = std::function<HandlerFunctions(HandlerContext& ctx)>;

    // Enters or replaces an entry. error_suffix follows the function name in the undefined-function error
    // (" from DesktopMouse"; empty for none); function_names are the names the builder hands out.
    // Thread-safe.
    static void register_handler(const std::string& handler_name, const std::string& error_suffix,
                                 std::vector<std::string> function_names, EntryBuilder builder);
    static bool is_registered(const std::string& handler_name);
    // The entries' names (built-ins not included), sorted.
    static std::vector<std::string> registered_handlers();
    // The function names an entry declared; empty for a name without an entry.
    static std::vector<std::string> declared_functions(const std::string& handler_name);
    // The check of a data file that a handler (by its name) or a tracking module (by its name in the
    // gestures file) reads when a mode starts: it throws, naming the file and the key path, when the file
    // would refuse the mode. The mode controller runs each once at start-up. Thread-safe.
    static void register_data_check(const std::string& needed_by, std::function<void()> check);
    // The registered check, or an empty function.
    static std::function<void()> data_check(const std::string& needed_by);

    // Creates no handler object and calls neither argument.
    GestureEventHandlers(ModeChangeMethod mode_change_method, Display& view, ModeValidator mode_validator = {});
    GestureEventHandlers(const GestureEventHandlers&) = delete;
    GestureEventHandlers& operator=(const GestureEventHandlers&) = delete;

    // PartsRuntimeError ("Attempt to get an undefined event handler:", name) for an unknown handler;
    // RuntimeError "Attempt to get an undefined event handler function:<function><suffix>" for an unknown
    // function; errors of handler constructors pass through.
    TriggerFunction get_handler_func(const std::string& handler_name, const std::string& function_name);
    // The whole table of an entry, creating its object as get_handler_func does; errors as there.
    HandlerFunctions handler_functions(const std::string& handler_name);
    // The refusals of get_handler_func that need no handler object (an unknown handler, a "ModeChange"
    // to a mode the modes file lacks, a function name the entry does not declare), creating nothing.
    // `where` names the binding's place ("\"<key path>\" in <file>") and starts the function-name refusal.
    void check_handler_func(const std::string& handler_name, const std::string& function_name,
                            const std::string& where = "") const;

    bool has_slot(const std::string& slot_name) const { return _slots.count(slot_name) != 0; }
    std::size_t filled_slot_count() const { return _slots.size(); }

    // The mode controller, after it switched the events of a mode out (and others in): handler
    // objects let go of what the old mode left queued.
    void mode_switched();
    // The mode controller, before it builds a mode's events, and after a switch that failed was undone
    // (the model holds the old mode's events again): handler objects take back what binding the new
    // mode's functions showed.
    void begin_switch();
    void switch_refused();

private:
    friend class HandlerContext;
    struct Slot {
        std::shared_ptr<void> object;
        std::type_index type;
    };

    // The entry's table; its error suffix into `error_suffix` when given.
    HandlerFunctions _build(const std::string& handler_name, std::string* error_suffix);

    ModeChangeMethod _mode_change_method;
    Display& _view;
    ModeValidator _mode_validator;
    std::map<std::string, Slot> _slots;
    std::vector<std::function<void()>> _mode_switch_listeners;
    std::vector<std::function<void()>> _switch_begin_listeners;
    std::vector<std::function<void()>> _switch_refused_listeners;
    TriggerFunction _iterative_mode_change;  // the mode change method, handed out as itself
};

template <class T, class Create>
std::shared_ptr<T> HandlerContext::slot(const std::string& slot_name, Create&& create) {
    auto& slots = _registry._slots;
    auto it = slots.find(slot_name);
    if (it != slots.end()) {
        if (it->second.type != std::type_index(typeid(T))) {
            throw TypeError("handler slot '" + slot_name + "' holds another type");
        }
        return std::static_pointer_cast<T>(it->second.object);
    }
    std::shared_ptr<T> object = create();  // the slot is written only after the constructor returned
    slots.emplace(slot_name, GestureEventHandlers::Slot{object, std::type_index(typeid(T))});
    return object;
}

// Enters "ModeChange", "IterativeModeChange" and "EditConfigFile".
void register_core_handlers();

}  // namespace gestrel
