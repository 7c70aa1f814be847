#pragma once
// Fake tracking modules, positions, detectors and events that drive the frame pipeline in tests.
//
// A fake module's detector writes, for each body part of FakeWorld::states[module], one landmark per
// primitive (x = 1 for true, 0 for false); FakePosition reads the primitive back from that landmark, so a
// test sets primitive states per frame and the real trackers, factories and gestures do the rest.
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "core/faces_in_view.hpp"
#include "core/gesture_event.hpp"
#include "core/module.hpp"
#include "core/position.hpp"
#include "view/display.hpp"

namespace gestrel::test {

struct FakeWorld {
    // module -> body part -> primitive -> state, as the detector sees it this frame
    std::map<std::string, std::map<std::string, std::map<std::string, bool>>> states;
    std::map<std::string, int> detector_runs;
    std::map<std::string, std::string> throw_in;  // module -> message of an exception its detector throws
    std::map<std::string, unsigned char> draw;    // module -> value written into pixel (0, 0)
    std::set<std::string> blind;                  // modules whose detector does not read the picture
    std::vector<std::string> log;                 // shared call log of fake events and detectors
    std::set<std::string> beside;                 // modules whose detector runs beside the others
    std::set<std::string> leaves_image;           // modules whose detector leaves the image as it is
    std::map<std::string, const void*> pixels;    // module -> the pixels of the image it was handed
    std::map<std::string, FaceBox> posts;         // module -> the face its detector posts (FacesInView)
    // module -> the faces its detector read (FacesInView::recent_for, any age) on each frame
    std::map<std::string, std::vector<std::vector<FaceBox>>> faces_read;
    // module -> what its detector was told before each frame (LandmarkDetector::set_readers_beside)
    std::map<std::string, std::vector<bool>> readers_beside;
    NameSet all_primitives{"a", "b", "c", "p1", "p2"};
};

inline FakeWorld& world() {
    static FakeWorld instance;
    return instance;
}

inline void reset_world() { world() = FakeWorld{}; }

class FakePosition : public Position {
public:
    FakePosition(LandmarkMapPtr raw, const NameSet* used)
        : _raw(std::move(raw)), _names(used ? *used : world().all_primitives) {}
    PrimitiveState get_primitive(const std::string& name) const override {
        if (!_raw || _names.count(name) == 0) return std::nullopt;
        auto c = _raw->get(name);
        if (!c) return std::nullopt;
        return c->x() != 0.0;
    }
    std::optional<Coordinates> get_landmark(const std::string& name) const override {
        return _raw ? _raw->get(name) : std::nullopt;
    }
    const NameSet& get_primitives_names() const override { return _names; }

private:
    LandmarkMapPtr _raw;
    NameSet _names;
};

class FakeDetector : public LandmarkDetector {
public:
    explicit FakeDetector(std::string module) : _module(std::move(module)) {}
    ~FakeDetector() override { FacesInView::withdraw(owner_key()); }
    void get_raw_data(RawData& raw_data, cv::Mat& image) override {
        {
            // A detector that runs beside another writes the shared world at the same time.
            std::lock_guard lock(world_mutex());
            ++world().detector_runs[_module];
            world().log.push_back("detect " + _module);
        }
        if (auto parts = world().states.find(_module); parts != world().states.end()) {
            for (const auto& [bodypart, states] : parts->second) {
                for (const auto& [name, state] : states)
                    raw_data.add_landmark(bodypart, name, Coordinates(state ? 1.0 : 0.0, 0.0));
            }
        }
        {
            std::lock_guard lock(world_mutex());
            world().pixels[_module] = image.data;
        }
        auto d = world().draw.find(_module);
        if (d != world().draw.end() && !image.empty()) image.at<unsigned char>(0, 0) = d->second;
        if (auto post = world().posts.find(_module); post != world().posts.end())
            FacesInView::post(owner_key(), {post->second});
        if (auto reads = world().faces_read.find(_module); reads != world().faces_read.end())
            reads->second.push_back(FacesInView::recent_for(owner_key(), 1e9));
        auto t = world().throw_in.find(_module);
        if (t != world().throw_in.end()) throw RuntimeError(t->second);
    }
    bool reads_image() const override { return world().blind.count(_module) == 0; }
    bool runs_beside_others() const override { return world().beside.count(_module) != 0; }
    bool leaves_image_as_it_is() const override { return world().leaves_image.count(_module) != 0; }
    void set_readers_beside(bool beside) override {
        std::lock_guard lock(world_mutex());
        world().readers_beside[_module].push_back(beside);
    }

