#pragma once
// A held expression with the nose off the box centre scrolls or zooms, after a wait, in every frame whose
// speed lies outside the dead zone (|speed| < 0.05 makes no call).
// - NoseScrollEvent ("nose_scroll_up_gesture", "nose_scroll_down_gesture"): after
//   "events/nose_scroll/frames_for_switch" frames of the gesture, "scroll"((nose y - reference y) *
//   "events/nose_scroll/change_direction"). The reference is the head's rest where the detector gave it
//   (landmark "rest_height"; no scroll before a rest is known), else the box centre.
// - NoseZoomEvent ("nose_zoom_in_gesture", "nose_zoom_out_gesture"): after the larger of 2 and
//   "events/zoom/frames_for_switch" frames, "zoom"(nose x - box centre x).
// The box centre is read in every update, so a re-centred box moves the reference line.
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class NoseAxisEvent : public SimpleGestureEvent {
public:
    static constexpr double kDeadZone = 0.05;
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;
    int frames_for_switch() const { return _n_frames_for_switch; }

protected:
    NoseAxisEvent(const char* preferred, const char* other, const char* trigger, int frames_for_switch);
    void _check_state() override;
    // The name of the preferred gesture while it is held, else the other one.
    const char* _get_active_gesture() const;
    // The signed speed for the nose point of the active gesture.
    virtual double _speed(double nose_x, double nose_y) const = 0;
    // The signed speed for the active gesture's newest position: _speed of its nose point.
    virtual double _speed_of(const GesturePtr& gesture) const;

private:
    const char* _preferred;
    const char* _other;
    const char* _trigger;
    int _n_frames_for_switch;
};

class NoseScrollEvent : public NoseAxisEvent {
public:
    explicit NoseScrollEvent(EventArgs& args);

protected:
    double _speed(double nose_x, double nose_y) const override;
    double _speed_of(const GesturePtr& gesture) const override;

private:
    double _change_direction;
};

class NoseZoomEvent : public NoseAxisEvent {
public:
    explicit NoseZoomEvent(EventArgs& args);

protected:
    double _speed(double nose_x, double nose_y) const override;
};

}  // namespace gestrel
