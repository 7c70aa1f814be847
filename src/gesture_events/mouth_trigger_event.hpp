#pragma once
// Facial expression buttons: each event follows one head gesture; once it has been seen for
// "events/mouth_events/trigger_count" frames (counted across interruptions until a release) it calls
// "click" when bound, else "press", and calls "release" when the expression ends or the event is removed
// while the button is held.
#include <string>

#include "config/json.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class MouthTriggerEvent : public SimpleGestureEvent {
public:
    // Reads "events/mouth_events/frames_for_press" and "events/mouth_events/trigger_count" (a whole
    // number of at least 1, else ValueError). args may hold "key" (kept, unused).
    MouthTriggerEvent(const std::string& gesture_type, EventArgs& args);

    void update() override;
    void force_deactivate() override;

    int trigger_count() const { return _trigger_count; }
    int current_count() const { return _current_count; }
    bool click_held() const { return _click_held; }

protected:
    void _check_state() override;

private:
    bool _gesture_holds() const;

    bool _click_held = false;
    double _frames_for_press;
    int _trigger_count;
    int _current_count = 0;
    std::string _gesture_type;
    Json _key;
};

#define GESTREL_MOUTH_TRIGGER_EVENT(Class, gesture)                           \
    class Class : public MouthTriggerEvent {                                  \
    public:                                                                   \
        explicit Class(EventArgs& args) : MouthTriggerEvent(gesture, args) {} \
    };

GESTREL_MOUTH_TRIGGER_EVENT(SmilingEvent, "smiling_gesture")
GESTREL_MOUTH_TRIGGER_EVENT(FishFaceEvent, "fish_face_gesture")
GESTREL_MOUTH_TRIGGER_EVENT(OpenMouthEvent, "open_mouth_gesture")
GESTREL_MOUTH_TRIGGER_EVENT(RaiseEyeBrowEvent, "raise_eye_brow_gesture")
GESTREL_MOUTH_TRIGGER_EVENT(RotationLeftEvent, "left_rotation_gesture")
GESTREL_MOUTH_TRIGGER_EVENT(RotationRightEvent, "right_rotation_gesture")

#undef GESTREL_MOUTH_TRIGGER_EVENT

}  // namespace gestrel
