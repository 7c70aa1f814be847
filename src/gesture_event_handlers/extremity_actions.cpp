/*
 * Links reaching and leaving a target to input and to its circle on the preview. Reaching marks
 * the circle active and starts a held key; leaving marks it inactive and either lets that key go
 * or performs the press or click. _circles_displaying guards the set-up until a clear.
 */
#include "gesture_event_handlers/extremity_actions.hpp"

namespace gestrel {

ExtremityActions::ExtremityActions(std::shared_ptr<ExtremityCircles> extremity_circles)
    : _extremity_circles(std::move(extremity_circles)) {}

void ExtremityActions::trigger_action(const std::string& extremity, const std::string& action_type, long long repeats,
                                      const std::optional<std::string>& key) {
    _extremity_circles->update_extremity_circle(extremity, repeats, true);
    // The other action types do nothing yet: a "key_press" target only lights its circle here and
    // sends the key in release_action.
    if (action_type == "key_down" && key) _keyboard.key_down(*key);
}

void ExtremityActions::held_action(const std::string& action_type, const std::optional<std::string>& key) {
    if (action_type == "key_down" && key) _keyboard.key_down(*key);
}

void ExtremityActions::release_action(const std::string& extremity, const std::string& action_type, long long repeats,
                                      const std::optional<std::string>& key) {
    _extremity_circles->update_extremity_circle(extremity, repeats, false);
    if (action_type == "key_press") {
        if (key) _keyboard.key_press(*key);
    } else if (action_type == "left_click") {
        _clicker.left_click();
    } else if (action_type == "right_click") {
        _clicker.right_click();
    } else if (action_type == "key_down") {
        if (key) _keyboard.key_up(*key);
    }
}

void ExtremityActions::set_extremity_circles(const std::optional<std::vector<std::string>>& extremities) {
    // Returning early keeps the counts and active marks of the circles on show; a different list
    // needs clear_extremity_circles first.
    if (_circles_displaying) return;
    std::vector<std::string> names;
    if (extremities) {
        names = *extremities;
    } else {
        // Only the names are used, but asking for "coordinates" makes an activated trigger without
        // them fail here with a KeyError.
        const Json activated = ExtremityCircles::_get_attr_of_activated_extremity("coordinates");
        for (const auto& [name, _] : activated.items()) names.push_back(name);
    }
    _extremity_circles->set_extremity_circles_dict(names);
    _circles_displaying = true;
}

void ExtremityActions::clear_extremity_circles() {
    // Held keys go up before the preview is touched, so a display error cannot keep them down.
    _keyboard.release_all();
    _extremity_circles->clear_extremity_circles();
    _circles_displaying = false;
}

}  // namespace gestrel
