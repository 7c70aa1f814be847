// Costs of the settings store: per-frame reads, in-memory changes, saving the settings file, reading
// literal texts. Works on a temporary copy of the shipped config.json.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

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
