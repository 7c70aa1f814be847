#pragma once
// The mouse actions shared by the two mouse handlers: smoothed absolute moves, relative moves,
// clicks, presses, releases, wheel scrolling and zoom (the wheel with Ctrl held). Every call runs
// on the frame thread, one at a time; no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "gesture_event_handlers/smoother.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

// One relative mouse motion of (dx, dy) pixels, each truncated toward zero.
void set_pos(platform::Desktop& desktop, double dx, double dy);

class BaseMouse {
public:
    // Reads "handlers/mouse/smoothing", "handlers/zoom/smoothing", "handlers/zoom/speed" and
    // "handlers/scroll/speed".
    explicit BaseMouse(platform::Desktop& desktop = platform::desktop());
    // Lets go of a button still held by left_press or right_press.
    virtual ~BaseMouse();
    BaseMouse(const BaseMouse&) = delete;
    BaseMouse& operator=(const BaseMouse&) = delete;

    // The point through the cursor smoothers, then the pointer placed there.
    void move_cursor_pixel(double pixel_x, double pixel_y);
    // Moves the pointer by (change_x, change_y) from where it is now; no smoothing.
    void move_cursor_relative(double change_x, double change_y);
    // A release lets go only of a button that left_press or right_press holds: a button that is not
    // down gets no event. A click leaves its button up.
    void left_click();
    void left_press();
    void left_release();
    void right_click();
    void right_press();
    void right_release();
    void double_click();
    // Wheel turn of speed x "handlers/scroll/speed" notches.
    void scroll(double speed = 5.0);
    // Ctrl held around a wheel turn of the smoothed speed x "handlers/zoom/speed" notches; Ctrl is
    // released on every path out.
    void zoom(double speed = 5.0);

    std::pair<double, double> _smooth_mouse(double x, double y);

protected:
    void _set_pointer(double x, double y);
    void _button(std::uint32_t flag);
    void _click(std::uint32_t down, std::uint32_t up, int count);
    void _wheel(double amount);
    void _ctrl(bool down);

    platform::Desktop& _mouse;
    Smoother _mouse_x_smoother;
    Smoother _mouse_y_smoother;
    Smoother _zoom_smoother;
    double _zoom_multiplier;
    double _scroll_multiplier;
    std::array<double, 2> _cursor_xy{0.0, 0.0};
    bool _left_held = false;
    bool _right_held = false;
    std::optional<std::vector<platform::Rect>> _monitors;  // the monitors' areas, read at the first move
};

}  // namespace gestrel
