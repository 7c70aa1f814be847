/*
 * Rebuilds one body part's position each frame and compares it with the previous one, so that
 * callers react to changes rather than to states. The position class also receives the previous
 * position, which lets primitives carry on from frame to frame.
 */
#include "core/position_tracker.hpp"

#include <algorithm>
#include <iterator>

namespace gestrel {

PositionTracker::PositionTracker(std::string name, PositionClass position_class)
    : _name(std::move(name)), _position_class(std::move(position_class)) {}

NameSet PositionTracker::update(const RawData& raw_data, const NameSet* used_primitives) {
    PositionPtr new_position = _position_class(raw_data.get_data(_name), used_primitives, _current_position.get());
    // Has to run before the move, since it compares against _current_position.
    NameSet changed = _compare_primitives(new_position);
    _current_position = std::move(new_position);
    ++_frames_updated;
    if (_current_position && _current_position->shows_body_part()) ++_frames_shown;
    return changed;
}

NameSet PositionTracker::reset() {
    NameSet changed = _compare_primitives(nullptr);
    _current_position.reset();
    return changed;
}

// Without a position on one side, every name of the other counts as changed. Otherwise old names
// A, B and new names B, C give A and C, plus B if its state differs; going from false to no value
// is a difference.
NameSet PositionTracker::_compare_primitives(const PositionPtr& new_position) const {
    const PositionPtr& current = _current_position;
    if (!current && !new_position) return {};
    if (!current) return new_position->get_primitives_names();
    if (!new_position) return current->get_primitives_names();

    const NameSet& new_names = new_position->get_primitives_names();
    const NameSet& old_names = current->get_primitives_names();
    NameSet changed;
    // Both sets are sorted: one merge walk finds the names in both (compared by state) and in one only.
    auto n = new_names.begin();
    auto o = old_names.begin();
    while (n != new_names.end() || o != old_names.end()) {
        if (o == old_names.end() || (n != new_names.end() && *n < *o)) {
            // Names come out in ascending order, so the end hint makes each insertion cheap.
            changed.insert(changed.end(), *n++);
        } else if (n == new_names.end() || *o < *n) {
            changed.insert(changed.end(), *o++);
        } else {
            if (new_position->get_primitive(*n) != current->get_primitive(*n)) changed.insert(changed.end(), *n);
            ++n;
            ++o;
        }
    }
    return changed;
}

}  // namespace gestrel
