// Cost of Model::process_frame dispatch with fake modules: a mode of 20 events over 40 gestures, with
// primitives changing every frame so gestures start and end and events fire. The image is 1x1 so the
// figure is the pipeline's own work, not the models'.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/module.hpp"
#include "gesture_events/gestures_active_event.hpp"

namespace gestrel {
namespace {

constexpr int kPrimitives = 10;

// "<prefix><n>" (built by appending: g++ 12 warns falsely on literal + std::string at -O3).
std::string numbered(char prefix, long long n) {
    std::string s(1, prefix);
    s += std::to_string(n);
    return s;
}

const NameSet& all_primitives() {
    static const NameSet names = [] {
        NameSet n;
        for (int i = 0; i < kPrimitives; ++i) n.insert(numbered('p', i));
        return n;
    }();
    return names;
}

// Primitive i reads the x of landmark "p<i>" (non-zero: true).
class BenchPosition : public Position {
public:
    BenchPosition(const LandmarkMapPtr& raw, const NameSet* used) : _names(used ? *used : all_primitives()) {
        if (!raw) return;
        for (const auto& [name, c] : *raw) {
            if (c && _names.count(name)) _states.emplace_back(name, c->x() != 0.0);
        }
    }
    PrimitiveState get_primitive(const std::string& name) const override {
        for (const auto& [n, s] : _states) {
            if (n == name) return s;
        }
        return std::nullopt;
    }
    std::optional<Coordinates> get_landmark(const std::string&) const override { return std::nullopt; }
    const NameSet& get_primitives_names() const override { return _names; }

private:
    NameSet _names;
    std::vector<std::pair<std::string, bool>> _states;
};

// Every frame flips one primitive of one body part, in a fixed cycle.
class BenchDetector : public LandmarkDetector {
public:
    explicit BenchDetector(std::vector<std::string> parts) : _parts(std::move(parts)), _states(_parts.size(), 0) {}
    void get_raw_data(RawData& raw_data, cv::Mat&) override {
        std::size_t part = _frame % _parts.size();
        _states[part] ^= 1u << ((_frame / _parts.size()) % kPrimitives);
        ++_frame;
        for (std::size_t p = 0; p < _parts.size(); ++p) {
            for (int i = 0; i < kPrimitives; ++i) {
                raw_data.add_landmark(_parts[p], _names[i], Coordinates((_states[p] >> i) & 1u ? 1.0 : 0.0, 0.0));
            }
        }
    }

private:
    std::vector<std::string> _parts;
    std::vector<unsigned> _states;
    std::size_t _frame = 0;
    std::vector<std::string> _names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < kPrimitives; ++i) n.push_back(numbered('p', i));
        return n;
    }();
};

ModuleClass& bench_class(const std::string& name, std::vector<std::string> parts) {
    static std::map<std::string, std::unique_ptr<ModuleClass>> classes;
    auto& c = classes[name];
    if (!c) {
        ModuleClass::Attributes a;
        a.name = name;
        a.position_class = position_class<BenchPosition>();
        a.gesture_class = [](const std::string& n, PositionChecker check, PositionTrackerPtr tracker) {
            return std::make_shared<Gesture>(n, std::move(check), std::move(tracker), 10);
        };
        a.landmark_detector_class = [parts] { return std::make_unique<BenchDetector>(parts); };
        a.tracker_names = NameSet(parts.begin(), parts.end());
        c = std::make_unique<ModuleClass>(std::move(a));
    }
    return *c;
}

class BenchModule : public Module {
public:
    BenchModule(const std::string& name, std::vector<std::string> parts)
        : Module(bench_class(name, std::move(parts))) {}
};

// 40 gestures of two or three required primitives, spread over the modules; 20 events, each watching one
// wanted and one unwanted gesture, "active" bound to a counter.
void build_mode(Model& model, const std::vector<std::pair<std::string, std::vector<std::string>>>& modules,
                long long& fired) {
    std::mt19937 rng(7);
    for (const auto& [name, parts] : modules) model.add_module(name, std::make_shared<BenchModule>(name, parts));
    std::vector<std::string> gestures;
    for (int g = 0; g < 40; ++g) {
        PrimitiveSet requirements;
        int count = 2 + g % 2;
        while (static_cast<int>(requirements.size()) < count) {
            requirements.insert(Primitive{numbered('p', rng() % kPrimitives), (rng() & 1u) != 0});
        }
        std::string name = numbered('g', g);
        model.add_gesture(modules[g % modules.size()].first, name, requirements);
        gestures.push_back(name);
    }
    auto count = trigger_lambda("count", [&fired] { ++fired; });
    std::vector<std::pair<std::string, GestureEventPtr>> events;
    for (int e = 0; e < 20; ++e) {
        GesturesActiveEvent::DesiredStates states{{"hand", {{gestures[2 * e], true}, {gestures[2 * e + 1], false}}}};
        auto event = std::make_shared<GesturesActiveEvent>(states, 1 + e % 3);
        event->set_trigger_functions({{"active", count}});
        BodypartNames names;
        for (const auto& [module, parts] : modules) {
            for (const auto& part : parts) names[part] = "hand";
        }
        event->set_bodypart_names(names);
        events.emplace_back(numbered('e', e), event);
    }
    model.switch_events({}, events);
}

void run(benchmark::State& state, const std::vector<std::pair<std::string, std::vector<std::string>>>& modules) {
    Model model;
    long long fired = 0;
    build_mode(model, modules, fired);
    cv::Mat image(1, 1, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int i = 0; i < 200; ++i) model.process_frame(image);  // reach a steady state
    std::size_t active = 0;
    for (auto _ : state) {
        RawData record = model.process_frame(image);
        benchmark::DoNotOptimize(record);
        active += model.get_active_gestures().size();
    }
    state.counters["active_gestures"] =
        benchmark::Counter(static_cast<double>(active), benchmark::Counter::kAvgIterations);
    state.counters["fired"] = static_cast<double>(fired);
}

void BM_ProcessFrame_OneModule(benchmark::State& state) { run(state, {{"hand", {"Left", "Right"}}}); }
BENCHMARK(BM_ProcessFrame_OneModule);

// Two modules: each runs on its own worker thread with a private image copy and record.
void BM_ProcessFrame_TwoModules(benchmark::State& state) {
    run(state, {{"hand", {"Left", "Right"}}, {"body", {"body"}}});
}
BENCHMARK(BM_ProcessFrame_TwoModules);

}  // namespace
}  // namespace gestrel
