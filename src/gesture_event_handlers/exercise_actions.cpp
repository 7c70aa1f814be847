/*
 * Turns exercise events into key and mouse input and keeps the counters on the preview in step. A
 * trigger acts and then updates the count, held and release events concern only held-down keys,
 * and _exercises_displaying lets the counters be set up once until a clear.
 */
#include "gesture_event_handlers/exercise_actions.hpp"

#include <iostream>

#include "config/body_settings.hpp"
#include "config/config.hpp"

namespace gestrel {

ExerciseActions::ExerciseActions(std::shared_ptr<ExerciseDisplay> exercise_display)
    : _exercise_display(std::move(exercise_display)) {}

// Presses and clicks need matching_count, but key_down ignores it and holds the key from any
// repetition. The counter is updated in every case, also when the action type is unknown or the
// key is absent.
void ExerciseActions::trigger_action(const std::string& exercise, bool matching_count, const std::string& action_type,
                                     long long repeats, const std::optional<std::string>& key) {
    if (action_type == "key_press" && matching_count) {
        if (key) _keyboard.key_press(*key);
    } else if (action_type == "left_click" && matching_count) {
        _clicker.left_click();
    } else if (action_type == "right_click" && matching_count) {
        _clicker.right_click();
    } else if (action_type == "key_down") {
        if (key) _keyboard.key_down(*key);
    }
    _exercise_display->update_exercise_repeats(exercise, repeats);
}

void ExerciseActions::held_action(const std::string& action_type, const std::optional<std::string>& key) {
    if (action_type == "key_down" && key) _keyboard.key_down(*key);
}

void ExerciseActions::release_action(const std::string& action_type, const std::optional<std::string>& key) {
    std::cout << "RELEASED" << std::endl;
    if (action_type == "key_down" && key) _keyboard.key_up(*key);
}

void ExerciseActions::clear_exercise_display() {
    // Keys are released first, so they are let go even if the display update throws.
    _keyboard.release_all();
    _exercise_display->clear_exericse_display();
    _exercises_displaying = false;
}

void ExerciseActions::set_exercise_display(const std::optional<std::vector<std::string>>& exercises) {
    // While counters are shown a new list is ignored; call clear_exercise_display first to change
    // exercises or restart the counts.
    if (_exercises_displaying) return;
    std::vector<std::string> names;
    if (exercises) {
        names = *exercises;
    } else {
        const std::string mode = body_mode_setting();
        const Json all = Config::get_data("body_gestures/exercises/" + mode);
        for (const auto& [name, entry] : all.items()) {
            if (body_entry_activated(entry, "body_gestures/exercises/" + mode + "/" + name)) names.push_back(name);
        }
    }
    _exercise_display->set_exercise_display(names);
    // Set last, so a settings or display error leaves the flag false and a later call can try
    // again.
    _exercises_displaying = true;
}

}  // namespace gestrel
