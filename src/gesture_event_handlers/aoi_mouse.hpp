#pragma once
// The mouse handler "AOIMouse": camera points mapped through the area of interest. In modes whose
// name contains "fps" or "pseudovr" it sends relative motion through the game-mode window instead
// of placing the pointer. The mode is asked at every move, so a mode switch takes effect at once.
// A held button pins the pointer: from the first move after the press it stays where it is until the
// hand has moved kPinRadius from where it was then, and from there it follows the hand's own movement
// since the press (through the area as it is now). A pointer still catching up with the hand, or an
// area that changes its level, so never drags with a still hand.
#include <functional>
#include <optional>
#include <string>

#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/base_mouse.hpp"

namespace gestrel {

class AOIMouse : public BaseMouse {
public:
    // `current_mode` answers the name of the mode in force (the mode controller's).
    AOIMouse(AreaOfInterest& aoi, std::function<std::string()> current_mode,
             platform::Desktop& desktop = platform::desktop());

    void move_cursor(double cam_x, double cam_y);

    // Whether a mode name selects relative motion (case-sensitive "fps" or "pseudovr" anywhere).
    static bool is_relative_mode(const std::string& mode);

    // Camera fractions the hand must move from its place at a press before a held button drags: more
    // than a still hand's landmarks wander (under 0.006 on the fixtures' pinch stills).
    static constexpr double kPinRadius = 0.015;

private:
    AreaOfInterest& _aoi;
    std::function<std::string()> _current_mode;
    // The mode of the last relative move; none after an absolute move and at construction, so the
    // first relative move of a run only sets the reference point.
    std::optional<std::string> _relative_mode;
    struct Pin {
        double cam_x, cam_y;      // the hand at the first move of the press
        double pixel_x, pixel_y;  // the pointer then
        bool dragging = false;    // the hand has left kPinRadius
    };
    std::optional<Pin> _pin;  // while a button is held
};

}  // namespace gestrel
