// Cost of the mode controller: a frame with no pending change, and a switch between two modes of ten
// events that share four (events built and bound, gestures loaded, modes file re-read and saved).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/model.hpp"
#include "core/module.hpp"
#include "core/module_registry.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_events/gestures_active_event.hpp"
#include "gesture_loader.hpp"
#include "mode_controller.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;

// Discards every update, so drawing adds nothing to the measured times.
class NullDisplay : public Display {
public:
    void update_display_element(const std::string&, const Json&) override {}
};

class EmptyPosition : public Position {
public:
    // Keeps its own copy of the requested names; a null pointer gives an empty set. The landmarks
    // are ignored.
    EmptyPosition(const LandmarkMapPtr&, const NameSet* used) : _names(used ? *used : NameSet{}) {}
    PrimitiveState get_primitive(const std::string&) const override { return std::nullopt; }
    std::optional<Coordinates> get_landmark(const std::string&) const override { return std::nullopt; }
    const NameSet& get_primitives_names() const override { return _names; }

private:
    NameSet _names;
};

class NoDetector : public LandmarkDetector {
public:
    void get_raw_data(RawData&, cv::Mat&) override {}
};

// The static is built on the first call and lives until the program ends, so the address given to
// the module registry stays valid across benchmark runs.
ModuleClass& hand_class() {
    static ModuleClass cls([] {
        ModuleClass::Attributes a;
        a.name = "BenchHand";
        a.position_class = position_class<EmptyPosition>();
        a.landmark_detector_class = [] { return std::make_unique<NoDetector>(); };
        a.tracker_names = {"Left", "Right"};
        return a;
    }());
    return cls;
}

std::string numbered(char prefix, int n) {
    std::string s(1, prefix);
    s += std::to_string(n);
    return s;
}

// A data folder with the shipped settings and a gestures, events and modes file of the benchmark.
struct BenchData {
    BenchData() {
        // Saved before the data folder is switched, so that the destructor can put it back.
        previous = data_dir();
        std::random_device rd;
        path = fs::temp_directory_path() / ("gestrel-bench-" + std::to_string(rd()));
        fs::create_directories(path);
        fs::copy_file(fs::path(GESTREL_SOURCE_DATA_DIR) / "config.json", path / "config.json");
        Json gestures, events, modes_a = Json::array(), modes_b = Json::array();
        // Primitives repeat after eight gestures and even ones must be true: g2 and g10 both ask
        // for p2 true, g3 and g11 for p3 false.
        for (int g = 0; g < 16; ++g) gestures["hand"][numbered('g', g)] = {{numbered('p', g % 8), g % 2 == 0}};
        for (int e = 0; e < 16; ++e) {
            // Event eN waits for gesture gN, with both body parts, Left and Right, mapped to the
            // hand type.
            events[numbered('e', e)] = {{"type", "GesturesActiveEvent"},
                                        {"args", {{"desired_gesture_states", {{"hand", {{numbered('g', e), true}}}}}}},
                                        {"bodypart_names_to_type", {{"Left", "hand"}, {"Right", "hand"}}},
                                        {"triggers", {{"active", {"ModeChange", "B"}}}}};
        }
        // Mode A holds e0 to e9 and mode B e6 to e15, so e6 to e9 are the four shared events.
        for (int e = 0; e < 10; ++e) modes_a.push_back(numbered('e', e));
        for (int e = 6; e < 16; ++e) modes_b.push_back(numbered('e', e));
        Json modes{{"modes", {{"A", modes_a}, {"B", modes_b}}},
                   {"iteration_order", {{"A", "B"}, {"B", "A"}}},
                   {"current_mode", "A"},
                   {"mode_labels", Json::object()}};
        // Each temporary stream is flushed and closed at the end of its statement, so the three
        // files are complete before the folder comes into use.
        std::ofstream(path / "gestures.json") << gestures.dump(4);
        std::ofstream(path / "events.json") << events.dump(4);
        std::ofstream(path / "mode_controller.json") << modes.dump(4);
        set_data_dir(path);
        // The reset follows the folder switch; in the other order, settings read in between would
        // still come from the previous folder.
        Config::reset_for_tests();
        register_core_handlers();
        register_core_events();
        ModuleRegistry::register_module(
            "hand", [] { return std::make_shared<Module>(hand_class()); }, &hand_class());
    }
    ~BenchData() {
        // The previous folder is back in place before the temporary one is deleted, so the data
        // folder never names a removed path.
        set_data_dir(previous);
        Config::reset_for_tests();
        fs::remove_all(path);
    }
    fs::path path;
    fs::path previous;
};

void BM_ChangeModeIfNeeded_NothingPending(benchmark::State& state) {
    // Declared first and so destroyed last: the controller, view and model are gone before the
    // folder is removed. The same order is needed in the switch benchmark below.
    BenchData data;
    Model model;
    NullDisplay view;
    ModeController controller(model, view);
    for (auto _ : state) controller.change_mode_if_needed();
}
BENCHMARK(BM_ChangeModeIfNeeded_NothingPending);

void BM_ModeSwitch_SharedEvents(benchmark::State& state) {
    BenchData data;
    Model model;
    NullDisplay view;
    ModeController controller(model, view);
    for (auto _ : state) {
        // Picks the mode that is not current, so each iteration asks for a real change: A to B,
        // then B to A. The request alone is not enough; the next call carries it out.
        controller.set_next_mode(controller.get_current_mode() == "A" ? "B" : "A");
        controller.change_mode_if_needed();
    }
}
BENCHMARK(BM_ModeSwitch_SharedEvents)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace gestrel
