#pragma once
// Fires its one trigger "active" (no arguments) once every listed gesture has been in its desired state
// (held or not held) for frames_nr frames. A wanted gesture already held when the event is switched in
// or begins to be watched does not count, nor one made again too soon after such a one (or, for a mode
// change, after any holding before: mode_change_guard::made_again). Entirely defined by its events-file
// entry:
//   "args": {"desired_gesture_states": {"<body-part type>": {"<gesture>": true|false}}, "frames_nr": 1,
//            "released_before_frames_nr": N}
// With "released_before_frames_nr", "active" comes when the holding ends instead, if it lasted frames_nr
// frames or more and fewer than N: a shorter hold and a longer one of the same gestures (another event
// that fires at N while held) are two choices, each one switch. The holding has ended once its body part
// was seen without it for mode_change_guard::kFramesSeenWithout frames (a flicker goes on with it); a
// body part out of view longer than that ends it without "active".
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class GesturesActiveEvent : public SimpleGestureEvent {
public:
    using DesiredStates = std::map<std::string, std::map<std::string, bool>>;

    explicit GesturesActiveEvent(EventArgs& args);
    GesturesActiveEvent(DesiredStates desired_gesture_states, int frames_nr = 1,
                        std::optional<int> released_before_frames_nr = std::nullopt);

    void set_up() override;
    bool get_state() override;
    void update() override;
    void force_deactivate() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;
    // The smallest held count among the held gestures; none when no gesture is held.
    std::optional<int> _get_frames_held() const;

protected:
    void _check_state() override;

private:
    // One holding of the release form, from its first frame to the frame it is found ended.
    struct Holding {
        int frames = 0;        // frames since it began
        int held = 0;          // of them, up to the last with the gestures held
        int seen_without = 0;  // frames since then with the body part seen
        int unseen = 0;        // frames in a row with the body part out of view
        GesturePtr part;       // a wanted gesture of it, for whether its body part is in view
    };
    bool _counts() const;  // the combination holds and none of its gestures is stale
    void _update_release_form();

    DesiredStates _desired_gesture_states;
    int _n_frames_for_switch;
    std::optional<int> _released_before;
    std::optional<Holding> _holding;
    bool _switching_in = false;      // from set_up to the model's first state check
    bool _needs_gap = false;         // a wanted gesture counts only when made again after a gap
    std::vector<GesturePtr> _stale;  // held wanted gestures that do not count, until they end
};

// Enters GesturesActiveEvent in the event registry.
void register_core_events();

}  // namespace gestrel