    static std::mutex& world_mutex() {
        static std::mutex m;
        return m;
    }

private:
    std::string _module;
};

// One ModuleClass per fake module name (its class-level attributes and pre-initialised flag).
inline ModuleClass& fake_module_class(const std::string& module, NameSet trackers = {"Left", "Right"},
                                      std::optional<int> queue = std::nullopt) {
    static std::map<std::string, std::unique_ptr<ModuleClass>> classes;
    auto& slot = classes[module];
    if (!slot) {
        ModuleClass::Attributes a;
        a.name = "Fake" + module;
        a.position_class = position_class<FakePosition>();
        a.gesture_class = [queue](const std::string& name, PositionChecker checker, PositionTrackerPtr tracker) {
            return std::make_shared<Gesture>(name, std::move(checker), std::move(tracker), queue);
        };
        a.landmark_detector_class = [module] { return std::make_unique<FakeDetector>(module); };
        a.tracker_names = std::move(trackers);
        slot = std::make_unique<ModuleClass>(std::move(a));
    }
    return *slot;
}

class FakeModule : public Module {
public:
    explicit FakeModule(const std::string& module, NameSet trackers = {"Left", "Right"})
        : Module(fake_module_class(module, std::move(trackers))) {}
};

// An event that logs every call into world().log as "<name>.<call>" and whose state a test sets.
class LoggingEvent : public GestureEvent {
public:
    LoggingEvent(std::string name, NameSet gestures)
        : GestureEvent(std::move(gestures), {}, {}), _name(std::move(name)) {}

    void set_trigger_functions(const TriggerFunctions&) override {}
    void set_bodypart_names(const BodypartNames&) override {}
    void set_up() override { world().log.push_back(_name + ".set_up"); }
    void update() override {
        world().log.push_back(_name + ".update");
        ++updates;
        if (on_update) on_update(*this);
    }
    bool get_state() override {
        world().log.push_back(_name + ".get_state");
        return state;
    }
    void force_deactivate() override { world().log.push_back(_name + ".force_deactivate"); }
    void notify_gesture_activated(const GesturePtr& g) override {
        world().log.push_back(_name + ".activated " + g->get_name() + "@" + g->get_bodypart_name() + " held " +
                              std::to_string(g->get_frames_held()));
        if (state_follows_gestures) state = true;
    }
    void notify_gesture_deactivated(const GesturePtr& g) override {
        world().log.push_back(_name + ".deactivated " + g->get_name() + "@" + g->get_bodypart_name() + " held " +
                              std::to_string(g->get_frames_held()));
        if (state_follows_gestures) state = false;
    }

    bool state = false;
    bool state_follows_gestures = false;
    int updates = 0;
    std::function<void(LoggingEvent&)> on_update;

private:
    std::string _name;
};

class FakeDisplay : public Display {
public:
    void update_display_element(const std::string& element_name, const Json& properties) override {
        calls.emplace_back(element_name, properties);
    }
    std::vector<std::pair<std::string, Json>> calls;
};

// The entries of the log that start with one of the prefixes, in order.
inline std::vector<std::string> log_of(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& line : world().log) {
        for (const auto& p : prefixes) {
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

}  // namespace gestrel::test
