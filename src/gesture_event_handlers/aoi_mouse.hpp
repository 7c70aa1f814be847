#pragma once
// The mouse handler "AOIMouse": camera points mapped through the area of interest. In modes whose
// name contains "fps" or "pseudovr" it sends relative motion through the game-mode window instead
// of placing the pointer. The mode is asked at every move, so a mode switch takes effect at once.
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

private:
    AreaOfInterest& _aoi;
    std::function<std::string()> _current_mode;
    // The mode of the last relative move; none after an absolute move and at construction, so the
    // first relative move of a run only sets the reference point.
    std::optional<std::string> _relative_mode;
};

}  // namespace gestrel
