/*
 * Tells whether somebody crosses the view: the hip's net sideways travel over a sliding window,
 * per second and per torso length, is compared with a speed limit.
 */
#include "body_module/sideways_motion.hpp"

#include <algorithm>
#include <cmath>

namespace gestrel {

bool SidewaysMotion::crossing(double t, double hip_x, double torso_length) {
    if (!_history.empty() && t < _history.back().t) _history.clear();  // the clock went back: start again
    _history.push_back({t, hip_x, torso_length});
    while (_history.size() > 1 && t - _history[1].t >= kWindowSeconds) _history.pop_front();
    if (_passing_speed <= 0.0) return false;
    const Sample& first = _history.front();
    const double span = t - first.t;
    if (span < kShortestSeconds) return false;
    // The longest torso in the window counts, so one short measurement does not inflate the speed.
    double torso = 0.0;
    for (const auto& s : _history) torso = std::max(torso, s.torso);
    if (torso <= 0.0) return false;
    return std::abs(hip_x - first.hip_x) / span / torso > _passing_speed;
}

}  // namespace gestrel
