#pragma once
// Tells the in-air keyboard which finger gestures are on: one gesture per configured finger
// ("<finger>_<events/keyboard/gesture_type>") on each hand. "click" (hand, gesture, held seconds)
// goes out on every frame the gesture is present, "release" (hand, gesture) once when it ended,
// and for every gesture still held when the event is switched out. A gesture already held when the event
// is switched in gives nothing until made again (FreshHoldings).
#include <map>
#include <string>

#include "gesture_events/fresh_holdings.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class KeyboardClickEvent : public SimpleGestureEvent {
public:
    // Reads "events/keyboard/landmarks" and "events/keyboard/gesture_type" once.
    KeyboardClickEvent();
    explicit KeyboardClickEvent(EventArgs& args);

    void set_up() override { _fresh.switched_in(); }
    bool get_state() override;
    void update() override;
    void force_deactivate() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;
    void initialise_gestures();

    bool click_held(const std::string& type, const std::string& gesture) const;

protected:
    void _check_state() override;

private:
    bool _watched(const GesturePtr& gesture) const;

    std::map<std::string, std::map<std::string, bool>> _click_held;
    FreshHoldings _fresh;
};

}  // namespace gestrel
