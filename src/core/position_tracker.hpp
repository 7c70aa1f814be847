#pragma once
// Keeps the current position of one body part and reports, once per frame, which primitives changed.
#include <memory>
#include <string>

#include "core/position.hpp"
#include "core/raw_data.hpp"

namespace gestrel {

class PositionTracker {
public:
    PositionTracker(std::string name, PositionClass position_class);

    // Builds the new current position from the frame record and returns the changed primitive names:
    // states that differ (no value counts as a state), plus names covered by only one of the two
    // positions; every covered name after construction or reset. On an error the tracker keeps its
    // previous position. used_primitives null: every primitive of the position class.
    NameSet update(const RawData& raw_data, const NameSet* used_primitives = nullptr);
    const std::string& get_name() const { return _name; }
    // Null before the first update and after reset.
    const PositionPtr& get_current_position() const { return _current_position; }
    // Forgets the current position; returns its primitive names (empty when there was none).
    NameSet reset();
    // Frames updated since construction, and of them those whose position showed the body part (never
    // reset: they measure how long the body part went without a gesture).
    int frames_updated() const { return _frames_updated; }
    int frames_shown() const { return _frames_shown; }

    NameSet _compare_primitives(const PositionPtr& new_position) const;

private:
    std::string _name;
    PositionPtr _current_position;
    PositionClass _position_class;
    int _frames_updated = 0;
    int _frames_shown = 0;
};

using PositionTrackerPtr = std::shared_ptr<PositionTracker>;

}  // namespace gestrel
