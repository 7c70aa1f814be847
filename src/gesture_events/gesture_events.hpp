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
// After construction every name of "args" must have been taken, else TypeError (an argument the class does not
// take).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "config/errors.hpp"
#include "config/json.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

// Names the events-file entry whose arguments are read on this thread while it lives (the event mapper
// makes one around each construction), so that the messages of EventArgs name the file and the key path.
class EventArgsPlace {
public:
    EventArgsPlace(std::filesystem::path file, std::string event_name);
    ~EventArgsPlace();
    EventArgsPlace(const EventArgsPlace&) = delete;
    EventArgsPlace& operator=(const EventArgsPlace&) = delete;

private:
    std::filesystem::path _previous_file;
    std::string _previous_event;
};

// The named arguments of one event's constructor, from the entry's "args" object. Every refusal names
// the value as "<event>/args/<name>" in the events file (see EventArgsPlace).
class EventArgs {
public:
    // TypeError unless args is an object (null counts as no arguments).
    EventArgs(std::string event_class, const Json& args);

    // TypeError when missing or of another type. Whole numbers (int) must be whole and within the range
    // of int; numbers (double) are never true or false.
    template <class T>
    T required(const std::string& name) {
        const Json* value = _take(name);
        if (value == nullptr) _missing(name);
        return _convert<T>(name, *value);
    }
    // The default when missing; TypeError when of another type.
    template <class T>
    T optional(const std::string& name, T default_value) {
        const Json* value = _take(name);
        return value == nullptr ? std::move(default_value) : _convert<T>(name, *value);
    }
    // A number within [lo, hi]; ValueError naming the key path and the range otherwise.
    double required_number(const std::string& name, double lo, double hi);
    // A whole number within [lo, hi] (20.9 is no whole number); ValueError naming the key path and the range.
    int required_integer(const std::string& name, int lo, int hi);
    int optional_integer(const std::string& name, int default_value, int lo, int hi);
    bool has(const std::string& name) const { return _args.contains(name); }
    // TypeError naming the key path of an argument nobody took, and the arguments the class takes.
    void finish() const;
    const std::string& event_class() const { return _event_class; }
    // "\"<event>/args/<name>\" in <events file>", for the class's own refusals of a value.
    std::string place(const std::string& name) const;
    // The key path "<event>/args/<name>"; file() is the file it is in.
    std::string key_path(const std::string& name) const;
    const std::filesystem::path& file() const { return _file; }

private:
    const Json* _take(const std::string& name);
    [[noreturn]] void _missing(const std::string& name) const;
    [[noreturn]] void _wrong(const std::string& name, const Json& value, const std::string& kind) const;
    bool _boolean(const std::string& name, const Json& value) const;
    std::string _text(const std::string& name, const Json& value) const;
    int _whole(const std::string& name, const Json& value) const;
    double _number(const std::string& name, const Json& value) const;
    template <class T>
    T _convert(const std::string& name, const Json& value) const {
        if constexpr (std::is_same_v<T, Json>) {
            return value;
        } else if constexpr (std::is_same_v<T, bool>) {
            return _boolean(name, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return _text(name, value);
        } else if constexpr (std::is_same_v<T, int>) {
            return _whole(name, value);
        } else if constexpr (std::is_same_v<T, double>) {
            return _number(name, value);
        } else {
            try {
                return value.get<T>();
            } catch (const nlohmann::json::exception&) {
                if constexpr (std::is_same_v<T, std::set<std::string>> || std::is_same_v<T, std::vector<std::string>>) {
                    _wrong(name, value, "a list of texts");
                } else {
                    _wrong(name, value, "of the kind " + _event_class + " takes");
                }
            }
        }
    }

    std::string _event_class;
    std::filesystem::path _file;
    std::string _event;
    Json _args;
    std::set<std::string> _taken;
    std::set<std::string> _asked;  // every name the class asked for, taken or not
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
