#include "gesture_events/nose_point_filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace gestrel {

namespace {

double alpha(double cutoff, double dt) {
    const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff);
    return 1.0 / (1.0 + tau / dt);
}

}  // namespace

std::pair<double, double> NosePointFilter::operator()(double x, double y, double now,
                                                      std::optional<std::pair<double, double>> face_size) {
    const double dt = _last ? now - *_last : 0.0;
    if (!_last || dt > kGapSeconds || !(dt > 0)) {
        // First point, a point after a gap, or one of the same time (nothing to blend with).
        if (!_last || dt > kGapSeconds) {
            _x = {x, x, 0.0, x};
            _y = {y, y, 0.0, y};
        }
        _last = now;
        return {_x.out, _y.out};
    }
    _last = now;
    const double a_speed = alpha(kSpeedCutoff, dt);
    const double vx = (x - _x.raw) / dt, vy = (y - _y.raw) / dt;
    _x.raw = x;
    _y.raw = y;
    _x.speed += a_speed * (vx - _x.speed);
    _y.speed += a_speed * (vy - _y.speed);
    // One cutoff for both axes, from the speed of the point, so a diagonal move is not bent.
    const double cutoff = kMinCutoff + kBeta * std::hypot(_x.speed, _y.speed);
    const double a = alpha(cutoff, dt);
    _x.value += a * (x - _x.value);
    _y.value += a * (y - _y.value);
    const double band_x = face_size ? kDeadbandShare * face_size->first : kDeadband;
    const double band_y = face_size ? kDeadbandShare * face_size->second : kDeadband;
    _x.out = std::clamp(_x.out, _x.value - band_x, _x.value + band_x);
    _y.out = std::clamp(_y.out, _y.value - band_y, _y.value + band_y);
    return {_x.out, _y.out};
}

}  // namespace gestrel
