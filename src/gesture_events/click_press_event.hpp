#pragma once
// A held hand gesture as one click, or as a press and a release. Calls "click" on the first frame of a
// holding when it is bound, otherwise "press"; "release" (when bound) on the frame the gesture ends and
// when the event is removed while a start is held. A held start outlives a few frames without the hand
// (a tracking gap): the gesture found again goes on with the same start, and the release comes when the
// gap runs out or the hand is seen without the gesture. A gesture already held when the event is
// switched in, or when its gesture begins to be watched, gives nothing; nor does one made again too soon
// after it (mode_change_guard::made_again: a flicker of the held gesture is not its end), and a click or
// press bound to a mode change asks that gap before every holding after the first.
// With "flicker_frames" N, a held press also outlives N frames with the hand seen without the gesture: a
// gesture that drops out that long and comes back is the same holding (the release comes N frames late).
// Events-file entry:
//   "args": {"gesture_type": "index_pinch", "flicker_frames": 0}, "bodypart_names_to_type": {"Right": "hand"},
//   "triggers": {"press": [...], "release": [...]}
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"
#include "gesture_events/tracking_gap_bridge.hpp"

namespace gestrel {

class ClickPressEvent : public SimpleGestureEvent {
public:
    explicit ClickPressEvent(EventArgs& args);
    explicit ClickPressEvent(std::string gesture_type, NameSet additional_bodypart_types = {}, int flicker_frames = 0);

    void set_up() override;
    bool get_state() override;
    void update() override;
    void force_deactivate() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;

    // Frames without the hand that a held start outlives; the next one releases.
    static constexpr int kFramesBridged = TrackingGapBridge::kFramesBridged;

    bool click_held() const { return _click_held; }

protected:
    void _check_state() override;
    bool _hand_holds() const { return _gestures.at("hand").at(_gesture_type) != nullptr; }
    bool _watched_as_hand(const GesturePtr& gesture) const;
    // Whether a holding of the watched gesture that begins now starts a click or press.
    bool _starts(const GesturePtr& gesture);

    std::string _gesture_type;
    bool _click_held = false;
    bool _switching_in = false;  // from set_up to the model's first state check
    GesturePtr _held_at_switch;  // the watched hand's gesture that gives nothing, until it ends
    bool _needs_gap = false;     // the next holding starts only when made again after a gap
    TrackingGapBridge _gap;
};

}  // namespace gestrel
