/*
 * Smooths a sampled signal with a cutoff that rises with the smoothed speed, so slow motion is
 * steadied and fast motion lags less. Samples must arrive in order, one call each, because the
 * filters keep their last outputs.
 */
#include "pose3d/one_euro_filter.hpp"

#include <cmath>
#include <numbers>

namespace gestrel::pose3d {

double get_alpha(double rate, double cutoff) {
    const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff);
    const double te = 1.0 / rate;
    return 1.0 / (1.0 + tau / te);
}

double LowPassFilter::operator()(double x, double alpha) {
    if (!_x_previous) {
        _x_previous = x;
        return x;
    }
    const double x_filtered = alpha * x + (1.0 - alpha) * *_x_previous;
    _x_previous = x_filtered;
    return x_filtered;
}

OneEuroFilter::OneEuroFilter(double freq, double mincutoff, double beta, double dcutoff)
    : _freq(freq), _mincutoff(mincutoff), _beta(beta), _dcutoff(dcutoff) {}

double OneEuroFilter::operator()(double x) {
    // The first call has no earlier sample to subtract, so it takes a speed of 0.
    _dx = _dx ? (x - *_x_previous) * _freq : 0.0;
    const double dx_smoothed = _filter_dx(*_dx, get_alpha(_freq, _dcutoff));
    const double cutoff = _mincutoff + _beta * std::abs(dx_smoothed);
    const double x_filtered = _filter_x(x, get_alpha(_freq, cutoff));
    _x_previous = x;
    return x_filtered;
}

}  // namespace gestrel::pose3d
