/*
 * Matches live hand motion against a recorded trace once a spoken phrase has armed the event. A
 * heard phrase goes into a class-wide set; _check_state() latches it into the event's own flag and
 * then reports whether the watched gestures are held. update() turns a frame into features, slides
 * a window over them and compares sampled key frames with the trace. The phrases and the pause
 * after a match are shared by the whole class, while the timer, buffer and latch belong to one
 * event. _check_state() has to run before update() for a new phrase to count.
 */
#include "gesture_events/customized_gesture_event.hpp"

#include <atomic>
#include <cmath>
#include <iostream>
#include <thread>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_events/hand_event_support.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

namespace {

// Class-wide state: the phrases heard and not yet timed out, and the pause after a match.
std::set<std::string> g_heard_phrases;
bool g_delay = false;
int g_time_count = 0;
// Every custom gesture name an event of the class was made for, in this process.
NameSet g_gesture_types;

// Atomic because the caller showing a box sets it and the box's own thread clears it.
std::atomic<bool> g_box_open{false};

// Returns a copy of the whole set, so the base also receives the names of events built earlier:
// after "wave", a two-hand "clap" passes wave, clap_Left and clap_Right.
NameSet with_gesture_types(const std::vector<std::string>& names) {
    for (const std::string& n : names) g_gesture_types.insert(n);
    return g_gesture_types;
}

}  // namespace

CustomizedGestureEvent::CustomizedGestureEvent(EventArgs& args)
    : CustomizedGestureEvent(args.required<std::string>("gesture_name"), args.required<std::string>("gesture_type"),
                             args.required<std::string>("bodypart_name"), args.required_integer("fps", 1, 1000),
                             args.required<std::string>("action_type"),
                             args.required_integer("frame_count", 1, 1000000),
                             args.required_number("camera_w_h_ratio", 0.01, 100), args.required<std::string>("phrase"),
                             args.required<std::string>("attention_point"), args.required<int>("test_mode")) {}

CustomizedGestureEvent::CustomizedGestureEvent(const std::string& gesture_name, const std::string& gesture_type,
                                               const std::string& bodypart_name, int fps, const std::string& action,
                                               int frame_count, double camera_w_h_ratio, const std::string& phrase,
                                               const std::string& attention_point, int test_mode)
    : SimpleGestureEvent(with_gesture_types(bodypart_name == "Both" ? std::vector<std::string>{gesture_name + "_Left",
                                                                                               gesture_name + "_Right"}
                                                                    : std::vector<std::string>{gesture_name}),
                         {"triggered"}, {}),
      _gesture_name(gesture_name),
      _gesture_type(gesture_type),
      action_type(action),
      _camera_w_h_ratio(camera_w_h_ratio),
      _phrase(phrase),
      _attention_point(attention_point),
      _test_mode(test_mode),
      _two_hands_flag(bodypart_name == "Both") {
    // fps divides frame_count further down, so zero has to be stopped before that.
    if (fps < 1)
        throw ValueError("CustomizedGestureEvent " + gesture_name + ": \"fps\" must be at least 1, got " +
                         std::to_string(fps));
    if (frame_count < 1) {
        throw ValueError("CustomizedGestureEvent " + gesture_name + ": \"frame_count\" must be at least 1, got " +
                         std::to_string(frame_count));
    }
    // NaN fails the comparison and infinity the second test, so both are refused along with zero
    // and negative ratios.
    if (!(camera_w_h_ratio > 0) || !std::isfinite(camera_w_h_ratio)) {
        throw ValueError("CustomizedGestureEvent " + gesture_name + ": \"camera_w_h_ratio\" must be above 0");
    }
    // The null entries are made now because _check_state() reads them with at(), which throws for
    // an absent key. The two optional names are set only here, so they may be dereferenced only
    // when _two_hands_flag is true.
    if (_two_hands_flag) {
        _left_hand_name = gesture_name + "_Left";
        _right_hand_name = gesture_name + "_Right";
        _gestures["dom_hand"][*_left_hand_name] = nullptr;
        _gestures["off_hand"][*_right_hand_name] = nullptr;
    } else {
        _gestures[gesture_type][gesture_name] = nullptr;
    }
    const std::string trace_file = "customize_gestures/" + gesture_name + ".json";
    JSONEditor reader(trace_file);
    _trace = trace::from_json(reader.get_all_data(), reader.path());
    // The window is the recording's length rounded up to whole seconds, and at least two. At 30
    // fps, 70 frames give 3 seconds and a window of 90, while 10 frames give 2 seconds and 60.
    // Without the cast the integer division would drop the fraction before ceil sees it.
    const int seconds = std::max(static_cast<int>(std::ceil(static_cast<double>(frame_count) / fps)), 2);
    _window_size = seconds * fps;
    window_step = _window_size;
    _samples = trace::key_frame_indices(static_cast<std::size_t>(_window_size));
    // Seconds become a number of update() calls, the unit _timer counts in: 10 seconds at 30 fps
    // is 300.
    _time_setting = Config::number("customize_gestures/time_setting", 0, 3600) * fps;
    // The declared kinds have to agree with the calls in update(): "Point" passes x and y, other
    // action types pass nothing.
    if (action_type == "Point") {
        _declare_trigger_arguments("triggered", {ArgKind::number, ArgKind::number});
    } else {
        _declare_trigger_arguments("triggered", {});
    }
}

