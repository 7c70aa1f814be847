#include "gesture_events/gesture_events.hpp"

#include <map>
#include <mutex>

#include "core/parts_error.hpp"

namespace gestrel {
namespace {

struct EventTable {
    std::mutex mutex;
    std::map<std::string, GestureEvents::EventFactory> events;
};

EventTable& table() {
    static EventTable instance;
    return instance;
}

}  // namespace

EventArgs::EventArgs(std::string event_class, const Json& args) : _event_class(std::move(event_class)) {
    if (args.is_null()) {
        _args = Json::object();
    } else if (args.is_object()) {
        _args = args;
    } else {
        throw TypeError(_event_class + "() argument after ** must be a mapping, not " + args.dump());
    }
}

const Json* EventArgs::_take(const std::string& name) {
    auto it = _args.find(name);
    if (it == _args.end()) return nullptr;
    _taken.insert(name);
    return &*it;
}

void EventArgs::finish() const {
    for (const auto& [name, value] : _args.items()) {
        if (_taken.count(name) == 0) {
            throw TypeError(_event_class + "() got an unexpected keyword argument '" + name + "'");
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
    return it->second;
}

bool GestureEvents::is_registered(const std::string& type_name) {
    std::lock_guard lock(table().mutex);
    return table().events.count(type_name) != 0;
}

}  // namespace gestrel
