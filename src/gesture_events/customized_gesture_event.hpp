#pragma once
// Recognises a recorded custom gesture live. It fires "triggered" once when three things come together:
// its voice phrase was heard (the speech event calls notify_audio_flag through the handler
// "CustomizeGestureNotification"), its hand shape gesture(s) are held, and the motion of the attention
// point over a sliding window matches the recorded trace ("customize_gestures/<name>.json"). A phrase
// arms only the events recorded with that phrase, for "customize_gestures/time_setting" seconds of
// matching frames; after any match all these events pause for one window. In test mode every match is
// announced by a box shown on a thread of its own (the frame loop goes on).
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "customize/motion_trace.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class CustomizedGestureEvent : public SimpleGestureEvent {
public:
    explicit CustomizedGestureEvent(EventArgs& args);
    CustomizedGestureEvent(const std::string& gesture_name, const std::string& gesture_type,
                           const std::string& bodypart_name, int fps, const std::string& action_type, int frame_count,
                           double camera_w_h_ratio, const std::string& phrase, const std::string& attention_point,
                           int test_mode);

    // The phrase was heard: arms every event recorded with exactly this phrase.
    static void notify_audio_flag(const std::string& phrase);
    // Tests: forgets heard phrases and the pause.
    static void reset_class_state();

    void update() override;

    int window_size() const { return _window_size; }
    const std::vector<std::size_t>& samples() const { return _samples; }
    const trace::Trace& recorded_trace() const { return _trace; }
    bool armed() const { return _audio_flag; }

protected:
    void _check_state() override;

private:
    // The frame's [angle_left, angle_right, depth] per hand; none when a point is unusable this frame.
    std::optional<trace::FrameFeatures> _frame_record() const;
    void _show_calibration_box() const;

    std::string _gesture_name;
    std::string _gesture_type;
    std::string action_type;
    std::optional<std::string> _left_hand_name, _right_hand_name;
    double _camera_w_h_ratio;
    std::string _phrase;
    std::string _attention_point;
    int _test_mode;
    bool _two_hands_flag;
    trace::Trace _trace;
    bool _audio_flag = false;
    int _timer = 0;
    int _window_size;
    double _threshold = 5;
    std::vector<trace::FrameFeatures> _frame_buffer;  // oldest first
    int window_step;
    std::vector<std::size_t> _samples;
    double _time_setting;
};

// Registers the event type and the handler "CustomizeGestureNotification" (function "notify_audio_flag").
void register_customize_events();
void register_customize_handlers();

}  // namespace gestrel
