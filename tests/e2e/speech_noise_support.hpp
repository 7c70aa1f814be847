#pragma once
// Speech in noise for the replay tests: a noise bed as long as needed, made the same way every run,
// mixed under speech at a signal-to-noise ratio (the level of the speech over the noise's).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "speech_module/recogniser.hpp"

namespace gestrel::test {

// The level of speech: the RMS (dB of full scale) over its 10 ms hops within 30 dB of its loudest, so
// that the pauses around a word do not lower it.
inline double speech_level_db(std::span<const std::int16_t> s) {
    std::vector<double> hops;
    for (std::size_t at = 0; at + 160 <= s.size(); at += 160) {
        double e = 0;
        for (std::size_t i = at; i < at + 160; ++i) e += static_cast<double>(s[i]) * s[i];
        hops.push_back(e / 160.0);
    }
    if (hops.empty()) return -120.0;
    const double floor = *std::max_element(hops.begin(), hops.end()) / 1000.0;
    double sum = 0;
    int n = 0;
    for (const double e : hops) {
        if (e < floor || e <= 0) continue;
        sum += e;
        ++n;
    }
    return n ? 10.0 * std::log10(sum / n / (32768.0 * 32768.0)) : -120.0;
}

inline double rms_db(std::span<const std::int16_t> s) {
    double e = 0;
    for (const auto v : s) e += static_cast<double>(v) * v;
    return s.empty() || e <= 0 ? -120.0 : 10.0 * std::log10(e / static_cast<double>(s.size()) / (32768.0 * 32768.0));
}

// `n` samples of a recording looped, from `offset` on.
inline std::vector<std::int16_t> looped(const std::vector<std::int16_t>& noise, std::size_t n, std::size_t offset) {
    if (noise.empty()) throw std::runtime_error("empty noise");
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = noise[(offset + i) % noise.size()];
    return out;
}

// White noise, the same every time: `n` samples of a fixed sequence.
inline std::vector<std::int16_t> white_noise(std::size_t n) {
    std::vector<std::int16_t> out(n);
    std::uint32_t x = 12345;
    for (auto& v : out) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<int>(x >> 20) - 2048);
    }
    return out;
}

// Several talkers at once, each at the same level: the sum of the clips, each looped to `n` samples
// from its own offset.
inline std::vector<std::int16_t> babble(const std::vector<std::vector<std::int16_t>>& talkers, std::size_t n,
                                        std::size_t offset) {
    std::vector<double> sum(n, 0.0);
    for (std::size_t k = 0; k < talkers.size(); ++k) {
        const auto t = looped(talkers[k], n, offset * (k + 1));
        const double gain = std::pow(10.0, (-26.0 - speech_level_db(talkers[k])) / 20.0);
        for (std::size_t i = 0; i < n; ++i) sum[i] += t[i] * gain;
    }
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(sum[i]), -32768l, 32767l));
    return out;
}

// Adds the noise to `mix` from `at` on, scaled so that `speech_db` over the noise's RMS is `snr` dB;
// the sum is clipped to 16 bits.
inline void add_noise(std::vector<std::int16_t>& mix, std::size_t at, const std::vector<std::int16_t>& noise,
                      double speech_db, double snr) {
    const double gain = std::pow(10.0, (speech_db - snr - rms_db(noise)) / 20.0);
    for (std::size_t i = 0; i < noise.size() && at + i < mix.size(); ++i) {
        const long v = std::lround(mix[at + i] + noise[i] * gain);
        mix[at + i] = static_cast<std::int16_t>(std::clamp(v, -32768l, 32767l));
    }
}

}  // namespace gestrel::test
