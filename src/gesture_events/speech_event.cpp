/*
 * Fires one trigger for a spoken phrase, where the phrase itself serves as both gesture name and
 * trigger name. The entry's arguments decide what the trigger passes: the hotkey names, the
 * phrase, or nothing. The constructor declares that choice for the binding check and update()
 * repeats it, so the two branch chains must be changed together.
 */
#include "gesture_events/speech_event.hpp"

#include "config/checked_value.hpp"
#include "config/errors.hpp"

namespace gestrel::speech {

namespace {

std::optional<std::vector<std::string>> hotkeys(EventArgs& args) {
    // A missing or null combo gives no value, while an empty list gives an empty combo. The empty
    // combo still takes the hotkey branch and passes no arguments.
    const Json combo = args.optional<Json>("hotkey_combo", nullptr);
    if (combo.is_null()) return std::nullopt;
    std::vector<std::string> keys;
    if (!combo.is_array()) {
        throw TypeError(args.place("hotkey_combo") + " must be a list of key names, got " + shown_value(combo));
    }
    for (std::size_t i = 0; i < combo.size(); ++i) {
        if (!combo[i].is_string()) {
            throw TypeError(args.place("hotkey_combo/" + std::to_string(i)) + " must be a key name, got " +
                            shown_value(combo[i]));
        }
        keys.push_back(combo[i].get<std::string>());
    }
    return keys;
}

}  // namespace

SpeechEvent::SpeechEvent(EventArgs& args)
    : SpeechEvent(args.required<std::string>("phrase"), hotkeys(args), args.optional<std::string>("action_type", "")) {}

SpeechEvent::SpeechEvent(std::string phrase, std::optional<std::vector<std::string>> hotkey_combo,
                         std::string action_type)
    : SimpleGestureEvent({phrase}, {phrase}, {"speech"}),
      _phrase(std::move(phrase)),
      _hotkey_combo(std::move(hotkey_combo)),
      _action_type(std::move(action_type)) {
    _gestures["speech"] = {{_phrase, nullptr}};
    // A combo wins over the action type. ["ctrl", "c"] declares two text arguments, so a function
    // that takes only one is refused at binding.
    if (_hotkey_combo) {
        _declare_trigger_arguments(_phrase, std::vector<ArgKind>(_hotkey_combo->size(), ArgKind::text));
    } else if (_action_type == "CustomizedGesture") {
        _declare_trigger_arguments(_phrase, {ArgKind::text});
    } else {
        _declare_trigger_arguments(_phrase, {});
    }
}

void SpeechEvent::_check_state() {
    const auto& table = _gestures["speech"];
    const auto it = table.find(_phrase);
    _state = it != table.end() && it->second != nullptr;
}

// Keeps no record of having fired: each call fires the trigger again.
void SpeechEvent::update() {
    if (_hotkey_combo) {
        TriggerArgs args(_hotkey_combo->begin(), _hotkey_combo->end());
        _call_trigger(_phrase, args);
    } else if (_action_type == "CustomizedGesture") {
        _call_trigger(_phrase, {Json(_phrase)});
    } else {
        _call_trigger(_phrase);
    }
}

}  // namespace gestrel::speech

namespace gestrel {

// Has to run before events are built by name, or "SpeechEvent" is not registered.
void register_speech_events() { GestureEvents::register_event<speech::SpeechEvent>("SpeechEvent"); }

}  // namespace gestrel
