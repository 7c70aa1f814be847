#pragma once
// Spoken placement and calibration of the nose box. Each event combines the speech gesture of its phrase
// (present for one frame per recognition) with "nose_position_gesture" (a face is tracked), and calls the
// trigger named by the phrase at most once per recognition.
// - MoveNoseBoxEvent {"phrase"}: phrase([x, y]) with the nose point; also once by itself at the first
//   frame with a face after it was created (the box starts on the nose).
// - BoundariesNoseBoxEvent {"phrase", "direction": "left" | "right" | "reset"}: stores the nose point as
//   the up-left ("left") or bottom-right ("right") bound; with both bounds set, centres the box between
//   them and scales box and pointer speed by min(1, "events/nose_tracking/bound_sensitivity" x their
//   horizontal distance): phrase(change, [x, y], adjustment), the centre clamped into the image.
//   "reset" clears both bounds, restores the half-size 0.04 and the speed factor 400 and re-centres on
//   the nose. Bounds too close together (an adjustment below NoseBox::kMinAdjustment) would all but
//   freeze the pointer: that step is refused with a message and nothing is stored.
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class SpokenNoseBoxEvent : public SimpleGestureEvent {
public:
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    // Forgets the used phrase gesture when it ends, so a new one (even at the same address) fires.
    void notify_gesture_deactivated(const GesturePtr& gesture) override;
    const std::string& phrase() const { return _phrase; }

protected:
    SpokenNoseBoxEvent(std::string phrase, const char* event_class);
    // The phrase's speech gesture when it is present and has not fired yet; else null.
    const Gesture* _fresh_phrase() const;
    bool _face_tracked() const;
    // Marks the present phrase gesture as used.
    void _consume_phrase();

    std::string _phrase;
    const char* _event_class;
    const Gesture* _fired_for = nullptr;
};

class MoveNoseBoxEvent : public SpokenNoseBoxEvent {
public:
    explicit MoveNoseBoxEvent(EventArgs& args);
    void update() override;
    bool setup_nose_box_at_startup = true;

protected:
    void _check_state() override;
};

class BoundariesNoseBoxEvent : public SpokenNoseBoxEvent {
public:
    explicit BoundariesNoseBoxEvent(EventArgs& args);
    void update() override;
    const std::string& direction() const { return _direction; }
    double sensitivity() const { return _sensitivity; }

protected:
    void _check_state() override;

private:
    std::string _direction;
    double _sensitivity;
};

}  // namespace gestrel
