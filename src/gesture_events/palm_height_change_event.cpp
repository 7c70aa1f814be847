/*
 * Turns the continuous palm height into a discrete level and passes on a change only after it has
 * lasted. Construction reads and checks the table of bounds, which lets level_of scan it in order
 * with no checks of its own. Each update takes the latest hand position, finds its level and
 * counts the frames spent on a level other than the active one. _check_state shares that counter
 * and clears it when the gesture is gone.
 */
#include "gesture_events/palm_height_change_event.hpp"

#include <cstddef>
#include <string>

#include "config/aoi_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_events/hand_event_support.hpp"

namespace gestrel {
namespace {

const char* const kLevelsKey = "events/palm_height_change/levels";

std::vector<double> read_levels() {
    const Json levels = Config::get_data(kLevelsKey);
    const std::vector<double> bounds = checked_numbers(levels, Config::get_editor().path(), kLevelsKey, 1, 100, -1, 10);
    // Written as a negated comparison so that not-a-number is refused as well. Reading the front
    // element relies on checked_numbers having turned away an empty table.
    if (!(bounds.front() <= 0.0)) {
        throw ValueError(value_place(Config::get_editor().path(), kLevelsKey) +
                         " must start at 0: a palm below its first bound " + levels[0].dump() + " would have no level");
    }
    // Equal neighbours are refused too: with 0, 0.3, 0.3 no height could ever land in level 1.
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        if (!(bounds[i] > bounds[i - 1])) {
            throw ValueError(value_place(Config::get_editor().path(), kLevelsKey) + " must be ascending, got " +
                             shown_value(levels));
        }
    }
    const std::size_t n_spacings = aoi_spacing_levels_setting().size();
    if (bounds.size() > n_spacings) {
        throw ValueError(value_place(Config::get_editor().path(), kLevelsKey) + " has " +
                         std::to_string(bounds.size()) + " levels, but \"" + kAoiSpacingLevelsKey + "\" has only " +
                         std::to_string(n_spacings) + " spacings");
    }
    return bounds;
}

std::optional<int> level_argument(EventArgs& args) {
    // A missing argument and an explicit null both mean that no starting level is known. A number
    // written as 1.0 is refused, because JSON holds it as a float.
    const Json level = args.optional<Json>("active_level", Json());
    if (level.is_null()) return std::nullopt;
    if (!level.is_number_integer()) {
        throw TypeError(args.event_class() + "(): argument 'active_level' must be a whole number, not " + level.dump());
    }
    return level.get<int>();
}

}  // namespace

PalmHeightChangeEvent::PalmHeightChangeEvent(EventArgs& args) : PalmHeightChangeEvent(level_argument(args)) {}

PalmHeightChangeEvent::PalmHeightChangeEvent(std::optional<int> active_level)
    : SimpleGestureEvent({"facing_camera"}, {"level_change"}, {"hand"}),
      _palm_height_levels(read_levels()),
      _n_frames_for_switch(hand_events::integer_setting("events/palm_height_change/frames_for_switch", 0, 1000)),
      _active_level(active_level),
      _prev_level(active_level) {
    // The table's size gives the upper limit, so this can only run once the member holding the
    // levels is initialised. Without a starting level there is nothing to check.
    if (active_level && (*active_level < 0 || *active_level >= static_cast<int>(_palm_height_levels.size()))) {
        throw ValueError("PalmHeightChangeEvent: active_level " + std::to_string(*active_level) +
                         " is not a level of " + kLevelsKey + " (0 to " +
                         std::to_string(_palm_height_levels.size() - 1) + ")");
    }
    // The entry has to exist from the start: _store fills existing entries only, and the at()
    // lookups below throw on a missing key.
    _gestures["hand"]["facing_camera"] = nullptr;
    _declare_trigger_arguments("level_change", {ArgKind::integer});
}

void PalmHeightChangeEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"level_change"}, "PalmHeightChangeEvent");
    const TriggerFunction& func = funcs.at("level_change");
    // The base class checks the declared call with one integer, but force_deactivate calls with no
    // argument. The function must accept both forms, so the empty call is tried here.
    std::string problem = func.check_call({});
    if (!problem.empty()) {
        throw TypeError("Unable to bind trigger level_change to " + func.name() +
                        ": it is also called without a level: " + problem);
    }
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void PalmHeightChangeEvent::_check_state() {
    _state = _gestures.at("hand").at("facing_camera") != nullptr;
    // Frames counted before the hand was lost must not add up with those after it returns.
    if (!_state) _frame_count = 0;
}

int PalmHeightChangeEvent::level_of(double palm_height) const {
    for (std::size_t i = 0; i < _palm_height_levels.size(); ++i) {
        if (palm_height < _palm_height_levels[i]) return static_cast<int>(i) - 1;
    }
    return static_cast<int>(_palm_height_levels.size()) - 1;
}

// Without a starting level this reports 0 but leaves _active_level empty, so update still counts
// and reports level 0 like a new one.
void PalmHeightChangeEvent::set_up() { _call_trigger("level_change", {_active_level.value_or(0)}); }

void PalmHeightChangeEvent::update() {
    const int level =
        level_of(hand_events::palm_height(hand_events::last_hand_position(_gestures.at("hand").at("facing_camera"))));
    // An empty _active_level equals no level. Falling back to the active level drops a
    // half-counted change.
    if (_active_level == level) {
        _frame_count = 0;
        return;
    }
    // The count belongs to one candidate level. With three frames required and level 0 active, the
    // levels 1, 1, 2, 2, 2 count 1, 2, 1, 2, 3, so only level 2 is reported, on the fifth frame.
    if (_prev_level != level) _frame_count = 0;
    ++_frame_count;
    if (_frame_count == _n_frames_for_switch) {
        _call_trigger("level_change", {level});
        // Set whether or not the trigger's function was called, as the result of _call_trigger is
        // not looked at.
        _active_level = level;
    }
    _prev_level = level;
}

void PalmHeightChangeEvent::force_deactivate() { _call_trigger("level_change"); }

}  // namespace gestrel
