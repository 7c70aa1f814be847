/*
 * Holds the target circles and sends the whole set to the view after each change. Coordinates are
 * looked up in the settings when a list is given, then reused for later calls without one. Each
 * circle is stored as an array of point, active flag and repeat count. Clearing sends an empty set
 * but keeps the stored circles, so the next update of a known one shows them all again.
 */
#include "gesture_event_handlers/extremity_circles.hpp"

#include "config/body_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

void ExtremityCircles::_push(const Json& circles) {
    _view.update_display_element("extremity_circles_element", Json{{"extremity_circles_dict", circles}});
    // Follows what was last sent, not what is stored: after a clear it is false although the
    // circles are kept.
    _shown = !circles.empty();
}

void ExtremityCircles::_set_extremity_coordinates(const std::vector<std::string>& names) {
    // Made an object before the loop, so an empty list counts as given and later shows no circles
    // instead of raising the "no list" error.
    _extremity_coordinates = Json::object();
    const Json triggers = Config::get_data("body_gestures/extremity_triggers");
    for (const auto& name : names) {
        if (!triggers.contains(name) || !triggers[name].contains("coordinates")) {
            throw KeyError(missing_key_message(Config::get_editor().path(),
                                               "body_gestures/extremity_triggers/" + name + "/coordinates"));
        }
        (*_extremity_coordinates)[name] = triggers[name]["coordinates"];
    }
}

void ExtremityCircles::set_extremity_circles_dict(
    const std::optional<std::vector<std::string>>& activated_extremities) {
    if (activated_extremities) _set_extremity_coordinates(*activated_extremities);
    if (!_extremity_coordinates) throw RuntimeError("No extremity circles to display: no list of triggers was given");
    Json fresh = Json::object();
    for (const auto& [name, xy] : _extremity_coordinates->items()) {
        // Called without using its result; if it throws, the stored and displayed circles are
        // still the previous ones, because fresh replaces them only after the loop.
        extremity_trigger_point(name, xy);
        fresh[name] = Json::array({xy, false, 0});
    }
    _extremity_circles_dict = std::move(fresh);
    _push(_extremity_circles_dict);
}

void ExtremityCircles::update_extremity_circle(const std::string& extremity, long long repeats, bool activated) {
    if (!_extremity_circles_dict.contains(extremity)) return;  // no point to draw it at
    // Element 0, the point, is carried over and the rest replaced: [[0.2, 0.5], false, 0] becomes
    // [[0.2, 0.5], true, 3] on an activation with 3 repeats.
    _extremity_circles_dict[extremity] = Json::array({_extremity_circles_dict[extremity][0], activated, repeats});
    _push(_extremity_circles_dict);
}

void ExtremityCircles::clear_extremity_circles() { _push(Json::object()); }

Json ExtremityCircles::_get_attr_of_activated_extremity(const std::string& attr) {
    const Json triggers = Config::get_data("body_gestures/extremity_triggers");
    Json out = Json::object();
    for (const auto& [name, entry] : triggers.items()) {
        // Triggers that are not activated are skipped before the attribute check, so they may lack
        // it without causing an error.
        if (!body_entry_activated(entry, "body_gestures/extremity_triggers/" + name)) continue;
        if (!entry.contains(attr)) {
            throw KeyError(missing_key_message(Config::get_editor().path(),
                                               "body_gestures/extremity_triggers/" + name + "/" + attr));
        }
        out[name] = entry[attr];
    }
    return out;
}

}  // namespace gestrel
