// The hand primitives of real hands: every hand of MediaPipe's reference landmarks of the fixture hand
// clips, each built into a position with all 22 primitives, as the custom gesture recorder does (the
// module computes only the primitives its gestures use), and with none asked for: what every position
// costs (the pinches, which go on from frame to frame, are judged for each). CPU time per hand.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "core/raw_data.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "support/fixture_clip.hpp"

namespace {

using namespace gestrel;

std::vector<LandmarkMapPtr> reference_hands() {
    std::ifstream in(GESTREL_HAND_REFERENCE);
    std::vector<LandmarkMapPtr> maps;
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::string clip, frame, label, score, v;
        std::getline(s, clip, ',');
        std::getline(s, frame, ',');
        std::getline(s, label, ',');
        std::getline(s, score, ',');
        hand::Landmarks lms{};
        for (auto& p : lms) {
            for (float* c : {&p.x, &p.y, &p.z}) {
                std::getline(s, v, ',');
                *c = static_cast<float>(std::stoi(v) * 1e-4);
            }
        }
        RawData raw;
        HandLandmarkDetector::_add_base_landmarks(raw, label, lms);
        HandLandmarkDetector::_add_derived_landmarks(raw, label, lms, gestrel::test::clip_aspect(clip));
        maps.push_back(raw.get_data(label));
    }
    return maps;
}

void BM_HandPositionAllPrimitives(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    const auto hands = reference_hands();
    if (hands.empty()) {
        state.SkipWithError("no reference hands");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const HandPosition position(hands[i++ % hands.size()]);
        benchmark::DoNotOptimize(position.get_primitive("pinky_pinched"));
    }
    state.SetLabel(std::to_string(hands.size()) + " reference hands");
}

void BM_HandPositionNoPrimitives(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    const auto hands = reference_hands();
    if (hands.empty()) {
        state.SkipWithError("no reference hands");
        return;
    }
    const NameSet none;
    std::size_t i = 0;
    for (auto _ : state) {
        const HandPosition position(hands[i++ % hands.size()], &none);
        benchmark::DoNotOptimize(position.pinch_state(1));
    }
    state.SetLabel(std::to_string(hands.size()) + " reference hands");
}

BENCHMARK(BM_HandPositionAllPrimitives)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HandPositionNoPrimitives)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
