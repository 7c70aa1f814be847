#pragma once
// Web-shooter pose: while the hand shows "spiderman_thwip", the middle and ring fingertips spread from
// the index and little fingertips (both distances over the index-little distance above `threshold`)
// hold "thwip_1" with the palm up or "thwip_2" with the palm down. Released when the pose breaks, the
// palm turns, the gesture ends or the event is removed. A pose already held when the event is switched in
// gives nothing until made again (FreshHoldings). Entry: "args": {"buttons": {"thwip_1": "e",
// "thwip_2": "q"}, "threshold": 0.6, "is_right_hand": true}, "bodypart_names_to_type": {"Right": "hand"},
// "triggers": {"press": ["Keyboard", "key_down"], "release": ["Keyboard", "key_up"]}
#include <string>

#include "gesture_events/fresh_pose_event.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/hand_drive_event.hpp"

namespace gestrel {

class SpidermanThwipEvent : public FreshPoseEvent {
public:
    explicit SpidermanThwipEvent(EventArgs& args);
    // KeyError "'thwip_1'" when buttons lacks it.
    SpidermanThwipEvent(const Json& buttons, double threshold, bool is_right_hand);

    void update() override;
    void force_deactivate() override;

    bool facing_up() const { return _facing_up; }
    const std::string& key_to_press() const { return _key_to_press; }
    bool pressed(const std::string& button) const { return _buttons.pressed(button); }

protected:
    void _check_state() override;

private:
    void _is_facing_up(double index_x, double pinky_x);
    void _release_all();

    HeldButtons _buttons;
    bool _facing_up = true;
    std::string _key_to_press = "thwip_1";
    bool _is_right_hand;
    double _distance_threshold;
};

}  // namespace gestrel