// Touches no event directly; each one picks the phrase up in its next _check_state(). Hearing it
// again while an event is armed changes nothing, since the set already holds it and _timer is not
// restarted.
void CustomizedGestureEvent::notify_audio_flag(const std::string& phrase) {
    g_heard_phrases.insert(phrase);
    std::cout << "detected " << phrase << std::endl;
}

// Events that have already latched a phrase stay armed, because their own flag and timer are not
// reset here.
void CustomizedGestureEvent::reset_class_state() {
    g_heard_phrases.clear();
    g_delay = false;
    g_time_count = 0;
}

// The latch keeps the event armed even if another event with the same phrase times out first and
// erases it from the set. Until it is armed, held gestures do not make the state true.
void CustomizedGestureEvent::_check_state() {
    if (g_heard_phrases.count(_phrase) != 0) _audio_flag = true;
    if (!_audio_flag) {
        _state = false;
        return;
    }
    if (_two_hands_flag) {
        _state = _gestures.at("dom_hand").at(*_left_hand_name) != nullptr &&
                 _gestures.at("off_hand").at(*_right_hand_name) != nullptr;
    } else {
        _state = _gestures.at(_gesture_type).at(_gesture_name) != nullptr;
    }
}

// All or nothing: one absent gesture or unusable point discards the frame for both hands, so a
// stored record has a feature for each watched gesture. Discarded frames leave no hole, so the
// window counts usable frames, not elapsed ones.
std::optional<trace::FrameFeatures> CustomizedGestureEvent::_frame_record() const {
    trace::FrameFeatures record;
    for (const auto& [type, gestures] : _gestures) {
        for (const auto& [name, gesture] : gestures) {
            if (gesture == nullptr) return std::nullopt;
            const HandPosition& position = hand_events::last_hand_position(gesture);
            const auto wrist = position.get_landmark("wrist");
            const auto base = position.get_landmark("middle_base");
            const auto point = position.get_landmark(_attention_point);
            if (!wrist || !base || !point) return std::nullopt;
            const trace::Feature f = trace::attention_feature(*wrist, *base, *point, _camera_w_h_ratio);
            // A point in a top corner has no angles: the frame is left out.
            if (!trace::is_finite(f)) return std::nullopt;
            record.emplace_back(gesture->get_bodypart_name(), f);
        }
    }
    // The trace file lists "Left" before "Right"; the record follows it.
    std::sort(record.begin(), record.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return record;
}

void CustomizedGestureEvent::update() {
    if (_audio_flag && _timer < _time_setting) {
        // Counts frames without a usable record and frames of the pause as well, so both use up
        // the armed time.
        ++_timer;
        if (auto record = _frame_record()) _frame_buffer.push_back(std::move(*record));
        // Frames seen during the pause are thrown away, so the next window starts empty. With a
        // window of 60 and one event updating, 61 updates raise the count from 0 to 61 and the
        // 62nd ends the pause.
        if (g_delay) {
            _frame_buffer.clear();
            if (g_time_count <= window_step) {
                ++g_time_count;
            } else {
                g_time_count = 0;
                g_delay = false;
                return;
            }
        }
        if (_frame_buffer.size() != static_cast<std::size_t>(_window_size)) return;
        std::vector<trace::FrameFeatures> key_frames;
        key_frames.reserve(_samples.size());
        for (std::size_t index : _samples) key_frames.push_back(_frame_buffer[index]);
        const trace::Trace live = trace::translate_into_diff(key_frames);
        // A window without real motion is refused before the comparison. Dropping just the oldest
        // frame leaves the buffer one short, so the next usable frame fills it again and the
        // window slides by one.
        if (trace::check_if_static(live) || !trace::check_similarity(live, _trace, _threshold)) {
            _frame_buffer.erase(_frame_buffer.begin());
            return;
        }
        // The pause begins before the trigger is called, so it is already in force while the
        // handlers run.
        g_delay = true;
        g_time_count = 0;
        if (action_type == "Point") {
            // The hand that is there: the one-hand gesture, or the first hand of a two-hand one.
            for (const auto& [type, gestures] : _gestures) {
                for (const auto& [name, gesture] : gestures) {
                    if (gesture == nullptr) continue;
                    const auto point = hand_events::last_hand_position(gesture).get_landmark(_attention_point);
                    if (point) {
                        _call_trigger("triggered", {point->x(), point->y()});
                        if (_test_mode == 1) _show_calibration_box();
                        return;
                    }
                }
            }
            return;
        }
        _call_trigger("triggered");
        if (_test_mode == 1) _show_calibration_box();
        return;
    }
    // Reached only when the armed branch above is not taken, as its paths all return. The phrase
    // must leave the set together with the flag, or the next _check_state() would arm the event
    // again at once.
    if (_timer >= _time_setting) {
        _timer = 0;
        g_heard_phrases.erase(_phrase);
        _audio_flag = false;
        std::cout << "time out" << std::endl;
    }
}

void CustomizedGestureEvent::_show_calibration_box() const {
    // One box at a time, on a thread of its own, so the frame loop is never held.
    bool expected = false;
    // Only the caller that turns false into true goes on; matches made while a box is open show no
    // second one.
    if (!g_box_open.compare_exchange_strong(expected, true)) return;
    // The thread captures the desktop pointer and not this event, so it may outlive the event.
    std::thread([desktop = platform::desktop_ptr()] {
        // An exception leaving a thread would end the process. Catching it here also lets the flag
        // be cleared after a failed box, so later ones can open.
        try {
            desktop->message_box("OK", "Customize gesture calibration", 0);
        } catch (...) {
        }
        g_box_open.store(false);
    }).detach();
}

void register_customize_events() { GestureEvents::register_event<CustomizedGestureEvent>("CustomizedGestureEvent"); }

void register_customize_handlers() {
    // The handler calls a static function and needs no event object; the phrase arrives as its one
    // argument.
    GestureEventHandlers::register_handler(
        "CustomizeGestureNotification", " from CustomizedGestureEvent", {"notify_audio_flag"}, [](HandlerContext&) {
            return HandlerFunctions{trigger_lambda(
                "notify_audio_flag", [](std::string phrase) { CustomizedGestureEvent::notify_audio_flag(phrase); },
                {arg("phrase")})};
        });
}

}  // namespace gestrel
