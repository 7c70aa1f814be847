#pragma once
// The pen handler "DesktopPenInput": the hand moves the cursor through the area of interest, and
// the pen taps, goes down, draws and lifts at the cursor with the handler's pressure and eraser
// state. Frame thread only; no lock.
#include <cstdint>

#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/pen.hpp"
#include "gesture_event_handlers/smoother.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

class DesktopPenInput {
public:
    // Creates the pen, reads "handlers/mouse/smoothing" and disarms the virtual-key sender's corner
    // fail-safe.
    explicit DesktopPenInput(AreaOfInterest& aoi, std::int64_t pressure = 500, bool erase = false,
                             platform::Desktop& desktop = platform::desktop());

    // The cursor to the mapped, smoothed point.
    void move_cursor(double cam_x, double cam_y);
    void tap();
    void press();
    void update_pen();
    void release();
    // Stores the pressure for the following tap, press and update; nothing is sent.
    void update_pressure(std::int64_t pressure) { _pressure = pressure; }
    void eraser_activate() { _erase = true; }
    void eraser_deactivate() { _erase = false; }

    std::int64_t pressure() const { return _pressure; }
    bool erase() const { return _erase; }
    const Pen& pen() const { return _pen; }

private:
    platform::Desktop& _cursor;
    Pen _pen;
    std::int64_t _pressure;
    bool _erase;
    Smoother _x_smoother;
    Smoother _y_smoother;
    AreaOfInterest& _aoi;
};

}  // namespace gestrel
