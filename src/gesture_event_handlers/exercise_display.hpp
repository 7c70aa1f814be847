#pragma once
// The exercise counters on the preview window: exercise name -> repetitions, pushed whole to the view's
// "exercise_display_element" after every change. One instance is shared by every body and game handler.
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "view/display.hpp"

namespace gestrel {

class ExerciseDisplay {
public:
    explicit ExerciseDisplay(Display& view) : _view(view) {}

    // Shows the listed exercises (or the last list when none is given), each at 0. RuntimeError when no
    // list was ever given.
    void set_exercise_display(const std::optional<std::vector<std::string>>& exercises = std::nullopt);
    // Shows a new count; a name not listed is added at the end.
    void update_exercise_repeats(const std::string& exercise, long long repeats);
    // Hides the counters; they come back, as stored, with the next update.
    void clear_exericse_display();

    const Json& exercise_repeats() const { return _exercise_repeats_dict; }

private:
    void _push(const Json& repeats);

    Display& _view;
    std::optional<std::vector<std::string>> _exercises;
    Json _exercise_repeats_dict = Json::object();
};

}  // namespace gestrel
