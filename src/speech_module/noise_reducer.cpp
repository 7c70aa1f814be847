/*
 * Takes a stream sample by sample, turns each full hop into a windowed spectrum, scales its bins
 * and adds the result back into a delayed output queue. process fills the input buffer and calls
 * frame; frame calls follow_noise before it works out a gain, because the gains read the noise and
 * the floor set there. Buffers, minima and the last cleaned power carry over between calls, so one
 * object serves one stream, fed in order.
 */
#include "speech_module/noise_reducer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gestrel::speech {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The weight of the power before in the smoothed power of a bin (hops of 16 ms: about 0.1 s).
constexpr double kPowerSmoothing = 0.85;
// A frame quieter than one level per sample is digital silence.
constexpr double kSilentEnergy = NoiseReducer::kFrame * 1.0;

// In-place radix-2 transform of kFrame points; inverse without the 1/N.
void transform(std::array<std::complex<double>, NoiseReducer::kFrame>& x,
               const std::array<std::complex<double>, NoiseReducer::kFrame>& twiddle,
               const std::array<std::size_t, NoiseReducer::kFrame>& reversed, bool inverse) {
    constexpr std::size_t n = NoiseReducer::kFrame;
    for (std::size_t i = 0; i < n; ++i)
        if (i < reversed[i]) std::swap(x[i], x[reversed[i]]);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        // The table holds the angles of the full length, so shorter stages stride through it: at
        // len 8 the step is 64, and j = 1 takes twiddle[64], an eighth of a turn.
        const std::size_t step = n / len;
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t j = 0; j < len / 2; ++j) {
                const std::complex<double> w = inverse ? std::conj(twiddle[j * step]) : twiddle[j * step];
                const std::complex<double> u = x[i + j], v = x[i + j + len / 2] * w;
                x[i + j] = u + v;
                x[i + j + len / 2] = u - v;
            }
        }
    }
}

}  // namespace

NoiseReducer::NoiseReducer(const Settings& settings) : _s(settings) {
    for (std::size_t i = 0; i < kFrame; ++i) {
        const double a = 2.0 * M_PI * static_cast<double>(i) / kFrame;
        _window[i] = std::sqrt(0.5 * (1.0 - std::cos(a)));  // periodic Hann, square root
        _twiddle[i] = std::polar(1.0, -a);
        std::size_t r = 0;
        for (std::size_t b = 1, k = i; b < kFrame; b <<= 1, k >>= 1) r = (r << 1) | (k & 1);
        _reversed[i] = r;
    }
    _sub_min.fill(kInf);
    for (auto& m : _window_mins) m.fill(kInf);
    // Until the first frame's samples are final, zeros (the reducer's delay).
    _pending.assign(kDelay - kHop, 0);
}

void NoiseReducer::process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
    for (const std::int16_t v : in) {
        _input[kFrame - kHop + _filled] = v;
        if (++_filled == kHop) {
            // The finished hop goes behind the 384 zeros queued at the start. The first frame's
            // hop is still the empty stretch before the stream, so input sample 0 comes out at 384
            // + 256 = 640.
            frame();
            std::copy(_input.begin() + kHop, _input.end(), _input.begin());
            _filled = 0;
        }
        out.push_back(_pending[_next]);
        if (++_next == _pending.size()) {
            _pending.clear();
            _next = 0;
        }
    }
}

