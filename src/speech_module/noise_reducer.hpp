#pragma once
// The command recogniser's noise front end: steady background noise taken out of the 16 kHz audio
// before any decoder hears it. The audio is cut into 32 ms frames every 16 ms (square-root Hann windows
// on both sides, so that a gain of 1 gives the audio back exactly), the noise power of each frequency
// bin is followed as the least smoothed power of the last 1.5 s (minimum statistics: speech comes and
// goes, the noise floor stays), and each bin is scaled by a Wiener gain from a decision-directed
// estimate of its speech-to-noise ratio, never below a floor (a floor keeps the leftover noise
// shaped as the noise was, instead of isolated tones). The gain is at most 1: nothing gets louder.
// Only where there is noise to take out: the floor rises to 1 (the audio passes unchanged) where the
// noise floor is quiet or the loudest frame of the last 1.5 s stands far above it, so the words of a
// quiet room are heard as they were said. Noise that is not steady (a clatter of dishes) is left.
// Digital silence (a stream that starts, a gap) carries no information about the noise and is not
// counted: after 0.5 s of it the estimate starts afresh from the next sound.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gestrel::speech {

class NoiseReducer {
public:
    static constexpr std::size_t kFrame = 512, kHop = 256, kBins = kFrame / 2 + 1;
    // Output sample i is input sample i - kDelay (zeros before the first): a frame's first hop is final
    // once the next frame is in (kFrame - 1), rounded up to whole 10 ms decoder frames, so that the
    // decoders' frames fall on the audio where they would without the reducer.
    static constexpr std::size_t kDelay = 640;
    static_assert(kDelay >= kFrame - 1 && kDelay % 160 == 0);

    struct Settings {
        double floor = 0.4;        // the least gain of a bin
        double noise_scale = 1.5;  // the noise power over the minimum it is followed by
        double smoothing = 0.98;   // the decision-directed estimate's weight of the frame before
        // The loudest frame of the last 1.5 s over the noise (dB): at most `full` the floor holds, from
        // `none` on the audio passes unchanged (a quiet room's words are heard as they were), in between
        // the floor rises in steps of dB.
        double full = 20.0, none = 30.0;
        // And the noise floor's level (dB below full scale): at most `quiet` the audio passes unchanged,
        // from `noisy` on the floor holds.
        double quiet = -62.0, noisy = -52.0;
    };

    NoiseReducer() : NoiseReducer(Settings{}) {}
    explicit NoiseReducer(const Settings& settings);

    // Appends as many samples to `out` as were given.
    void process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);

    // The noise power followed in each bin (for the tests).
    const std::array<double, kBins>& noise() const { return _noise; }

private:
    static constexpr int kSubFrames = 12, kSubWindows = 8;  // 12 hops a sub-window, 8 of them: 1.5 s
    static constexpr int kForgetHops = 31;                  // 0.5 s of digital silence

    void frame();
    void follow_noise(const std::array<double, kBins>& power, bool silent);

    Settings _s;
    std::array<double, kFrame> _window{};
    std::array<std::complex<double>, kFrame> _twiddle{};
    std::array<std::size_t, kFrame> _reversed{};
    std::array<double, kFrame> _input{};    // the last kFrame input samples
    std::array<double, kFrame> _overlap{};  // the output being added up
    std::size_t _filled = 0;                // new input samples since the last frame
    std::array<std::complex<double>, kFrame> _spectrum{};
    std::vector<std::int16_t> _pending;  // final output samples not given out yet
    std::size_t _next = 0;               // the next of them to give out

    std::array<double, kBins> _smoothed{}, _noise{}, _sub_min{}, _prev_clean{};
    std::array<std::array<double, kBins>, kSubWindows> _window_mins{};
    double _sub_max = 0;                             // the loudest smoothed frame of the sub-window
    std::array<double, kSubWindows> _window_maxs{};  // and of the sub-windows before
    double _floor = 1.0;                             // the floor of this frame
    int _sub_count = 0, _sub_index = 0, _silent_hops = 0;
    bool _have_power = false;  // _smoothed holds a frame of sound
};

}  // namespace gestrel::speech
