#pragma once
// One-euro smoothing of a scalar signal sampled at a fixed rate (no timestamps).
#include <optional>

namespace gestrel::pose3d {

// Smoothing factor of a first-order low-pass filter at `rate` samples per second and `cutoff` hertz.
double get_alpha(double rate = 30.0, double cutoff = 1.0);

class LowPassFilter {
public:
    // The first value passes through; later ones are blended with the previous output.
    double operator()(double x, double alpha = 0.5);

private:
    std::optional<double> _x_previous;  // previous output
};

class OneEuroFilter {
public:
    explicit OneEuroFilter(double freq = 15.0, double mincutoff = 1.0, double beta = 1.0, double dcutoff = 1.0);
    double operator()(double x);

private:
    double _freq;
    double _mincutoff;
    double _beta;
    double _dcutoff;
    LowPassFilter _filter_x;
    LowPassFilter _filter_dx;
    std::optional<double> _x_previous;  // previous raw input
    std::optional<double> _dx;
};

}  // namespace gestrel::pose3d
