#pragma once
// A One Euro filter of the nose point (camera fractions) with the frames' own times: a still nose is
// smoothed hard, and the smoothing falls away as the nose speeds up, so a deliberate move reaches its
// target without a lag one would notice. The output then moves only when the smoothed point leaves
// kDeadband of it on an axis (under a pixel of the camera's frame), so the landmark fit's pixel
// wobble on a still face does not reach the pointer. A gap of more than kGapSeconds between two points
// (the face was lost) starts afresh at the new point.
//
//   NosePointFilter filter;
//   auto [x, y] = filter(nose.x(), nose.y(), clock_seconds());
#include <optional>
#include <utility>

namespace gestrel {

class NosePointFilter {
public:
    static constexpr double kMinCutoff = 1.0;  // hertz, at rest
    static constexpr double kBeta = 10.0;      // hertz per (camera fraction per second)
    static constexpr double kSpeedCutoff = 1.0;
    static constexpr double kDeadband = 0.0012;
    static constexpr double kGapSeconds = 0.5;

    std::pair<double, double> operator()(double x, double y, double now);
    void reset() { _last.reset(); }

private:
    struct Axis {
        double raw = 0, value = 0, speed = 0, out = 0;
    };
    std::optional<double> _last;  // time of the previous point
    Axis _x, _y;
};

}  // namespace gestrel
