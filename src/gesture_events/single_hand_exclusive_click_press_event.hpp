#pragma once
// A click-press event that stays inactive while the other hand ("off_hand") holds the same gesture, so
// a two-hand pinch for zooming does not click. Entry as for ClickPressEvent, with the other hand's name
// mapped to "off_hand".
#include <string>

#include "gesture_events/click_press_event.hpp"

namespace gestrel {

class SingleHandExclusiveClickPressEvent : public ClickPressEvent {
public:
    explicit SingleHandExclusiveClickPressEvent(EventArgs& args);
    explicit SingleHandExclusiveClickPressEvent(std::string gesture_type);

protected:
    void _check_state() override;
};

}  // namespace gestrel
