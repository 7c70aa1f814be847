// The speech figures, on the shipped command phrases spoken by espeak-ng and recognised through the
// PocketSphinx recogniser with the grammar of those phrases (as the engine builds it), fed the way
// a microphone feeds the engine (8000-frame blocks at 48 kHz):
//   share      phrases whose last result is the phrase itself, over all phrases and voices
//   latency    from the acoustic end of the phrase to the end of the block whose result first makes
//              the phrase the matched command, plus the time that block took to recognise (ms)
//   cpu        recognition time over audio time while listening (percent of one core)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/sevra.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gestrel;
using namespace gestrel::speech;

constexpr int kRate = 48000;

std::vector<std::string> shipped_phrases() {
    std::ifstream in(fs::path(GESTREL_SOURCE_DATA_DIR) / "events.json");
    const Json events = Json::parse(in);
    std::vector<std::string> phrases;
    for (const auto& [name, e] : events.items()) {
        if (e.value("type", "") == "SpeechEvent") phrases.push_back(e["args"]["phrase"].get<std::string>());
    }
    std::sort(phrases.begin(), phrases.end());
    phrases.erase(std::unique(phrases.begin(), phrases.end()), phrases.end());
    return phrases;
}

std::vector<std::string> grammar() {
    auto g = shipped_phrases();
    for (const auto& c : Sevra::control_phrases()) {
        if (std::find(g.begin(), g.end(), c) == g.end()) g.push_back(c);
    }
    return g;
}

struct Spoken {
    std::vector<std::int16_t> samples;  // at kRate: 0.5 s of room noise, the phrase, 1.5 s of room noise
    std::size_t speech_end = 0;         // the last sample of the phrase above the noise floor
};

// A quiet room's noise floor, the same on every run.
void add_noise(std::vector<std::int16_t>& s, std::size_t n, unsigned& seed) {
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s.push_back(static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 61) - 30));
    }
}

Spoken speak(const std::string& phrase, const std::string& voice) {
    const fs::path file = fs::temp_directory_path() / ("gestrel-speech-bench-" + std::to_string(::getpid()) + ".wav");
    const std::string cmd = "espeak-ng -v '" + voice + "' -w '" + file.string() + "' '" + phrase + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed (is it installed?)");
    const WavAudio a = read_wav(file);
    fs::remove(file);
    const auto voice48 = resample(a.samples, a.sample_rate, kRate);
    Spoken s;
    unsigned seed = 7;
    add_noise(s.samples, kRate / 2, seed);
    std::size_t last = 0;
    for (std::size_t i = 0; i < voice48.size(); ++i) {
        if (std::abs(voice48[i]) > 300) last = i;
    }
    s.samples.insert(s.samples.end(), voice48.begin(), voice48.end());
    s.speech_end = kRate / 2 + last;
    add_noise(s.samples, kRate * 3 / 2, seed);
    return s;
}

// Each phrase spoken once per voice, made once per process.
const std::map<std::string, std::vector<std::pair<std::string, Spoken>>>& corpus() {
    static const auto c = [] {
        std::map<std::string, std::vector<std::pair<std::string, Spoken>>> out;
        for (const char* voice : {"en-us", "en+f2", "en-us+m3", "en-gb"}) {
            for (const auto& p : shipped_phrases()) out[voice].emplace_back(p, speak(p, voice));
        }
        return out;
    }();
    return c;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The longest phrase of the grammar contained in the text (what the speech position marks true).
std::string matched(const std::string& text, const std::vector<std::string>& by_length) {
    for (const auto& p : by_length) {
        if (!p.empty() && text.find(p) != std::string::npos) return p;
    }
    return "";
}

struct Outcome {
    bool right = false;
    double latency_ms = 0;  // valid when the phrase became the match
    bool matched = false;
    double cpu_s = 0, audio_s = 0;
};

Outcome recognise(const std::string& phrase, const Spoken& s) {
    static const std::vector<std::string> g = grammar();
    static const std::vector<std::string> by_length = [] {
        auto v = grammar();
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return v;
    }();
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), kRate);
    r.set_phrases(g);
    Outcome o;
    std::string last;
    const std::size_t block = Sevra::kFramesPerBlock;
    for (std::size_t at = 0; at < s.samples.size(); at += block) {
        const std::size_t n = std::min(block, s.samples.size() - at);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        const Json result = r.accept(std::span(s.samples).subspan(at, n));
        o.cpu_s += thread_cpu_seconds() - c0;
        const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const std::string text =
            result.contains("text") ? result["text"].get<std::string>() : result["partial"].get<std::string>();
        if (!text.empty()) last = text;
        if (!o.matched && matched(text, by_length) == phrase) {
            o.matched = true;
            o.latency_ms = (static_cast<double>(at + n) - static_cast<double>(s.speech_end)) * 1000.0 / kRate + took_ms;
        }
    }
    o.audio_s = static_cast<double>(s.samples.size()) / kRate;
    o.right = last == phrase;
    return o;
}

void run(benchmark::State& state, const std::vector<std::string>& voices) {
    int total = 0, right = 0, matched = 0;
    std::vector<double> latencies;
    double cpu = 0, audio = 0;
    for (auto _ : state) {
        total = right = matched = 0;
        latencies.clear();
        cpu = audio = 0;
        for (const auto& voice : voices) {
            for (const auto& [phrase, spoken] : corpus().at(voice)) {
                const Outcome o = recognise(phrase, spoken);
                ++total;
                right += o.right;
                if (o.matched) {
                    ++matched;
                    latencies.push_back(o.latency_ms);
                }
                cpu += o.cpu_s;
                audio += o.audio_s;
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<std::size_t>(q * (latencies.size() - 1) + 0.5))];
    };
    state.counters["phrases"] = total;
    state.counters["share_pct"] = 100.0 * right / std::max(total, 1);
    state.counters["latency_median_ms"] = at(0.5);
    state.counters["latency_p95_ms"] = at(0.95);
    state.counters["latency_max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / std::max(audio, 1e-9);
}

// The two voices of the recognition test.
void BM_ShippedPhrases_TestVoices(benchmark::State& state) { run(state, {"en-us", "en+f2"}); }
// Two more voices, for comparison (a lower male US voice and the British default).
void BM_ShippedPhrases_OtherVoices(benchmark::State& state) { run(state, {"en-us+m3", "en-gb"}); }

BENCHMARK(BM_ShippedPhrases_TestVoices)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ShippedPhrases_OtherVoices)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
