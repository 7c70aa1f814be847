#pragma once
// The nose box of the head modes: the neutral zone of the nose, drawn on the preview window with the
// current nose point, re-centred and calibrated by voice. Settings under "events/nose_tracking" are
// changed in memory only (the settings file gets them at its next save). Main thread only.
#include <optional>
#include <vector>

#include "tools/display.hpp"

namespace gestrel {

class NoseBox {
public:
    // Reads the half-size and the centre, then draws the box without a nose point.
    explicit NoseBox(Display& view);

    // "show_nose_box": draws the box at the cached centre and size; a nose point (x, y fractions)
    // moves the marker, none leaves it where it was.
    void update_nose_box(const std::optional<std::vector<double>>& nose_point = std::nullopt);
    // "remove_nose_box": hides box, line and marker.
    void remove_nose_box();
    // "update_nose_box_centre": writes the centre keys (nothing is redrawn until the next drawing).
    void update_nose_box_centre(const std::vector<double>& nose_box_centre);
    // "bound_nose_box": one calibration step. With change, moves the centre and sets the half-size and
    // the speed factor to the values the calibration began with times the adjustment (0 < adjustment
    // <= 1; anything else is refused with a message and changes nothing). Then shows which bounds are
    // set and redraws.
    void update_nose_box_boundaries(bool change, const std::vector<double>& nose_box_centre,
                                    double nose_box_adjustment);

    double size() const { return _nose_box_size; }
    double centre_x() const { return nose_box_centre_X; }
    double centre_y() const { return nose_box_centre_Y; }

private:
    void update_boundaries_text(const char* direction);
    void _read_centre();

    Display& _view;
    double _nose_box_size = 0;
    double nose_box_centre_X = 0;
    double nose_box_centre_Y = 0;
    // Half-size and speed factor when the current calibration began (both bounds unset before it).
    struct Base {
        double size;
        double factor;
    };
    std::optional<Base> _calibration_base;
};

// Enters "NoseBox" ("show_nose_box", "remove_nose_box", "update_nose_box_centre", "bound_nose_box")
// in the handler registry.
void register_nose_box_handler();

}  // namespace gestrel
