// Per-frame and per-phrase cost of the keyboard side on a desktop that accepts every call at once:
// the in-air key selection, the correction rules, number words and typing a phrase.
#include <benchmark/benchmark.h>

#include <memory>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/in_air_keyboard.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/number_words.hpp"
#include "platform/recording_desktop.hpp"
#include "view/display.hpp"

namespace {

using namespace gestrel;

class SinkDesktop : public platform::RecordingDesktop {
public:
    platform::Point get_cursor_pos() override { return {960, 540}; }
    int get_system_metrics(int index) override { return index == platform::SM_CXSCREEN ? 1920 : 1080; }
    std::uint32_t send_input(std::span<const platform::Input> inputs) override {
        return static_cast<std::uint32_t>(inputs.size());
    }
    void keybd_event(std::uint8_t vk, std::uint8_t, std::uint32_t, std::uintptr_t) override {
        benchmark::DoNotOptimize(vk);
    }
    void sleep_for(double) override {}
};

class NullDisplay : public Display {
public:
    void update_display_element(const std::string&, const Json& properties) override {
        benchmark::DoNotOptimize(properties.size());
    }
};

void setup() {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    Config::reset_for_tests();
    platform::set_desktop(std::make_shared<SinkDesktop>());
}

// One frame with a fingertip of each hand over a key, no click: search, latch and overlay map.
void BM_InAirKeySelection(benchmark::State& state) {
    setup();
    NullDisplay view;
    InAirKeyboard keyboard(view, std::make_shared<Keyboard>(), nullptr);
    const Json tips = Json{{"dom_hand", Json::array({Json::array({0.25, 0.42, "index_tip"})})},
                           {"off_hand", Json::array({Json::array({0.6, 0.52, "index_tip"})})}};
    for (auto _ : state) keyboard.key_selection(tips);
}
BENCHMARK(BM_InAirKeySelection);

void BM_CorrectionRules(benchmark::State& state) {
    setup();
    Config::get_editor().update("modules/speech/correction_enabled", true);  // in memory only
    CorrectionMode mode;
    const std::string phrase = "teh answer equals forty two comma um the question mark is recieve full stop";
    for (auto _ : state) benchmark::DoNotOptimize(mode.transform_current_phrase(phrase));
}
BENCHMARK(BM_CorrectionRules);

void BM_NumberWords(benchmark::State& state) {
    const std::string phrase = "call me at two hundred forty two or twenty twenty and the fourth of july";
    for (auto _ : state) benchmark::DoNotOptimize(convert_number_words(phrase));
}
BENCHMARK(BM_NumberWords);

// Typing one recognised phrase (pauses skipped by the desktop).
void BM_TypeWritePhrase(benchmark::State& state) {
    setup();
    Keyboard kb;
    for (auto _ : state) kb.type_write("so i think we are done here for today");
}
BENCHMARK(BM_TypeWritePhrase);

}  // namespace
