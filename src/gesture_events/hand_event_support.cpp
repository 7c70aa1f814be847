/*
 * Helpers shared by the hand events for reading gestures, settings and entry arguments. Missing
 * landmarks, positions of another kind, malformed buttons and unbound triggers end in an exception
 * that names the item, so the events can use the results without further tests. The palm height is
 * the exception: its absence comes back as NaN.
 */
#include "gesture_events/hand_event_support.hpp"

#include <cmath>
#include <limits>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel::hand_events {

// The gesture itself must not be null. A missing position and one of another body part both leave
// the cast null and throw the same TypeError.
const HandPosition& last_hand_position(const GesturePtr& gesture) {
    const PositionPtr& position = gesture->get_last_position();
    const auto* hand = dynamic_cast<const HandPosition*>(position.get());
    if (hand == nullptr) {
        throw TypeError("gesture " + gesture->get_name() + " of " + gesture->get_bodypart_name() +
                        " holds no hand position");
    }
    return *hand;
}

Coordinates landmark(const Position& position, const std::string& name) {
    std::optional<Coordinates> point = position.get_landmark(name);
    if (!point) throw KeyError("'" + name + "'");
    return *point;
}

// NaN makes every ordering comparison false, so a caller that compares heights sees neither a rise
// nor a fall.
double palm_height(const HandPosition& position) {
    return position.get_palm_height().value_or(std::numeric_limits<double>::quiet_NaN());
}

double number_setting(const std::string& key, double lo, double hi) { return Config::number(key, lo, hi); }

int integer_setting(const std::string& key, int lo, int hi) { return Config::integer(key, lo, hi); }

Json buttons_argument(EventArgs& args) {
    Json buttons = args.required<Json>("buttons");
    // Checked here, ahead of the same test in HeldButtons, because only the arguments know the
    // place in the events file to name in the error.
    if (!buttons.is_object()) {
        throw TypeError(args.place("buttons") + " must be an object of directions and the keys they press, got " +
                        shown_value(buttons));
    }
    return buttons;
}

void require_triggers(const TriggerFunctions& funcs, std::initializer_list<const char*> trigger_types,
                      const std::string& event_class) {
    for (const char* type : trigger_types) {
        auto it = funcs.find(type);
        // A trigger that is listed with an empty function counts as unbound too. The first one
        // missing, in the order given, is the one reported.
        if (it == funcs.end() || !it->second) {
            throw RuntimeError("Unable to create event " + event_class + ": its trigger \"" + type +
                               "\" must be bound in the events file.");
        }
    }
}

}  // namespace gestrel::hand_events
