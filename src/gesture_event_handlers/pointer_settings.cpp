/*
 * Reads each pointer setting through Config with its allowed range, so the key and limits are
 * written in one place for both the handlers and the start-up check. Nothing is cached here: every
 * call asks Config again.
 */
#include "gesture_event_handlers/pointer_settings.hpp"

#include "config/aoi_settings.hpp"
#include "config/config.hpp"
#include "gesture_event_handlers/smoother.hpp"

namespace gestrel {

double zoom_speed_setting() { return Config::number("handlers/zoom/speed", -1000, 1000); }

double scroll_speed_setting() { return Config::number("handlers/scroll/speed", -1000, 1000); }

double aoi_screen_x_bound_setting() { return Config::number("handlers/aoi/screen_x_bound", 0, 1); }

double aoi_screen_y_bound_setting() { return Config::number("handlers/aoi/screen_y_bound", 0, 1); }

int touch_radius_setting() { return Config::integer("handlers/touch/radius", 0, 1000); }

bool touchup_on_fail_setting() { return Config::flag("general/touchup_on_fail"); }

void check_pointer_settings() {
    // The results are dropped, since the readers are called only for the exceptions they throw.
    // The first bad setting ends the check, so later ones are not reported in the same run.
    for (const char* key : {"handlers/mouse/smoothing", "handlers/zoom/smoothing", "handlers/touch/smoothing"})
        Smoother::window_setting(key);
    zoom_speed_setting();
    scroll_speed_setting();
    aoi_screen_x_bound_setting();
    aoi_screen_y_bound_setting();
    aoi_spacing_levels_setting();
    aoi_offset_x_setting();
    aoi_offset_y_setting();
    touch_radius_setting();
    touchup_on_fail_setting();
}

}  // namespace gestrel
