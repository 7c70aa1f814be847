// The noise front end on real words in the fixtures' noises, on silence and on a quiet word.
#include "speech_module/noise_reducer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/speech_noise_support.hpp"
#include "speech_module/recogniser.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::speech {
namespace {

using test::add_noise;
using test::fixtures_dir;
using test::looped;
using test::speech_level_db;

std::vector<std::int16_t> reduced(const std::vector<std::int16_t>& in, std::size_t block = 320) {
    NoiseReducer r;
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at < in.size(); at += block)
        r.process(std::span(in).subspan(at, std::min(block, in.size() - at)), out);
    return out;
}

double power(std::span<const std::int16_t> s) {
    double e = 0;
    for (const auto v : s) e += static_cast<double>(v) * v;
    return s.empty() ? 0 : e / static_cast<double>(s.size());
}

// The word's 10 ms hops within 20 dB of its loudest (offsets in the clip).
std::vector<std::size_t> loud_hops(const std::vector<std::int16_t>& word) {
    std::vector<double> e;
    for (std::size_t at = 0; at + 160 <= word.size(); at += 160) e.push_back(power(std::span(word).subspan(at, 160)));
    const double top = *std::max_element(e.begin(), e.end());
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < e.size(); ++k)
        if (e[k] >= top / 100) out.push_back(k * 160);
    return out;
}

// The ratio (dB) of what the word's loud hops hold beyond the noise to the noise, the noise's power
// taken from the last half second before the word.
double word_snr(const std::vector<std::int16_t>& audio, std::size_t word_at, const std::vector<std::size_t>& hops) {
    const double noise = power(std::span(audio).subspan(word_at - 8000, 8000));
    double loud = 0;
    for (const auto h : hops) loud += power(std::span(audio).subspan(word_at + h, 160));
    loud /= static_cast<double>(hops.size());
    return 10 * std::log10(std::max(loud - noise, 1e-9) / noise);
}

struct NoisyWord {
    std::string word, noise;
    double snr;
    bool steady = true;  // a clatter of dishes is not: the reducer leaves it, and must not cost the word
};

class NoiseReducerWords : public ::testing::TestWithParam<NoisyWord> {};

// A real word after 1.5 s of the noise (a room's noise goes on before a command): the word stands
// further above what is around it after the reducer, and the noise before it is lower.
TEST_P(NoiseReducerWords, WordStandsFurtherAboveTheNoise) {
    const NoisyWord& c = GetParam();
    const WavAudio word = read_wav(fixtures_dir() / "speech" / c.word);
    const WavAudio bed = read_wav(fixtures_dir() / "speech" / c.noise);
    ASSERT_EQ(word.sample_rate, 16000);
    ASSERT_EQ(bed.sample_rate, 16000);
    constexpr std::size_t kLead = 24000;
    std::vector<std::int16_t> mix(kLead, 0);
    mix.insert(mix.end(), word.samples.begin(), word.samples.end());
    mix.resize(mix.size() + 8000, 0);
    add_noise(mix, 0, looped(bed.samples, mix.size(), 0), speech_level_db(word.samples), c.snr);

    const auto out = reduced(mix);
    ASSERT_EQ(out.size(), mix.size());
    // The output, moved back by the reducer's delay, lines up with the input.
    const std::vector<std::int16_t> aligned(out.begin() + NoiseReducer::kDelay, out.end());
    const auto hops = loud_hops(word.samples);
    const double before = word_snr(mix, kLead, hops), after = word_snr(aligned, kLead, hops);
    EXPECT_GT(after, before + (c.steady ? 3.0 : 0.0))
        << c.word << " in " << c.noise << " at " << c.snr << " dB: " << before << " -> " << after;
    const double lead_in = power(std::span(mix).subspan(kLead - 8000, 8000));
    const double lead_out = power(std::span(aligned).subspan(kLead - 8000, 8000));
    if (c.steady) {
        EXPECT_LT(lead_out, lead_in / 2) << "the noise before the word is not lowered";
    }
    EXPECT_LE(power(aligned), power(mix)) << "louder than it came in";
}

INSTANTIATE_TEST_SUITE_P(FixtureNoises, NoiseReducerWords,
                         ::testing::Values(NoisyWord{"sc2test_97f4c236_yes.wav", "scbg_exercise_bike_20-23s.wav", 10},
                                           NoisyWord{"sc2test_97f4c236_yes.wav", "scbg_running_tap_40-43s.wav", 10},
                                           NoisyWord{"sc2test_c9b5ff26_stop.wav", "scbg_exercise_bike_20-23s.wav", 10},
                                           NoisyWord{"sc2test_c9b5ff26_stop.wav", "scbg_doing_the_dishes_36-39s.wav",
                                                     10, false},
                                           NoisyWord{"sc2test_8fe67225_down.wav", "scbg_exercise_bike_20-23s.wav", 15},
                                           NoisyWord{"sc2test_e1469561_go.wav", "scbg_running_tap_40-43s.wav", 15}));

// Digital silence comes out as silence, and so does the start of a stream before the delay is filled.
TEST(NoiseReducer, SilenceStaysSilence) {
    const std::vector<std::int16_t> zeros(48000, 0);
    const auto out = reduced(zeros);
    ASSERT_EQ(out.size(), zeros.size());
    EXPECT_EQ(out, zeros);
}

// A word said in a quiet room passes as it came, only later by the delay; how the audio is cut into
// blocks does not change what comes out.
TEST(NoiseReducer, QuietWordPassesUnchanged) {
    for (const char* file : {"sc2test_97f4c236_yes.wav", "sc2test_4fd1443e_stop.wav", "sc2test_c9b5ff26_no.wav"}) {
        const WavAudio word = read_wav(fixtures_dir() / "speech" / file);
        std::vector<std::int16_t> in(16000, 0);
        in.insert(in.end(), word.samples.begin(), word.samples.end());
        in.resize(in.size() + NoiseReducer::kDelay, 0);
        const auto out = reduced(in);
        ASSERT_EQ(out.size(), in.size());
        double error = 0;
        for (std::size_t i = NoiseReducer::kDelay; i < out.size(); ++i) {
            const double d = out[i] - in[i - NoiseReducer::kDelay];
            error += d * d;
        }
        error /= static_cast<double>(word.samples.size());
        EXPECT_LT(10 * std::log10(std::max(error, 1e-12) / power(word.samples)), -40.0) << file;
        EXPECT_EQ(reduced(in, 7), out) << file << ": cut into other blocks";
    }
}

// Loud steady noise alone is lowered, never raised, in every second of it.
TEST(NoiseReducer, SteadyNoiseIsLoweredNeverRaised) {
    const auto noise = test::white_noise(5 * 16000);
    const auto out = reduced(noise);
    const std::vector<std::int16_t> aligned(out.begin() + NoiseReducer::kDelay, out.end());
    for (std::size_t at = 0; at + 16000 <= aligned.size(); at += 16000) {
        const double in = power(std::span(noise).subspan(at, 16000));
        const double got = power(std::span(aligned).subspan(at, 16000));
        EXPECT_LE(got, in) << "second " << at / 16000;
        if (at >= 32000) {
            EXPECT_LT(got, in / 3) << "second " << at / 16000 << ": the noise is not taken out";
        }
    }
}

}  // namespace
}  // namespace gestrel::speech
