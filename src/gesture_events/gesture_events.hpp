#pragma once
// The event type registry: events-file type name -> factory that builds the event from the entry's "args".
//
// Registration, one line next to the class, inside that library's registration function (listed in the
// start-up hooks, startup_hooks.hpp):
//   GestureEvents::register_event<ClickPressEvent>("ClickPressEvent");
// The class takes its named arguments through EventArgs:
//   explicit ClickPressEvent(EventArgs& args)
//       : SimpleGestureEvent(...), _gesture_type(args.required<std::string>("gesture_type")),
//         _extra(args.optional<NameSet>("additional_bodypart_types", {})) {}
// After construction every name of "args" must have been taken, else TypeError (unexpected argument).
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "config/errors.hpp"
#include "config/json.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

// The named arguments of one event's constructor, from the entry's "args" object.
class EventArgs {
public:
    // TypeError unless args is an object (null counts as no arguments).
    EventArgs(std::string event_class, const Json& args);

    // TypeError when missing or of another type.
    template <class T>
    T required(const std::string& name) {
        const Json* value = _take(name);
        if (value == nullptr) {
            throw TypeError(_event_class + "() missing required argument: '" + name + "'");
        }
        return _convert<T>(name, *value);
    }
    // The default when missing; TypeError when of another type.
    template <class T>
    T optional(const std::string& name, T default_value) {
        const Json* value = _take(name);
        return value == nullptr ? std::move(default_value) : _convert<T>(name, *value);
    }
    bool has(const std::string& name) const { return _args.contains(name); }
    // TypeError "<Class>() got an unexpected keyword argument '<name>'" for a name nobody took.
    void finish() const;
    const std::string& event_class() const { return _event_class; }

private:
    const Json* _take(const std::string& name);
    template <class T>
    T _convert(const std::string& name, const Json& value) const {
        if constexpr (std::is_same_v<T, Json>) {
            return value;
        } else {
            try {
                return value.get<T>();
            } catch (const nlohmann::json::exception&) {
                throw TypeError(_event_class + "(): argument '" + name + "' has the wrong type: " + value.dump());
            }
        }
    }

    std::string _event_class;
    Json _args;
    std::set<std::string> _taken;
};

class GestureEvents {
public:
    using EventFactory = std::function<std::shared_ptr<SimpleGestureEvent>(const Json& args)>;

    // Enters or replaces the entry. Thread-safe.
    static void register_event(const std::string& type_name, EventFactory factory);
    template <class E>
    static void register_event(const std::string& type_name) {
        register_event(type_name, [type_name](const Json& json_args) -> std::shared_ptr<SimpleGestureEvent> {
            EventArgs args(type_name, json_args);
            auto event = std::make_shared<E>(args);
            args.finish();
            return event;
        });
    }
    // The factory under exactly that name; PartsRuntimeError ("Attempt to get an undefined event :", name).
    static EventFactory get_event(const std::string& type_name);
    static bool is_registered(const std::string& type_name);
};

}  // namespace gestrel
