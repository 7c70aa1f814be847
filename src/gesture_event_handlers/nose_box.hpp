#pragma once
// The nose box of the head modes: the neutral zone of the nose, drawn on the preview window with the
// current nose point, re-centred and calibrated by voice. Settings under "events/nose_tracking" are
// changed in memory only (the settings file gets them at its next save). Main thread only.
#include <algorithm>
#include <optional>
#include <vector>

#include "view/display.hpp"

namespace gestrel {

class NoseBox {
public:
    // The half-size and speed factor the spoken "reset" restores; every calibration scales these, so
    // calibrations never compound (within a run or across runs).
    static constexpr double kResetSize = 0.04;
    static constexpr double kResetFactor = 400;
    // The smallest adjustment a calibration takes: below it the box and the pointer speed shrink so
    // far that the pointer barely moves.
    static constexpr double kMinAdjustment = 0.05;
    // A centre coordinate as stored: the nose point may lie outside the image, the box centre may not.
    static double clamp_to_image(double v) { return std::clamp(v, 0.0, 1.0); }

    // Reads the half-size and the centre, then draws the box without a nose point.
    explicit NoseBox(Display& view);

    // "show_nose_box": draws the box at the cached centre and size; a nose point (x, y fractions)
    // moves the marker, none leaves it where it was.
    void update_nose_box(const std::optional<std::vector<double>>& nose_point = std::nullopt);
    // "remove_nose_box": hides box, line and marker.
    void remove_nose_box();
    // "update_nose_box_centre": writes the centre keys, each clamped into the image (nothing is redrawn
    // until the next drawing).
    void update_nose_box_centre(const std::vector<double>& nose_box_centre);
    // "bound_nose_box": one calibration step. With change, moves the centre (clamped into the image) and
    // sets the half-size and the speed factor to kResetSize and kResetFactor times the adjustment
    // (kMinAdjustment <= adjustment <= 1; anything else is refused with a message and changes nothing).
    // Then shows which bounds are set and redraws.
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
};

// Enters "NoseBox" ("show_nose_box", "remove_nose_box", "update_nose_box_centre", "bound_nose_box")
// in the handler registry.
void register_nose_box_handler();

}  // namespace gestrel
