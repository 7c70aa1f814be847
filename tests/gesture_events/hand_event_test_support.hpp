#pragma once
// Frame scripts for hand events: a driver that plays the model's part for one event (gesture notices,
// gesture updates, event updates while active, set-up and removal), scripted hand gestures that record
// a hand position per frame, and trigger functions that log every call with its frame.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/json.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "gesture_events/simple_gesture_event.hpp"
#include "hand_module/hand_position.hpp"
#include "hand_module/hand_test_support.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

// The open hand with the wrist moved so that the palm height is h.
inline Points hand_with_palm_height(double h, Points points = open_hand()) {
    const Coordinates base = points.at("middle_base");
    points.insert_or_assign("wrist", Coordinates(base.x(), base.y() + h, base.z()));
    return points;
}

inline Points with(Points points, const std::string& name, Coordinates c) {
    points.insert_or_assign(name, c);
    return points;
}

inline PositionPtr hand_position(const Points& points) {
    static const NameSet kNoPrimitives;
    return std::make_shared<const HandPosition>(landmark_map(points), &kNoPrimitives);
}

// The position of a hand out of view.
inline PositionPtr no_hand() {
    static const NameSet kNoPrimitives;
    return std::make_shared<const HandPosition>(nullptr, &kNoPrimitives);
}

// A live hand gesture whose positions the script hands it, one per frame.
class ScriptedGesture : public Gesture {
public:
    ScriptedGesture(std::string name, PositionTrackerPtr tracker)
        : Gesture(
              std::move(name), [](const PositionPtr&) { return true; }, std::move(tracker)) {}
    void hold(PositionPtr position) {
        _positions.push_back(std::move(position));
        ++_frames_held;
    }
};

struct Call {
    int frame;
    std::string trigger;
    TriggerArgs args;
};

// One held gesture in one frame: on which hand, which gesture, with which landmarks.
struct Held {
    std::string bodypart;
    std::string gesture;
    Points points = open_hand();
    PositionPtr position = nullptr;     // recorded in place of a hand position built from points
    bool began_before_watched = false;  // made on the first frame its primitives were watched
};

class EventDriver {
public:
    explicit EventDriver(SimpleGestureEvent& event) : _event(event) {}

    // A trigger function per name that logs its calls (any arguments).
    TriggerFunction logger(const std::string& trigger) {
        return TriggerFunction(
            trigger, {},
            [this, trigger](const TriggerArgs& args) {
                calls.push_back(Call{_frame, trigger, args});
            },
            ArgKind::any);
    }
    // Binds the named triggers to loggers and the body-part names.
    void bind(const std::vector<std::string>& triggers, const BodypartNames& names) {
        TriggerFunctions funcs;
        for (const std::string& t : triggers) funcs[t] = logger(t);
        _event.set_trigger_functions(funcs);
        _event.set_bodypart_names(names);
    }
    // The model's switch-in: set_up, notices of the gestures already held, state check.
    void switch_in() {
        _event.set_up();
        for (const auto& [key, gesture] : _live) _event.notify_gesture_activated(gesture);
        _active = _event.get_state();
    }
    // One frame: each hand's tracker sees the hand (with the held points, or open when it holds
    // nothing) unless it is out of view; new gestures start (notice), held ones record their position,
    // ended ones end (notice; an ended gesture of a hand out of view records its empty position first);
    // then the event updates if active. Before switch_in, only the gestures change.
    void frame(const std::vector<Held>& held, bool switched_in = true, const NameSet& out_of_view = {}) {
        ++_frame;
        for (const Held& h : held) tracker(h.bodypart);
        for (auto& [bodypart, tracker] : _trackers) {
            RawData raw;
            if (out_of_view.count(bodypart) == 0) {
                Points points = open_hand();
                for (const Held& h : held) {
                    if (h.bodypart == bodypart) points = h.points;
                }
                for (const auto& [name, c] : points) raw.add_landmark(bodypart, name, c);
            }
            tracker->update(raw);
        }
        std::map<std::string, std::shared_ptr<ScriptedGesture>> next;
        for (const Held& h : held) {
            const std::string key = h.bodypart + "/" + h.gesture;
            auto it = _live.find(key);
            std::shared_ptr<ScriptedGesture> gesture;
            if (it != _live.end()) {
                gesture = it->second;
            } else {
                gesture = std::make_shared<ScriptedGesture>(h.gesture, tracker(h.bodypart));
                if (h.began_before_watched) gesture->mark_began_before_watched();
                // As a factory does: the gesture learns how long its hand went without it.
                auto& record = _ends[key];
                if (!record) record = std::make_shared<Gesture::EndRecord>();
                gesture->follow_record(record);
                if (switched_in) {
                    _event.notify_gesture_activated(gesture);
                    _active = _event.get_state();
                }
            }
            gesture->hold(h.position ? h.position : hand_position(h.points));
            next[key] = gesture;
        }
        for (const auto& [key, gesture] : _live) {
            if (next.count(key) == 0 && out_of_view.count(gesture->get_bodypart_name()) != 0) {
                gesture->hold(no_hand());
            }
            if (next.count(key) == 0) gesture->note_ended();
            if (next.count(key) == 0 && switched_in) {
                _event.notify_gesture_deactivated(gesture);
                _active = _event.get_state();
            }
        }
        _live = std::move(next);
        if (switched_in && _active) {
            _event.update();
            _active = _event.get_state();
        }
    }
    void remove() {
        ++_frame;
        _event.force_deactivate();
    }
    bool active() const { return _active; }
    int frame_number() const { return _frame; }

    // "frame:trigger" or "frame:trigger(args)" per call, frames counted after first_frame; numbers as
    // their JSON text.
    std::vector<std::string> log(int first_frame = 0) const {
        std::vector<std::string> out;
        for (const Call& c : calls) {
            std::string s = std::to_string(c.frame - first_frame) + ":" + c.trigger;
            if (!c.args.empty()) {
                const std::string dumped = Json(c.args).dump();
                s.append(1, '(').append(dumped, 1, dumped.size() - 2).append(1, ')');
            }
            out.push_back(s);
        }
        return out;
    }

    std::vector<Call> calls;

private:
    const PositionTrackerPtr& tracker(const std::string& bodypart) {
        auto& t = _trackers[bodypart];
        if (!t) t = std::make_shared<PositionTracker>(bodypart, position_class<HandPosition>());
        return t;
    }

    SimpleGestureEvent& _event;
    std::map<std::string, PositionTrackerPtr> _trackers;  // one per hand, shared by its gestures
    std::map<std::string, std::shared_ptr<ScriptedGesture>> _live;
    std::map<std::string, std::shared_ptr<Gesture::EndRecord>> _ends;  // per hand and gesture, as a factory's
    bool _active = false;
    int _frame = 0;
};

// A private data folder with the shipped settings, read afresh; settings changed per test.
class HandEventTest : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }
    static void set(const std::string& key, const Json& value) { Config::get_editor().update(key, value); }

    TempDataDir data_dir;
};

}  // namespace gestrel::test
