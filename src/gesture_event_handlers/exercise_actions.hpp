#pragma once
// Carries out an exercise event's calls: per repetition a key press, a key held down or a click through
// the game-input senders, and the counters on the preview. A clear also lets every key held through it
// go, so nothing stays down after a mode switch or a stop.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gesture_event_handlers/exercise_display.hpp"
#include "gesture_event_handlers/game_input_senders.hpp"

namespace gestrel {

class ExerciseActions {
public:
    explicit ExerciseActions(std::shared_ptr<ExerciseDisplay> exercise_display);

    void trigger_action(const std::string& exercise, bool matching_count, const std::string& action_type,
                        long long repeats, const std::optional<std::string>& key);
    void held_action(const std::string& action_type, const std::optional<std::string>& key);
    void release_action(const std::string& action_type, const std::optional<std::string>& key);
    void clear_exercise_display();
    // Without a list: the activated exercises of the current body mode.
    void set_exercise_display(const std::optional<std::vector<std::string>>& exercises = std::nullopt);

    game_input::Keyboard& keyboard() { return _keyboard; }
    game_input::Clicker& clicker() { return _clicker; }

private:
    std::shared_ptr<ExerciseDisplay> _exercise_display;
    game_input::Keyboard _keyboard;
    game_input::Clicker _clicker;
    bool _exercises_displaying = false;
};

}  // namespace gestrel
