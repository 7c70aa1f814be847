#pragma once
// The nose steers the pointer.
// - NoseTrackingEvent: absolute; every frame with a face, "move"(x, y) with the nose point (camera
//   fractions) smoothed by a NosePointFilter and shifted so that where the nose was in the event's first
//   frame with a face is the image centre (the middle of the mapped area, from where every edge is
//   reached); "level_change"() when removed.
// - NoseDirectionTrackingEventNoseBox: relative; every frame with a face, "move"(dx, dy) with a step that
//   grows with the distance of the nose beyond the nose box edge ((0, 0) inside it), then "nose_box"([x, y])
//   to draw the box; "remove_nose_box"() when removed.
// - NoseDirectionTrackingEvent: the same relative move, only while the nose is outside the box, no drawing.
// The relative events measure from the configured box centre (read every update) and take the speed
// factor "events/nose_tracking/scaling_factor" and half-size at construction; a step never points
// against the held direction.
#include <array>
#include <optional>
#include <utility>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/nose_point_filter.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class NoseTrackingEvent : public SimpleGestureEvent {
public:
    explicit NoseTrackingEvent(EventArgs& args);
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;
    void force_deactivate() override;

protected:
    void _check_state() override;

private:
    NosePointFilter _filter;
    std::optional<std::pair<double, double>> _centre;
};

// Shared by the two relative events.
class NoseDirectionEventBase : public SimpleGestureEvent {
public:
    double scaling_factor() const { return _scaling_factor; }
    double nose_box_percentage_size() const { return _nose_box_percentage_size; }

protected:
    NoseDirectionEventBase(NameSet gesture_types, NameSet trigger_types);
    // (dx, dy) for the held direction gestures, measured from (cx, cy).
    std::array<double, 2> _displacement(double cx, double cy) const;

    double _scaling_factor;
    double _nose_box_percentage_size;
};

class NoseDirectionTrackingEventNoseBox : public NoseDirectionEventBase {
public:
    explicit NoseDirectionTrackingEventNoseBox(EventArgs& args);
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;
    void force_deactivate() override;

protected:
    void _check_state() override;
};

class NoseDirectionTrackingEvent : public NoseDirectionEventBase {
public:
    explicit NoseDirectionTrackingEvent(EventArgs& args);
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

protected:
    void _check_state() override;
};

}  // namespace gestrel
