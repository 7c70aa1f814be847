#pragma once
// A held hand gesture as one click, or as a press and a release. Calls "click" on the first frame of a
// holding when it is bound, otherwise "press"; "release" (when bound) on the frame the gesture ends and
// when the event is removed while a start is held. Events-file entry:
//   "args": {"gesture_type": "index_pinch"}, "bodypart_names_to_type": {"Right": "hand"},
//   "triggers": {"press": [...], "release": [...]}
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class ClickPressEvent : public SimpleGestureEvent {
public:
    explicit ClickPressEvent(EventArgs& args);
    explicit ClickPressEvent(std::string gesture_type, NameSet additional_bodypart_types = {});

    void update() override;
    void force_deactivate() override;

    bool click_held() const { return _click_held; }

protected:
    void _check_state() override;
    bool _hand_holds() const { return _gestures.at("hand").at(_gesture_type) != nullptr; }

    std::string _gesture_type;
    bool _click_held = false;
};

}  // namespace gestrel
