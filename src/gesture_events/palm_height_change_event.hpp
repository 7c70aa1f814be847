#pragma once
// Sorts the palm height of one hand facing the camera into the levels of
// "events/palm_height_change/levels" (element i is the inclusive lower bound of level i) and reports a
// new level through "level_change"(level) once it has held for "events/palm_height_change/frames_for_switch"
// consecutive frames. set_up reports the starting level; removal calls "level_change" with no level.
//
// The levels feed the area of interest's table "handlers/aoi/spacing_levels", so the constructor refuses
// (ValueError) a table that could give a level the area cannot take: an empty table, one whose first
// bound is above 0 (a palm below it would give level -1), one that is not ascending, one with more
// levels than spacings, and a starting level outside the table.
#include <optional>
#include <vector>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class PalmHeightChangeEvent : public SimpleGestureEvent {
public:
    explicit PalmHeightChangeEvent(EventArgs& args);
    explicit PalmHeightChangeEvent(std::optional<int> active_level = std::nullopt);

    // Refuses an entry that leaves "level_change" unbound or binds a function that cannot be called
    // without a level.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void set_up() override;
    void update() override;
    void force_deactivate() override;

    // The level of a palm height by the table: -1 below the first bound.
    int level_of(double palm_height) const;
    std::optional<int> active_level() const { return _active_level; }

protected:
    void _check_state() override;

private:
    std::vector<double> _palm_height_levels;
    int _n_frames_for_switch;
    std::optional<int> _active_level;
    std::optional<int> _prev_level;
    int _frame_count = 0;
};

}  // namespace gestrel
