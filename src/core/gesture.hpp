#pragma once
// One live occurrence of a gesture on one body part. Created by a gesture factory inside a module's frame
// work; updated once per frame by the model (main thread) until update() returns false. Compared by
// identity (held through GesturePtr).
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/position.hpp"
#include "core/position_tracker.hpp"

namespace gestrel {

// Whether every requirement of a gesture holds in a position (false for no position).
using PositionChecker = std::function<bool(const PositionPtr&)>;

class Gesture {
public:
    // How long a body part went without a gesture of one name before an occurrence began: the frames
    // on which it was seen, and those on which it was out of view, from the frame the factory's last
    // occurrence on it ended (or from the start of tracking) to the frame before this one began.
    struct FramesWithout {
        int seen = 0;
        int unseen = 0;
        bool first = true;  // no occurrence on the body part before
    };
    // Where the tracker's counts stand when the last occurrence of a factory on a body part ended: the
    // frames updated and shown before that frame. Shared by the occurrences one after another.
    struct EndRecord {
        int updated_before = 0;
        int shown_before = 0;
        bool open = false;   // an occurrence holds now
        bool ended = false;  // one has ended
    };

    // max_pos_q_size: bound of the position queue (oldest dropped), unbounded when no value; a bound
    // below 1 is refused with ValueError.
    Gesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker,
            std::optional<int> max_pos_q_size = std::nullopt);
    virtual ~Gesture() = default;
    Gesture(const Gesture&) = delete;
    Gesture& operator=(const Gesture&) = delete;

    // Counts the frame, records the tracker's current position, returns whether the gesture still holds.
    virtual bool update();

    const std::string& get_name() const { return _name; }
    const std::string& get_bodypart_name() const { return _tracker->get_name(); }
    int get_frames_held() const { return _frames_held; }
    int get_frames_stored() const { return static_cast<int>(_positions.size()); }
    // The newest recorded position (may be null). ValueError before the first update.
    const PositionPtr& get_last_position() const;
    // The newest n positions, oldest first (all when fewer are stored; empty for n <= 0).
    std::vector<PositionPtr> get_last_n_positions(int n) const;
    // Seconds since construction, monotonic clock.
    double get_time_held() const;
    // Whether the body part was out of view on the newest recorded frame, so that the gesture ended
    // unseen rather than by a change of the body part. False before the first update.
    bool lost_from_view() const { return !_positions.empty() && !shows_body_part(_positions.back()); }
    // Whether the body part is in view on the tracker's current frame.
    bool body_part_in_view() const { return shows_body_part(_tracker->get_current_position()); }
    // False for no position.
    static bool shows_body_part(const PositionPtr& position);
    // Whether the gesture already held when its primitives began to be watched: the body part was in
    // view on the frame before, without a state for one of them. Marked by the module that made it.
    bool began_before_watched() const { return _began_before_watched; }
    void mark_began_before_watched() { _began_before_watched = true; }
    const FramesWithout& frames_without_before() const { return _frames_without_before; }
    // Set by the factory that made it: the record of the occurrence before, which it fills when it ends.
    void follow_record(std::shared_ptr<EndRecord> record);
    // For a first occurrence: counts as if one had ended when tracking began (a module made at a switch
    // whose body part was in view then), so that what was held across the switch is not new.
    void follow_tracking_start();
    // The model calls it on the frame the gesture stopped holding.
    void note_ended();

    // ValueError unless the bound is at least 1. Modules call it when they read the bound from the
    // settings, so a bad setting is refused when the module loads, not in a frame.
    static int check_queue_size(long long max_pos_q_size);

protected:
    // Steps 1 and 2 of update (count, record); returns the position just recorded. For subclasses that
    // change only the result rule.
    const PositionPtr& _count_and_record();
    bool _check(const PositionPtr& position) const { return _position_checker(position); }

    std::string _name;
    PositionChecker _position_checker;
    PositionTrackerPtr _tracker;
    double _time_started;  // clock_seconds()
    std::deque<PositionPtr> _positions;
    std::size_t _max_positions;  // 0: unbounded
    int _frames_held = 0;
    bool _began_before_watched = false;
    FramesWithout _frames_without_before;
    std::shared_ptr<EndRecord> _end_record;
};

using GesturePtr = std::shared_ptr<Gesture>;

}  // namespace gestrel
