// Costs of the settings store: per-frame reads, in-memory changes, saving the settings file, reading
// literal texts. Works on a temporary copy of the shipped config.json.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "config/config.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/json_editors/literal.hpp"
#include "config/paths.hpp"

namespace fs = std::filesystem;
using namespace gestrel;

namespace {

// A temporary data folder holding a copy of the shipped config.json, made the data folder.
class BenchData {
public:
    BenchData() {
        std::random_device rd;
        _dir = fs::temp_directory_path() / ("gestrel-bench-" + std::to_string(rd()));
        fs::create_directories(_dir);
        fs::copy_file(fs::path(GESTREL_SOURCE_DATA_DIR) / "config.json", _dir / "config.json");
        set_data_dir(_dir);
        Config::reset_for_tests();
    }
    ~BenchData() {
        Config::reset_for_tests();
        std::error_code ec;
        fs::remove_all(_dir, ec);
    }

private:
    fs::path _dir;
};

void BM_ConfigGetScalar(benchmark::State& state) {
    BenchData data;
    for (auto _ : state) benchmark::DoNotOptimize(Config::get_data("modules/hand/min_detection_confidence"));
}
BENCHMARK(BM_ConfigGetScalar);

void BM_ConfigGetObject(benchmark::State& state) {
    BenchData data;
    for (auto _ : state) benchmark::DoNotOptimize(Config::get_data("body_gestures/extremity_triggers"));
}
BENCHMARK(BM_ConfigGetObject);

void BM_ConfigUpdateText(benchmark::State& state) {
    BenchData data;
    auto& editor = Config::get_editor();
    bool flag = false;
    for (auto _ : state) {
        editor.update("general/view/show_fps", flag ? "true" : "false");
        flag = !flag;
    }
}
BENCHMARK(BM_ConfigUpdateText);

void BM_ActivatedGestureNames(benchmark::State& state) {
    BenchData data;
    auto& editor = Config::get_editor();
    for (auto _ : state) benchmark::DoNotOptimize(editor.get_activated_gesture_names("exercises"));
}
BENCHMARK(BM_ActivatedGestureNames);

void BM_SerialiseConfig(benchmark::State& state) {
    BenchData data;
    const Json doc = Config::get_editor().get_all_data();
    for (auto _ : state) benchmark::DoNotOptimize(JSONEditor::serialise(doc));
}
BENCHMARK(BM_SerialiseConfig);

void BM_SaveConfig(benchmark::State& state) {
    BenchData data;
    auto& editor = Config::get_editor();
    for (auto _ : state) editor.save();
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

// A settings file with N more keys beside the shipped ones (at its top level): reading it, as the
// program's start does, and saving one change, or a change of every other added key, as its stop does.
class ManyKeysData {
public:
    explicit ManyKeysData(std::int64_t n) {
        std::random_device rd;
        _dir = fs::temp_directory_path() / ("gestrel-bench-" + std::to_string(rd()));
        fs::create_directories(_dir);
        // Written as text: built as a document, the keys would be looked up one by one.
        std::ifstream in(fs::path(GESTREL_SOURCE_DATA_DIR) / "config.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text.erase(text.find_last_of('}'));
        for (std::int64_t i = 0; i < n; ++i)
            text += ",\n    \"extra_" + std::to_string(1000000 + i) + "\": " + std::to_string(i);
        std::ofstream(_dir / "config.json") << text << "\n}\n";
        set_data_dir(_dir);
        Config::reset_for_tests();
    }
    ~ManyKeysData() {
        Config::reset_for_tests();
        std::error_code ec;
        fs::remove_all(_dir, ec);
    }

private:
    fs::path _dir;
};

void BM_ConfigLoadManyKeys(benchmark::State& state) {
    ManyKeysData data(state.range(0));
    for (auto _ : state) {
        Config::reset_for_tests();
        benchmark::DoNotOptimize(Config::get_data("general/view/show_fps"));
    }
    state.SetComplexityN(state.range(0));
}
// Sizes that show how the time grows: 4 times the keys should take about 4 times as long.
void key_counts(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 4000, 16000, 64000, 256000}) b->Arg(n);
}
BENCHMARK(BM_ConfigLoadManyKeys)->Apply(key_counts)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ConfigSaveOneChangeManyKeys(benchmark::State& state) {
    ManyKeysData data(state.range(0));
    auto& editor = Config::get_editor();
    bool flag = false;
    for (auto _ : state) {
        editor.update("general/view/show_fps", flag ? "true" : "false");
        flag = !flag;
        editor.save();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConfigSaveOneChangeManyKeys)->Apply(key_counts)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ConfigSaveManyChanges(benchmark::State& state) {
    ManyKeysData data(state.range(0));
    auto& editor = Config::get_editor();
    std::int64_t round = 0;
    for (auto _ : state) {
        ++round;
        editor.with_data([&](Json& doc) {
            std::int64_t i = 0;
            for (auto& [key, value] : doc.items()) {
                if (key.rfind("extra_", 0) == 0 && i++ % 2 == 0) value = round;
            }
        });
        editor.save();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConfigSaveManyChanges)->Apply(key_counts)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ParseLiteral(benchmark::State& state) {
    const std::string text =
        "{'name': 'wave_Left', 'index_pinched': True, 'middle_pinched': False, 'ring_folded': True}";
    for (auto _ : state) benchmark::DoNotOptimize(parse_literal(text));
}
BENCHMARK(BM_ParseLiteral);

}  // namespace

#include "config/model_files.hpp"

// The once-per-run check of the hand models against their pinned checksums (both files the hand
// tracker loads), hashed from the page cache.
static void BM_HandModelChecksums(benchmark::State& state) {
    const fs::path dir = fs::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / "hand";
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256_of_file(dir / "palm_detection_full.tflite"));
        benchmark::DoNotOptimize(sha256_of_file(dir / "hand_landmark_full.tflite"));
    }
}
BENCHMARK(BM_HandModelChecksums)->Unit(benchmark::kMillisecond);
