#pragma once
// Frame scripts for body events: a driver that plays the model's part for one event (gesture start and
// end notices before the update, updates while the event is active), a scripted clock, and trigger
// functions that log every call with its frame.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "gesture_events/body_event_clock.hpp"
#include "gesture_events/simple_gesture_event.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

struct BodyCall {
    int frame;
    std::string trigger;
    TriggerArgs args;
    bool operator==(const BodyCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const BodyCall& c) {
    return os << c.frame << " " << c.trigger << Json(c.args).dump();
}

class BodyEventDriver {
public:
    explicit BodyEventDriver(SimpleGestureEvent& event, double frame_seconds = 0.1)
        : _event(event), _frame_seconds(frame_seconds), _tracker(std::make_shared<PositionTracker>("body", nullptr)) {}

    void bind(const std::vector<std::string>& triggers) {
        TriggerFunctions funcs;
        for (const std::string& t : triggers) {
            funcs[t] = TriggerFunction(
                t, {},
                [this, t](const TriggerArgs& args) {
                    calls.push_back(BodyCall{_frame, t, args});
                },
                ArgKind::any);
        }
        _event.set_trigger_functions(funcs);
        _event.set_bodypart_names({{"body", "body"}});
    }

    // One frame at time frame * frame_seconds with these gestures present.
    void frame(const std::set<std::string>& present) {
        ++_frame;
        _now = _frame * _frame_seconds;
        for (auto it = _live.begin(); it != _live.end();) {
            if (!present.contains(it->first)) {
                _event.notify_gesture_deactivated(it->second);
                it = _live.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& g : present) {
            if (_live.contains(g)) continue;
            auto gesture = std::make_shared<Gesture>(
                g, [](const PositionPtr&) { return true; }, _tracker);
            _live[g] = gesture;
            _event.notify_gesture_activated(gesture);
        }
        if (_event.get_state()) _event.update();
    }
    void frames(int n, const std::set<std::string>& present) {
        for (int i = 0; i < n; ++i) frame(present);
    }
    double now() const { return _now; }
    int current_frame() const { return _frame; }
    std::vector<BodyCall> calls;

private:
    SimpleGestureEvent& _event;
    double _frame_seconds;
    PositionTrackerPtr _tracker;
    std::map<std::string, GesturePtr> _live;
    int _frame = 0;
    double _now = 0.0;
};

// A temporary data folder, fresh settings and a scripted clock that the driver's frames advance.
class BodyEventTest : public testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        body_events::set_clock([this] { return _clock; });
    }
    void TearDown() override {
        body_events::set_clock({});
        Config::reset_for_tests();
    }
    static void set(const std::string& path, const Json& value) { Config::get_editor().update(path, value); }
    // Runs a frame of `driver` with the clock at its time.
    void frame(BodyEventDriver& driver, const std::set<std::string>& present) {
        _clock = (driver.current_frame() + 1) * _frame_seconds;
        driver.frame(present);
    }
    void frames(BodyEventDriver& driver, int n, const std::set<std::string>& present) {
        for (int i = 0; i < n; ++i) frame(driver, present);
    }
    // Plays the script (one set of present gestures per frame), forces the event off and returns the
    // triggers it called then.
    std::vector<std::string> calls_at_force(SimpleGestureEvent& event, const std::vector<std::string>& triggers,
                                            const std::vector<std::set<std::string>>& script) {
        BodyEventDriver d(event);
        d.bind(triggers);
        for (const auto& present : script) frame(d, present);
        const auto before = d.calls.size();
        event.force_deactivate();
        std::vector<std::string> names;
        for (std::size_t i = before; i < d.calls.size(); ++i) names.push_back(d.calls[i].trigger);
        return names;
    }
    double _clock = 0.0;
    double _frame_seconds = 0.1;
    TempDataDir _data;
};

}  // namespace gestrel::test
