#pragma once
// Which holdings of an event's watched gesture start its action: not one already held when the event is
// switched in or when its gesture begins to be watched, nor the first one made again too soon after
// (mode_change_guard::made_again), so that an action held across a switch acts in the new mode only when
// made again. The event calls switched_in() from set_up, state_checked() from get_state, starts() when
// a watched holding begins and ignored() when one ends.
#include <algorithm>
#include <vector>

#include "core/gesture.hpp"
#include "gesture_events/mode_change_guard.hpp"

namespace gestrel {

class FreshHoldings {
public:
    // gap: the first holding after the switch, too, starts only when made again (a flicker at the switch
    // is not its end); without it only one after a holding that was held at the switch does.
    void switched_in(bool gap = true) {
        _switching_in = true;
        if (gap) _needs_gap = true;
    }
    void state_checked() { _switching_in = false; }
    // Whether the holding starts the action; one that does not is ignored until it ends.
    bool starts(const GesturePtr& gesture) {
        if (_switching_in || gesture->began_before_watched()) {
            _needs_gap = true;
        } else if (!_needs_gap || mode_change_guard::made_again(*gesture, false)) {
            _needs_gap = false;
            return true;
        }
        _ignored.push_back(gesture);
        return false;
    }
    // Whether the holding that ended was one ignored (forgotten now).
    bool ignored(const GesturePtr& gesture) {
        auto it = std::find(_ignored.begin(), _ignored.end(), gesture);
        if (it == _ignored.end()) return false;
        _ignored.erase(it);
        return true;
    }

private:
    bool _switching_in = false;
    bool _needs_gap = false;
    std::vector<GesturePtr> _ignored;
};

}  // namespace gestrel
