#pragma once
// The gesture event of a voice command: listens to the speech gesture named by its phrase and calls
// its one trigger (keyed by the phrase) once in the frame the gesture forms: with the hotkey's key
// names when "hotkey_combo" is given, with the phrase when "action_type" is "CustomizedGesture", with
// nothing otherwise.
#include <optional>
#include <string>
#include <vector>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel::speech {

class SpeechEvent : public SimpleGestureEvent {
public:
    explicit SpeechEvent(EventArgs& args);
    SpeechEvent(std::string phrase, std::optional<std::vector<std::string>> hotkey_combo, std::string action_type);

    void update() override;
    const std::string& phrase() const { return _phrase; }

protected:
    void _check_state() override;

private:
    std::string _phrase;
    std::optional<std::vector<std::string>> _hotkey_combo;
    std::string _action_type;
};

}  // namespace gestrel::speech
