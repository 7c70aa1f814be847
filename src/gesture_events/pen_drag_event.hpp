#pragma once
// Drags the synthetic pen while one hand holds a gesture: "press" on the first frame of a holding,
// "update" on every held frame, "release" on the frame it ends (and when the event is removed while
// pressed). With "handlers/pen/pressure_enabled" it also calls "update_pressure"(0..1024) on every held
// frame, from the palm height between "handlers/pen/min_depth" (0) and "handlers/pen/max_depth" (1024).
// A held pen outlives a short tracking gap of the hand (no update or pressure while it lasts: the pen
// stays where it was). The four pen settings are read at construction; a "handlers/pen/depth_range" of
// 0 or less is refused. A holding already there when the event is switched in draws nothing until made
// again (FreshHoldings).
#include <string>

#include "gesture_events/fresh_holdings.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"
#include "gesture_events/tracking_gap_bridge.hpp"

namespace gestrel {

class PenDragEvent : public SimpleGestureEvent {
public:
    static constexpr int kMaxPressure = 1024;

    explicit PenDragEvent(EventArgs& args);
    explicit PenDragEvent(std::string gesture_type);

    void update() override;
    void force_deactivate() override;
    void set_up() override { _fresh.switched_in(); }
    bool get_state() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;

    int _calculate_pressure(double palm_height) const;
    bool pen_held() const { return _click_held; }

protected:
    void _check_state() override;

private:
    const GesturePtr& _held() const { return _gestures.at("hand").at(_gesture_type); }

    bool _click_held = false;
    std::string _gesture_type;
    double _max_pressure;
    double _min_pressure;
    double _depth_range;
    bool _pressure_enabled;
    TrackingGapBridge _gap;
    FreshHoldings _fresh;
};

}  // namespace gestrel
