/*
 * Collects the configured fingertips of both hands on each update and passes them on as one JSON
 * object. The constructor fixes the landmark names, get_landmarks looks them up in the newest
 * position of each held "facing_camera" gesture, and update sends the result with "move". Nothing
 * is remembered between updates, so a hand that is gone simply drops out of the next object.
 */
#include "gesture_events/keyboard_active_event.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/keyboard_settings.hpp"

namespace gestrel {

namespace {

std::vector<std::string> fingertip_names() {
    std::vector<std::string> names = keyboard_fingers_setting();
    for (std::string& f : names) f += "_tip";
    return names;
}

}  // namespace

KeyboardActiveEvent::KeyboardActiveEvent()
    : SimpleGestureEvent({"facing_camera"}, {"clear", "move"}, {"dom_hand", "off_hand"}) {
    const auto names = fingertip_names();
    for (const char* type : {"dom_hand", "off_hand"}) {
        _gestures[type] = {{"facing_camera", nullptr}};
        _required_landmarks[type] = names;
    }
    _declare_trigger_arguments("move", {ArgKind::object});
    _declare_trigger_arguments("clear", {});
}

KeyboardActiveEvent::KeyboardActiveEvent(EventArgs&) : KeyboardActiveEvent() {}

Json KeyboardActiveEvent::get_landmarks() const {
    Json map = Json::object();
    for (const auto& [type, names] : _required_landmarks) {
        auto table = _gestures.find(type);
        if (table == _gestures.end()) continue;
        auto g = table->second.find("facing_camera");
        // A hand without the gesture gets no key at all, whereas a held gesture without a position
        // gets an empty array.
        if (g == table->second.end() || !g->second) continue;
        Json points = Json::array();
        PositionPtr position;
        try {
            position = g->second->get_last_position();
        } catch (const ValueError&) {
            position = nullptr;  // not updated yet
        }
        for (const std::string& name : names) {
            if (!position) break;
            // A fingertip the position lacks is left out.
            if (auto c = position->get_landmark(name)) points.push_back(Json::array({c->x(), c->y(), name}));
        }
        map[type] = std::move(points);
    }
    return map;
}

// Sent even when neither hand qualifies; the object is then empty, which tells the receiver that
// no fingertips are left.
void KeyboardActiveEvent::update() { _call_trigger("move", {get_landmarks()}); }

void KeyboardActiveEvent::force_deactivate() { _call_trigger("clear"); }

}  // namespace gestrel
