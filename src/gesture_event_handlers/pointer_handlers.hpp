#pragma once
// Registration of the pointer handlers in the handler registry: "MonitorTracker", "AreaOfInterest",
// "DesktopMouse", "AOIMouse", "DesktopTouch" and "DesktopPenInput". One monitor tracker and one area
// of interest per registry are shared by every handler that needs them (slots "monitor_tracker" and
// "aoi").
#include <functional>
#include <memory>
#include <string>

namespace gestrel {

class HandlerContext;
class MonitorTracker;
class AreaOfInterest;

// Enters the six handler names. Called once by the start-up routine.
void register_pointer_handlers();

// Where "AOIMouse" asks the name of the mode in force. The program sets the mode controller's
// get_current_mode; until then "current_mode" is read from the modes file (re-read when it changes).
using CurrentModeSource = std::function<std::string()>;
void set_pointer_mode_source(CurrentModeSource source);
std::string pointer_current_mode();

// The registry's shared objects, created on first use.
std::shared_ptr<MonitorTracker> shared_monitor_tracker(HandlerContext& ctx);
std::shared_ptr<AreaOfInterest> shared_area_of_interest(HandlerContext& ctx);

}  // namespace gestrel
