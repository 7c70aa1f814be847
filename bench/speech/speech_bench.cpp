// The speech figures, on the shipped command phrases spoken by espeak-ng and recognised through the
// PocketSphinx recogniser with the grammar of those phrases and their kinds (as the engine sets them),
// fed the way a microphone feeds the engine (8000-frame blocks at 48 kHz): one recogniser per voice,
// which first settles on 3 s of a quiet room's noise and then hears each phrase with 1.5 s of that
// noise before and after it (guarded phrases need a second of silence before them):
//   share      phrases whose only command is the phrase itself, over all phrases and voices
//   latency    from the acoustic end of the phrase to the end of the block whose result gives the
//              phrase, plus the time that block took to recognise (ms); also the medians of the
//              unguarded and the guarded phrases alone
//   cpu        recognition time over audio time while listening (percent of one core)
// BM_NoiseReducer: the noise front end alone on a second of 16 kHz noise at a time (percent of one core
// it takes while listening).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "speech_module/noise_reducer.hpp"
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
    std::vector<std::int16_t> samples;  // at kRate: 1.5 s of room noise, the phrase, 1.5 s of room noise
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
    add_noise(s.samples, kRate * 3 / 2, seed);
    std::size_t last = 0;
    for (std::size_t i = 0; i < voice48.size(); ++i) {
        if (std::abs(voice48[i]) > 300) last = i;
    }
    s.samples.insert(s.samples.end(), voice48.begin(), voice48.end());
    s.speech_end = kRate * 3 / 2 + last;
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

struct Outcome {
    bool right = false;
    bool guarded = false;
    double latency_ms = 0;  // valid when right
};

const PhraseKinds& shipped_kinds() {
    static const PhraseKinds kinds = [] {
        std::ifstream in(fs::path(GESTREL_SOURCE_DATA_DIR) / "events.json");
        return Sevra::phrase_kinds(Json::parse(in), grammar());
    }();
    return kinds;
}

// One recogniser hearing the phrases one after another, as the engine's does.
class Listener {
public:
    Listener() : _r(PocketSphinxRecogniser::debian_model_dir(), kRate) {
        static const std::vector<std::string> g = grammar();
        _r.set_phrases(g);
        _r.set_kinds(shipped_kinds());
        std::vector<std::int16_t> settle;
        unsigned seed = 3;
        add_noise(settle, kRate * 3, seed);
        for (std::size_t at = 0; at < settle.size(); at += Sevra::kFramesPerBlock)
            hear(std::span(settle).subspan(at, std::min<std::size_t>(Sevra::kFramesPerBlock, settle.size() - at)));
        _settled = true;
    }

    Outcome recognise(const std::string& phrase, const Spoken& s) {
        Outcome o;
        std::vector<std::string> commands;
        const std::size_t block = Sevra::kFramesPerBlock;
        for (std::size_t at = 0; at < s.samples.size(); at += block) {
            const std::size_t n = std::min(block, s.samples.size() - at);
            const auto t0 = std::chrono::steady_clock::now();
            const Json result = hear(std::span(s.samples).subspan(at, n));
            const double took_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (!result.contains("commands")) continue;
            for (const auto& c : result["commands"]) {
                commands.push_back(c.get<std::string>());
                if (commands.size() == 1 && commands[0] == phrase)
                    o.latency_ms =
                        (static_cast<double>(at + n) - static_cast<double>(s.speech_end)) * 1000.0 / kRate + took_ms;
            }
        }
        o.right = commands == std::vector<std::string>{phrase};
        const auto& guarded = shipped_kinds().guarded;
        o.guarded = std::find(guarded.begin(), guarded.end(), phrase) != guarded.end();
        return o;
    }

    double cpu_s = 0, audio_s = 0;  // over the phrases heard, not the settling

private:
    Json hear(std::span<const std::int16_t> samples) {
        const double c0 = thread_cpu_seconds();
        Json result = _r.accept(samples);
        if (_settled) {
            cpu_s += thread_cpu_seconds() - c0;
            audio_s += static_cast<double>(samples.size()) / kRate;
        }
        return result;
    }

    PocketSphinxRecogniser _r;
    bool _settled = false;
};

void run(benchmark::State& state, const std::vector<std::string>& voices) {
    int total = 0, right = 0;
    std::vector<double> latencies, unguarded, guarded;
    double cpu = 0, audio = 0;
    for (auto _ : state) {
        total = right = 0;
        latencies.clear();
        unguarded.clear();
        guarded.clear();
        cpu = audio = 0;
        for (const auto& voice : voices) {
            Listener listener;
            for (const auto& [phrase, spoken] : corpus().at(voice)) {
                const Outcome o = listener.recognise(phrase, spoken);
                ++total;
                right += o.right;
                if (!o.right) continue;
                latencies.push_back(o.latency_ms);
                (o.guarded ? guarded : unguarded).push_back(o.latency_ms);
            }
            cpu += listener.cpu_s;
            audio += listener.audio_s;
        }
    }
    auto at = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
    };
    state.counters["phrases"] = total;
    state.counters["share_pct"] = 100.0 * right / std::max(total, 1);
    state.counters["latency_median_ms"] = at(latencies, 0.5);
    state.counters["latency_p95_ms"] = at(latencies, 0.95);
    state.counters["latency_max_ms"] = at(latencies, 1.0);
    state.counters["unguarded_latency_median_ms"] = at(unguarded, 0.5);
    state.counters["guarded_latency_median_ms"] = at(guarded, 0.5);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / std::max(audio, 1e-9);
}

// The two voices of the recognition test.
void BM_ShippedPhrases_TestVoices(benchmark::State& state) { run(state, {"en-us", "en+f2"}); }
// Two more voices, for comparison (a lower male US voice and the British default).
void BM_ShippedPhrases_OtherVoices(benchmark::State& state) { run(state, {"en-us+m3", "en-gb"}); }

// The front end in 10 ms blocks (the recogniser's are larger; the reducer's work is per 16 ms hop).
void BM_NoiseReducer(benchmark::State& state) {
    std::vector<std::int16_t> noise(16000);
    std::uint32_t x = 12345;
    for (auto& v : noise) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<int>(x >> 20) - 2048);
    }
    NoiseReducer reducer;
    std::vector<std::int16_t> out;
    for (auto _ : state) {
        out.clear();
        for (std::size_t at = 0; at < noise.size(); at += 160) reducer.process(std::span(noise).subspan(at, 160), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cpu_pct_of_core"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NoiseReducer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShippedPhrases_TestVoices)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ShippedPhrases_OtherVoices)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
