#pragma once
// Helpers shared by the hand events: the hand position a gesture recorded last, landmarks by name,
// settings read as numbers, and the refusal of an entry that leaves a needed trigger unbound.
#include <initializer_list>
#include <string>

#include "config/json.hpp"
#include "core/gesture.hpp"
#include "core/gesture_event.hpp"
#include "gesture_events/gesture_events.hpp"
#include "hand_module/hand_position.hpp"

namespace gestrel::hand_events {

// The newest position of the gesture as a hand position. TypeError when the gesture is not a hand
// gesture, ValueError when it recorded no position.
const HandPosition& last_hand_position(const GesturePtr& gesture);

// The landmark's coordinates; KeyError "'<name>'" when the position lacks it.
Coordinates landmark(const Position& position, const std::string& name);

// Palm height; not-a-number when the position lacks the wrist or the middle finger's base.
double palm_height(const HandPosition& position);

// A settings value that must be a number in [lo, hi] (Config::number); a missing key fails as
// Config::get_data does.
double number_setting(const std::string& key, double lo, double hi);
// A settings value that must be a whole number in [lo, hi] (an integral floating value counts).
int integer_setting(const std::string& key, int lo, int hi);

// RuntimeError when one of the named triggers is not bound to a function in funcs: an event that calls
// it on every occasion would otherwise fail in the middle of a frame.
void require_triggers(const TriggerFunctions& funcs, std::initializer_list<const char*> trigger_types,
                      const std::string& event_class);

// The event argument "buttons": an object of directions (or buttons) and the values its triggers pass, the
// keys; TypeError naming its key path in the events file otherwise.
Json buttons_argument(EventArgs& args);

}  // namespace gestrel::hand_events
