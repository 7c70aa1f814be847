/*
 * Turns walking and limb-touch calls into a held game key, a counter and the state of the preview
 * circles. Key presses go through _hold, which lets go of any other held key first. One flag per
 * display makes set_displays and clear_display act only on a real change, however often they are
 * called.
 */
#include "gesture_event_handlers/extremity_walking_actions.hpp"

namespace gestrel {

ExtremityWalkingActions::ExtremityWalkingActions(std::shared_ptr<ExerciseDisplay> exercise_display,
                                                 std::shared_ptr<ExtremityCircles> extremity_circles)
    : _extremity_circles(std::move(extremity_circles)), _exercise_display(std::move(exercise_display)) {}

// held_keys() returns a copy, so key_up may shrink the set during the loop. With "w" held,
// _hold("s") queues w up, then s down.
void ExtremityWalkingActions::_hold(const std::string& key) {
    for (const auto& held : _keyboard.held_keys()) {
        if (held != key) _keyboard.key_up(held);  // the walking key changed while held
    }
    _keyboard.key_down(key);
}

void ExtremityWalkingActions::walking_trigger_action(long long repeats, const std::string& current_key) {
    _hold(current_key);
    _exercise_display->update_exercise_repeats("walking", repeats);
}

void ExtremityWalkingActions::extremity_trigger_action(const std::string& extremity_name, long long repeats) {
    _extremity_circles->update_extremity_circle(extremity_name, repeats, true);
}

void ExtremityWalkingActions::held_action(const std::string& current_key) { _hold(current_key); }

void ExtremityWalkingActions::extremity_release_action(const std::string& extremity_name, long long repeats) {
    _extremity_circles->update_extremity_circle(extremity_name, repeats, false);
}

// key_up sends nothing for a key that is not held; release_all then catches whatever else is still
// down.
void ExtremityWalkingActions::walking_release_action(const std::string& current_key) {
    _keyboard.key_up(current_key);
    _keyboard.release_all();
}

void ExtremityWalkingActions::set_displays() {
    if (!_circles_displaying) {
        _extremity_circles->set_extremity_circles_dict(
            std::vector<std::string>{"left_walking", "right_walking", "up_walking", "down_walking"});
        // Set only after the call returns: if it throws, the next set_displays tries again.
        _circles_displaying = true;
    }
    if (!_exercises_displaying) {
        _exercise_display->set_exercise_display(std::vector<std::string>{"walking"});
        _exercises_displaying = true;
    }
}

void ExtremityWalkingActions::clear_display() {
    _keyboard.release_all();
    if (_circles_displaying) {
        _extremity_circles->clear_extremity_circles();
        _circles_displaying = false;
    }
    if (_exercises_displaying) {
        _exercise_display->clear_exericse_display();
        _exercises_displaying = false;
    }
}

}  // namespace gestrel
