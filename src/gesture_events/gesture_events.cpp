/*
 * Keeps one table of event factories for the whole process and reads the JSON arguments those
 * factories hand to their events. An EventArgsPlace on the current thread supplies the file and
 * entry name, which EventArgs copies when it is built and uses in its messages. Each read notes
 * the name asked for and whether it was present; finish(), called after the event is constructed,
 * uses these notes to refuse leftovers.
 */
#include "gesture_events/gesture_events.hpp"

#include <limits>
#include <map>
#include <mutex>

#include "config/checked_value.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/parts_error.hpp"

namespace gestrel {
namespace {

struct EventTable {
    std::mutex mutex;
    std::map<std::string, GestureEvents::EventFactory> events;
};

// A local static is created on first use, so registration works whatever the order in which other
// static objects are initialized.
EventTable& table() {
    static EventTable instance;
    return instance;
}

}  // namespace

namespace {

struct ArgsPlace {
    std::filesystem::path file;
    std::string event;
};

// One per thread, so events constructed at the same time on different threads do not mix up their
// places.
thread_local ArgsPlace t_place;

std::filesystem::path events_file() { return get_data_path() / "events.json"; }

std::string quoted_names(const std::set<std::string>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
    return text;
}

}  // namespace

// The outer place is moved into the members before t_place is overwritten, and the destructor puts
// it back. Places can therefore nest, provided they end in reverse order on the same thread.
EventArgsPlace::EventArgsPlace(std::filesystem::path file, std::string event_name)
    : _previous_file(std::move(t_place.file)), _previous_event(std::move(t_place.event)) {
    t_place = {std::move(file), std::move(event_name)};
}

EventArgsPlace::~EventArgsPlace() { t_place = {std::move(_previous_file), std::move(_previous_event)}; }

// With no place set, the file falls back to events.json and the entry name stays empty.
EventArgs::EventArgs(std::string event_class, const Json& args)
    : _event_class(std::move(event_class)),
      _file(t_place.file.empty() ? events_file() : t_place.file),
      _event(t_place.event) {
    if (args.is_null()) {
        _args = Json::object();
    } else if (args.is_object()) {
        _args = args;
    } else {
        throw TypeError(value_place(_file, _event.empty() ? "args" : _event + "/args") +
                        " must be an object of named arguments for " + _event_class + ", got " + shown_value(args));
    }
}

// For entry "jump" and argument "key" this gives "jump/args/key"; without an entry name,
// "args/key".
std::string EventArgs::key_path(const std::string& name) const {
    return (_event.empty() ? "" : _event + "/") + "args/" + name;
}

std::string EventArgs::place(const std::string& name) const { return value_place(_file, key_path(name)); }

const Json* EventArgs::_take(const std::string& name) {
    // Noted before the lookup, so that finish() can also list arguments that were asked for but
    // absent. The returned pointer points into _args and is valid only as long as this object.
    _asked.insert(name);
    auto it = _args.find(name);
    if (it == _args.end()) return nullptr;
    _taken.insert(name);
    return &*it;
}

void EventArgs::_missing(const std::string& name) const {
    throw TypeError(place(name) + " is missing: " + _event_class + " needs it");
}

void EventArgs::_wrong(const std::string& name, const Json& value, const std::string& kind) const {
    throw TypeError(place(name) + " must be " + kind + ", got " + shown_value(value));
}

bool EventArgs::_boolean(const std::string& name, const Json& value) const {
    if (!value.is_boolean()) _wrong(name, value, "true or false");
    return value.get<bool>();
}

std::string EventArgs::_text(const std::string& name, const Json& value) const {
    if (!value.is_string()) _wrong(name, value, "a text");
    return value.get<std::string>();
}

int EventArgs::_whole(const std::string& name, const Json& value) const {
    if (!value.is_number() || value.is_boolean()) _wrong(name, value, "a whole number");
    // A fraction or a value beyond int makes checked_int throw ValueError; it is rethrown as
    // TypeError with the same text, so required<int> and optional<int> fail with one type.
    try {
        return checked_int(value, _file, key_path(name), std::numeric_limits<int>::min(),
                           std::numeric_limits<int>::max());
    } catch (const ValueError& e) {
        throw TypeError(e.what());
    }
}

double EventArgs::_number(const std::string& name, const Json& value) const {
    if (!value.is_number() || value.is_boolean()) _wrong(name, value, "a number");
    return value.get<double>();
}

double EventArgs::required_number(const std::string& name, double lo, double hi) {
    const Json* value = _take(name);
    if (value == nullptr) _missing(name);
    // Unlike in _whole, a ValueError for the range is passed on unchanged.
    return checked_number(*value, _file, key_path(name), lo, hi);
}

int EventArgs::required_integer(const std::string& name, int lo, int hi) {
    const Json* value = _take(name);
    if (value == nullptr) _missing(name);
    return checked_int(*value, _file, key_path(name), lo, hi);
}

int EventArgs::optional_integer(const std::string& name, int default_value, int lo, int hi) {
    const Json* value = _take(name);
    // The default is returned without being checked against lo and hi.
    if (value == nullptr) return default_value;
    return checked_int(*value, _file, key_path(name), lo, hi);
}

// If a class asks for "pose" and "speed" but the entry holds "pose" and "sped", this throws for
// "sped" and lists "pose" and "speed" as accepted. Only the first leftover is reported.
void EventArgs::finish() const {
    for (const auto& [name, value] : _args.items()) {
        if (_taken.count(name) == 0) {
            throw TypeError(place(name) + " is not an argument of " + _event_class + " (it takes " +
                            quoted_names(_asked) + ")");
        }
    }
}

void GestureEvents::register_event(const std::string& type_name, EventFactory factory) {
    std::lock_guard lock(table().mutex);
    table().events[type_name] = std::move(factory);
}

GestureEvents::EventFactory GestureEvents::get_event(const std::string& type_name) {
    std::lock_guard lock(table().mutex);
    auto it = table().events.find(type_name);
    if (it == table().events.end()) {
        throw PartsRuntimeError({"Attempt to get an undefined event :", type_name}, " ");
    }
    // Returns a copy, so the caller runs the factory after the lock is released, and replacing the
    // entry later does not affect it.
    return it->second;
}

bool GestureEvents::is_registered(const std::string& type_name) {
    std::lock_guard lock(table().mutex);
    return table().events.count(type_name) != 0;
}

}  // namespace gestrel
