#pragma once
// Touch input from a gesture of the dominant hand: "click" on the first frame of a holding, "press" on
// every held frame (with the off hand's index fingertip [x, y] while the off hand holds the same gesture,
// with no value otherwise), "release" on the frame the dominant hand lets go and when the event is
// removed while a touch is held. A held touch outlives a short tracking gap of the dominant hand (no
// press while it lasts: the touch stays where it was). A dominant hand's holding already there when the
// event is switched in touches nothing until made again (FreshHoldings). Entry: "args": {"gesture_type": ...}, one hand
// name mapped to "dom_hand", the other to "off_hand".
#include <string>

#include "gesture_events/fresh_holdings.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"
#include "gesture_events/tracking_gap_bridge.hpp"

namespace gestrel {

class TouchPressEvent : public SimpleGestureEvent {
public:
    explicit TouchPressEvent(EventArgs& args);
    explicit TouchPressEvent(std::string gesture_type);

    void update() override;
    void force_deactivate() override;
    void set_up() override { _fresh.switched_in(); }
    bool get_state() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;

    bool touch_held() const { return _click_held; }

protected:
    void _check_state() override;

private:
    bool _is_dominant(const GesturePtr& gesture) const;
    const GesturePtr& _held(const char* bodypart_type) const { return _gestures.at(bodypart_type).at(_gesture_type); }

    std::string _gesture_type;
    bool _click_held = false;  // the dominant hand's touch
    TrackingGapBridge _gap;
    FreshHoldings _fresh;
};

}  // namespace gestrel
