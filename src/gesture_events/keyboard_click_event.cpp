/*
 * Watches one gesture per configured finger on two hands and reports each as a stream of clicks
 * followed by one release. The notify methods pass gestures through _fresh before the base class
 * sees them, and update compares the gesture table with _click_held to find what is on and what
 * has just ended. Both tables share the same keys, set up by initialise_gestures. force_deactivate
 * releases whatever _click_held still marks.
 */
#include "gesture_events/keyboard_click_event.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/keyboard_settings.hpp"

namespace gestrel {

namespace {

// A finger "index" with the type "pinch" gives "index_pinch". The result is a set, so a finger
// listed twice is watched once.
NameSet click_gesture_names() {
    const std::vector<std::string> fingers = keyboard_fingers_setting();
    const std::string type = keyboard_gesture_type_setting();
    NameSet names;
    for (const std::string& f : fingers) names.insert(f + "_" + type);
    return names;
}

const char* const kTypes[] = {"dom_hand", "off_hand"};

}  // namespace

KeyboardClickEvent::KeyboardClickEvent()
    : SimpleGestureEvent(click_gesture_names(), {"click", "release"}, {"dom_hand", "off_hand"}) {
    // Reads _gesture_types, so it can run only after the base class constructor.
    initialise_gestures();
    _declare_trigger_arguments("click", {ArgKind::text, ArgKind::text, ArgKind::number});
    _declare_trigger_arguments("release", {ArgKind::text, ArgKind::text});
}

KeyboardClickEvent::KeyboardClickEvent(EventArgs&) : KeyboardClickEvent() {}

// Also clears the held marks without calling "release", so a click in progress would be forgotten.
void KeyboardClickEvent::initialise_gestures() {
    for (const char* type : kTypes) {
        auto& table = _gestures[type];
        auto& held = _click_held[type];
        for (const std::string& name : _gesture_types) {
            table[name] = nullptr;
            held[name] = false;
        }
    }
}

bool KeyboardClickEvent::click_held(const std::string& type, const std::string& gesture) const {
    auto t = _click_held.find(type);
    if (t == _click_held.end()) return false;
    auto g = t->second.find(gesture);
    return g != t->second.end() && g->second;
}

// Active as long as any finger is configured, held or not; otherwise update would miss the frame
// on which a gesture is gone.
void KeyboardClickEvent::_check_state() { _state = !_gesture_types.empty(); }

bool KeyboardClickEvent::get_state() {
    _fresh.state_checked();
    return SimpleGestureEvent::get_state();
}

bool KeyboardClickEvent::_watched(const GesturePtr& gesture) const {
    return _bodypart_name_to_type.count(gesture->get_bodypart_name()) != 0 &&
           _gesture_types.count(gesture->get_name()) != 0;
}

void KeyboardClickEvent::notify_gesture_activated(const GesturePtr& gesture) {
    // A refused start never reaches the base class, and its end is dropped below in the same way.
    if (_watched(gesture) && !_fresh.starts(gesture)) return;
    SimpleGestureEvent::notify_gesture_activated(gesture);
}

void KeyboardClickEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    if (_fresh.ignored(gesture)) return;
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

void KeyboardClickEvent::update() {
    for (const char* type : kTypes) {
        auto& table = _gestures[type];
        auto& held = _click_held[type];
        for (auto& [name, gesture] : table) {
            if (gesture) {
                held[name] = true;
                _call_trigger("click", {type, name, gesture->get_time_held()});
            }
            // The mark from an earlier update is what makes the release come once: it is cleared
            // here, and an empty slot without a mark does nothing.
            if (held[name] && !gesture) {
                held[name] = false;
                _call_trigger("release", {type, name});
            }
        }
    }
}

void KeyboardClickEvent::force_deactivate() {
    // Nothing stays held in the keyboard after the event is gone.
    for (const char* type : kTypes) {
        for (auto& [name, held] : _click_held[type]) {
            if (!held) continue;
            // Cleared before the call, so a repeated force_deactivate sends no second release.
            held = false;
            _call_trigger("release", {type, name});
        }
    }
}

}  // namespace gestrel