void NoiseReducer::follow_noise(const std::array<double, kBins>& power, bool silent) {
    if (silent) {
        // The next sound starts its smoothing from its own power, not from the power before the
        // gap.
        _have_power = false;
        if (++_silent_hops == kForgetHops) {
            _sub_min.fill(kInf);
            for (auto& m : _window_mins) m.fill(kInf);
            _window_maxs.fill(0.0);
            _sub_max = 0;
        }
    } else {
        _silent_hops = 0;
        for (std::size_t k = 0; k < kBins; ++k) {
            _smoothed[k] = _have_power ? kPowerSmoothing * _smoothed[k] + (1.0 - kPowerSmoothing) * power[k] : power[k];
            _sub_min[k] = std::min(_sub_min[k], _smoothed[k]);
        }
        _have_power = true;
    }
    double floor_total = 0, loud = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
        double least = _sub_min[k];
        for (const auto& m : _window_mins) least = std::min(least, m[k]);
        _noise[k] = least == kInf ? 0.0 : _s.noise_scale * least;
        floor_total += least == kInf ? 0.0 : least;
        if (!silent) loud += _smoothed[k];
    }
    _sub_max = std::max(_sub_max, loud);
    for (const double m : _window_maxs) loud = std::max(loud, m);
    loud = std::max(loud, _sub_max);
    const double over = floor_total > 0 ? 10.0 * std::log10(std::max(loud, floor_total) / floor_total) : 0.0;
    // The floor's mean power per sample (a bin of the windowed frame holds kFrame^2 / 4 of it).
    const double level =
        floor_total > 0 ? 10.0 * std::log10(4.0 * floor_total / (kFrame * kFrame) / (32768.0 * 32768.0)) : -200.0;
    // The weaker of the two cases counts. With the default settings a peak 25 dB over the floor
    // gives (30 - 25) / 10 = 0.5 and a level of -52 dB gives 1, so strength is 0.5 and the floor 1
    // - 0.5 * 0.6 = 0.7.
    const double strength = std::min(std::clamp((_s.none - over) / (_s.none - _s.full), 0.0, 1.0),
                                     std::clamp((level - _s.quiet) / (_s.noisy - _s.quiet), 0.0, 1.0));
    _floor = 1.0 - strength * (1.0 - _s.floor);
    // Silent hops count here too. The minimum was read above, before the oldest sub-window is
    // overwritten, so a full history reaches back 97 to 108 hops.
    if (++_sub_count == kSubFrames) {
        _window_maxs[static_cast<std::size_t>(_sub_index)] = _sub_max;
        _sub_max = 0;
        _window_mins[static_cast<std::size_t>(_sub_index)] = _sub_min;
        _sub_index = (_sub_index + 1) % kSubWindows;
        _sub_min.fill(kInf);
        _sub_count = 0;
    }
}

void NoiseReducer::frame() {
    double energy = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
        energy += _input[i] * _input[i];
        _spectrum[i] = _input[i] * _window[i];
    }
    transform(_spectrum, _twiddle, _reversed, false);
    std::array<double, kBins> power{};
    for (std::size_t k = 0; k < kBins; ++k) power[k] = std::norm(_spectrum[k]);
    follow_noise(power, energy < kSilentEnergy);
    for (std::size_t k = 0; k < kBins; ++k) {
        double gain = 1.0;
        if (_noise[k] > 0) {
            const double posterior = power[k] / _noise[k];
            // With noise 100, power 400, a clean power before of 200 and smoothing 0.98, prior is
            // 0.98 * 2 + 0.02 * 3 = 2.02 and the gain 2.02 / 3.02, about 0.67.
            const double prior =
                _s.smoothing * _prev_clean[k] / _noise[k] + (1.0 - _s.smoothing) * std::max(posterior - 1.0, 0.0);
            gain = std::clamp(prior / (1.0 + prior), _floor, 1.0);
        }
        _prev_clean[k] = gain * gain * power[k];
        _spectrum[k] *= gain;
        // The upper half must mirror the scaled lower half, or the inverse would not be real and
        // .real() below would lose signal. Bins 0 and 256 have no partner.
        if (k > 0 && k < kFrame / 2) _spectrum[kFrame - k] = std::conj(_spectrum[k]);
    }
    transform(_spectrum, _twiddle, _reversed, true);
    for (std::size_t i = 0; i < kFrame; ++i) _overlap[i] += _spectrum[i].real() / kFrame * _window[i];
    for (std::size_t i = 0; i < kHop; ++i)
        _pending.push_back(static_cast<std::int16_t>(std::clamp(std::lround(_overlap[i]), -32768L, 32767L)));
    // The next frame overlaps only the second half, so that half moves to the front and the space
    // behind it starts from zero.
    std::copy(_overlap.begin() + kHop, _overlap.end(), _overlap.begin());
    std::fill(_overlap.begin() + kHop, _overlap.end(), 0.0);
}

}  // namespace gestrel::speech
