/*
 * Follows one gesture while it is held: update() counts the frame, stores the tracker's current
 * position and lets _check() judge it. A shared EndRecord carries the tracker's frame counts from
 * one gesture's end to the next one's start. note_ended() writes them and follow_record()
 * subtracts them, which tells how many frames lay between and how many of those showed the body
 * part. note_ended() does nothing unless follow_record() has supplied a record.
 */
#include "core/gesture.hpp"

#include <algorithm>
#include <utility>

#include "config/errors.hpp"
#include "core/clock.hpp"

namespace gestrel {

int Gesture::check_queue_size(long long max_pos_q_size) {
    // Zero must be refused here, because _max_positions uses 0 to mean a queue without limit.
    if (max_pos_q_size < 1) {
        throw ValueError("the gesture position queue must hold at least 1 position, got " +
                         std::to_string(max_pos_q_size));
    }
    return static_cast<int>(max_pos_q_size);
}

Gesture::Gesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker,
                 std::optional<int> max_pos_q_size)
    : _name(std::move(name)),
      _position_checker(std::move(position_checker)),
      _tracker(std::move(tracker)),
      _time_started(clock_seconds()),
      _max_positions(max_pos_q_size ? static_cast<std::size_t>(check_queue_size(*max_pos_q_size)) : 0) {}

const PositionPtr& Gesture::_count_and_record() {
    ++_frames_held;
    // The oldest position goes before the new one is added, so a queue limited to 3 stays at 3.
    if (_max_positions != 0 && _positions.size() == _max_positions) _positions.pop_front();
    _positions.push_back(_tracker->get_current_position());
    return _positions.back();
}

bool Gesture::update() { return _check(_count_and_record()); }

const PositionPtr& Gesture::get_last_position() const {
    if (_positions.empty()) throw ValueError("gesture " + _name + " has no position before its first update");
    return _positions.back();
}

std::vector<PositionPtr> Gesture::get_last_n_positions(int n) const {
    if (n <= 0) return {};
    // Asking for more than is stored gives what there is, oldest first: n = 5 with 2 positions
    // returns both.
    std::size_t count = std::min(_positions.size(), static_cast<std::size_t>(n));
    return std::vector<PositionPtr>(_positions.end() - static_cast<std::ptrdiff_t>(count), _positions.end());
}

double Gesture::get_time_held() const { return clock_seconds() - _time_started; }

void Gesture::follow_record(std::shared_ptr<EndRecord> record) {
    _end_record = std::move(record);
    if (!_end_record) return;
    _frames_without_before.first = !_end_record->ended;
    // The exchange marks the record as held by this gesture and tells in the same step whether it
    // was already held.
    if (std::exchange(_end_record->open, true)) {  // the one before still holds: nothing between
        _frames_without_before.first = false;
        return;
    }
    // The tracker has counted this gesture's first frame, which shows the body part.
    const int frames = _tracker->frames_updated() - 1 - _end_record->updated_before;
    // With 100 updated and 80 shown in the record, and 111 and 85 on the tracker now, frames is
    // 10, seen is 84 - 80 = 4 and unseen is 6.
    _frames_without_before.seen = std::max(0, _tracker->frames_shown() - 1 - _end_record->shown_before);
    _frames_without_before.unseen = std::max(0, frames - _frames_without_before.seen);
}

void Gesture::follow_tracking_start() {
    if (!_frames_without_before.first) return;
    _frames_without_before.first = false;
    // The tracker has counted this gesture's first frame, which shows the body part.
    _frames_without_before.seen = std::max(0, _tracker->frames_shown() - 1);
    // Counts from the tracker's start instead of an earlier ending: 8 updated and 3 shown give
    // seen 2 and unseen 5.
    _frames_without_before.unseen = std::max(0, _tracker->frames_updated() - 1 - _frames_without_before.seen);
}

void Gesture::note_ended() {
    if (!_end_record) return;
    // The ending frame counts as without the gesture.
    const bool shown = body_part_in_view();
    // One less than the current count, so that the next follow_record() includes the ending frame
    // in the gap.
    _end_record->updated_before = _tracker->frames_updated() - 1;
    // Taking the ending frame off only if it showed the body part makes it count later as seen,
    // and otherwise as unseen.
    _end_record->shown_before = _tracker->frames_shown() - (shown ? 1 : 0);
    _end_record->open = false;
    _end_record->ended = true;
    // Letting go of the record makes a second call return at the top, so it cannot overwrite what
    // a later gesture has put there.
    _end_record.reset();
}

// A null position counts as not showing the body part.
bool Gesture::shows_body_part(const PositionPtr& position) { return position && position->shows_body_part(); }

}  // namespace gestrel
