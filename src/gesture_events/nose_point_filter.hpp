#pragma once
// A One Euro filter of the nose point (camera fractions) with the frames' own times: a still nose is
// smoothed hard, and the smoothing falls away as the nose speeds up, so a deliberate move reaches its
// target without a lag one would notice. The output then moves only when the smoothed point leaves a
// dead band around it on an axis, so the landmark fit's wobble on a still face does not reach the
// pointer: kDeadband, or, given the face's size, kDeadbandShare of it (the fit wobbles more on a
// larger face, and a head turn moves its nose further alike). A gap of more than kGapSeconds between
// two points (the face was lost) starts afresh at the new point.
//
//   NosePointFilter filter;
//   auto [x, y] = filter(nose.x(), nose.y(), clock_seconds());
//   auto [x, y] = filter(nose.x(), nose.y(), clock_seconds(), {eye_distance_x, eye_distance_y});
#include <optional>
#include <utility>

namespace gestrel {

class NosePointFilter {
public:
    static constexpr double kMinCutoff = 1.0;  // hertz, at rest
    static constexpr double kBeta = 10.0;      // hertz per (camera fraction per second)
    static constexpr double kSpeedCutoff = 1.0;
    static constexpr double kDeadband = 0.0012;      // camera fractions
    static constexpr double kDeadbandShare = 0.015;  // of the face size
    static constexpr double kGapSeconds = 0.5;

    // face_size: the distance of the outer eye corners as fractions of the frame's width and of its
    // height (none: the fixed dead band).
    std::pair<double, double> operator()(double x, double y, double now,
                                         std::optional<std::pair<double, double>> face_size = std::nullopt);
    void reset() { _last.reset(); }

private:
    struct Axis {
        double raw = 0, value = 0, speed = 0, out = 0;
    };
    std::optional<double> _last;  // time of the previous point
    Axis _x, _y;
};

}  // namespace gestrel
