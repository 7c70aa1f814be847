/*
 * Keeps the repetition counts and sends the whole set to the view on each change. Clearing sends
 * an empty set but leaves the stored counts alone.
 */
#include "gesture_event_handlers/exercise_display.hpp"

#include "config/errors.hpp"

namespace gestrel {

void ExerciseDisplay::_push(const Json& repeats) {
    _view.update_display_element("exercise_display_element", Json{{"exericses_repeats_dict", repeats}});
}

void ExerciseDisplay::set_exercise_display(const std::optional<std::vector<std::string>>& exercises) {
    if (exercises) _exercises = exercises;
    // An empty list passes this check and shows no counters; only a list never given is an error.
    if (!_exercises) throw RuntimeError("No exercises to display: no list of exercises was given");
    Json fresh = Json::object();
    for (const auto& name : *_exercises) fresh[name] = 0;
    // Keyed by name, so an exercise listed twice gets one counter.
    _exercise_repeats_dict = std::move(fresh);
    _push(_exercise_repeats_dict);
}

void ExerciseDisplay::update_exercise_repeats(const std::string& exercise, long long repeats) {
    _exercise_repeats_dict[exercise] = repeats;
    _push(_exercise_repeats_dict);
}

void ExerciseDisplay::clear_exericse_display() { _push(Json::object()); }

}  // namespace gestrel
