#include "gesture_events/gestures_active_event.hpp"

#include <algorithm>

namespace gestrel {
namespace {

NameSet gesture_names(const GesturesActiveEvent::DesiredStates& states) {
    NameSet names;
    for (const auto& [type, gestures] : states) {
        for (const auto& [name, wanted] : gestures) names.insert(name);
    }
    return names;
}

NameSet bodypart_types(const GesturesActiveEvent::DesiredStates& states) {
    NameSet types;
    for (const auto& [type, gestures] : states) types.insert(type);
    return types;
}

}  // namespace

GesturesActiveEvent::GesturesActiveEvent(EventArgs& args)
    : GesturesActiveEvent(args.required<DesiredStates>("desired_gesture_states"), args.optional<int>("frames_nr", 1)) {}

GesturesActiveEvent::GesturesActiveEvent(DesiredStates desired_gesture_states, int frames_nr)
    : SimpleGestureEvent(gesture_names(desired_gesture_states), {"active"}, bodypart_types(desired_gesture_states)),
      _desired_gesture_states(std::move(desired_gesture_states)),
      _n_frames_for_switch(frames_nr) {
    for (const auto& [type, gestures] : _desired_gesture_states) {
        auto& table = _gestures[type];
        for (const auto& [name, wanted] : gestures) table.emplace(name, nullptr);
    }
    _declare_trigger_arguments("active", {});
}

void GesturesActiveEvent::_check_state() {
    _state = true;
    for (const auto& [type, table] : _gestures) {
        const auto& desired = _desired_gesture_states.at(type);
        for (const auto& [name, gesture] : table) {
            if ((gesture != nullptr) != desired.at(name)) _state = false;
        }
    }
}

std::optional<int> GesturesActiveEvent::_get_frames_held() const {
    std::optional<int> smallest;
    for (const auto& [type, table] : _gestures) {
        for (const auto& [name, gesture] : table) {
            if (gesture && (!smallest || gesture->get_frames_held() < *smallest)) smallest = gesture->get_frames_held();
        }
    }
    return smallest;
}

void GesturesActiveEvent::update() {
    // An event that wants no gesture has no held count to reach: it never fires.
    std::optional<int> held = _get_frames_held();
    if (held && *held == _n_frames_for_switch) _call_trigger("active");
}

void register_core_events() { GestureEvents::register_event<GesturesActiveEvent>("GesturesActiveEvent"); }

}  // namespace gestrel
