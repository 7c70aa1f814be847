#pragma once
// The pointer handlers' settings: one reader of each, used by the mouse, touch and area-of-interest handlers
// when they are made and by check_pointer_settings at the start, so that a bad value stops the start, not a
// switch. ValueError or TypeError naming the settings file and the key path otherwise.
namespace gestrel {

// "handlers/zoom/speed" and "handlers/scroll/speed": notches per unit of movement, -1000 to 1000.
double zoom_speed_setting();
double scroll_speed_setting();
// "handlers/aoi/screen_x_bound" and "handlers/aoi/screen_y_bound": fractions of the screen, 0 to 1.
double aoi_screen_x_bound_setting();
double aoi_screen_y_bound_setting();
// "handlers/touch/radius": the finger's radius in pixels, a whole number from 0 to 1000.
int touch_radius_setting();
// "general/touchup_on_fail": true or false.
bool touchup_on_fail_setting();

// Reads every setting above, the smoothing windows "handlers/mouse/smoothing", "handlers/zoom/smoothing" and
// "handlers/touch/smoothing", and the area of interest's offsets and spacing levels; makes no handler.
void check_pointer_settings();

}  // namespace gestrel
