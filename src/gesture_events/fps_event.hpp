#pragma once
// The body game modes: walking on the spot holds walking keys, target circles touched by an extremity
// act as walking circles or buttons. Triggers (all seven must be bound; meant for "FpsActions" or
// "GamepadActions"): "set_displays"(circles), "walking_triggered"(repeats, keys), "extremity_triggered"
// (circle, repeats[, key]), "held"(keys), "extremity_released"(circle, repeats[, key]),
// "walking_released"(keys), "clear"().
//
// Three variants per family, told apart by how walking chooses its keys:
//   1: the walking circle touched last chooses the one walking key (first: the up-walking circle's key);
//   2: walking holds the keys of the walking circles touched at that moment;
//   3: every circle is a button; walking always holds the up-walking circle's key.
// When the mode is left, buttons and walking keys still held are released before "clear"; a change of
// the walking key while walking releases the old key first.
#include <optional>
#include <string>
#include <vector>

#include "gesture_events/extremity_walking_event.hpp"
#include "gesture_events/gesture_events.hpp"

namespace gestrel {

class FpsModeEvent : public ExtremityWalkingEvent {
public:
    using KeyList = std::vector<std::string>;
    enum class Variant { one, two, three };
    // Where a family reads its keys and which circles it shows.
    struct Family {
        const char* walking_keys_path;
        const char* button_keys_path;
        std::vector<std::string> circles;       // passed to "set_displays"
        std::vector<std::string> circles_left;  // for a current mode named "...left...", none: always `circles`
    };

    // RuntimeError unless every trigger is bound.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void set_up() override;
    void update() override;
    void force_deactivate() override;

    const std::map<std::string, std::string>& button_keys() const { return _button_keys; }
    const std::map<std::string, std::string>& walking_keys() const { return _walking_keys; }

protected:
    FpsModeEvent(NameSet gesture_types, Family family, Variant variant);

    void _set_extremity_keys();
    // The walking keys of variants 1 and 3; none: the keys of the walking circles touched (variant 2).
    std::optional<KeyList> _key_list() const;
    // Key names of the walking circles in `dict`, in walking-map order.
    KeyList _default_walking_keys(const std::vector<std::string>& dict) const;
    // Non-walking gesture types: all (none) or only the activated ones (true).
    std::vector<std::string> _get_extremity_dict(std::optional<bool> state_of_extremities) const;
    // The circle's name as the preview shows it.
    std::string _display_name(const std::string& gesture_type) const;
    bool _walking_held() const;

    void _check_triggered() override;
    void _extremity_trigger_action(const std::string& gesture_type) override;
    void _walking_trigger_action(std::optional<KeyList> key_list);
    void _check_held(std::optional<KeyList> key_list);
    void _hold_action(const std::string& gesture_type, const std::vector<std::string>& extremity_dict,
                      std::optional<KeyList> key_list);
    void _check_released() override;
    void _extremity_release_action(const std::string& gesture_type) override;
    void _hold_walking_after_release(std::optional<KeyList> key_list);
    void _walking_hold_action(std::optional<KeyList> key_list);
    void _walking_release_action(std::optional<KeyList> key_list);

    Family _family;
    Variant _variant;
    std::map<std::string, std::string> _button_keys;  // gesture type -> key
    std::map<std::string, std::string> _shown_as;     // circle name -> name on the preview ("_rh" lists)
};

// First-person family ("events/fps_mode_keys/..."): the circle list depends on the current mode's name.
class FpsMode1Event : public FpsModeEvent {
public:
    explicit FpsMode1Event(EventArgs&);
    FpsMode1Event();
};
class FpsMode2Event : public FpsModeEvent {
public:
    explicit FpsMode2Event(EventArgs&);
    FpsMode2Event();
};
class FpsMode3Event : public FpsModeEvent {
public:
    explicit FpsMode3Event(EventArgs&);
    FpsMode3Event();
};

// Gamepad family ("events/gamepad_mode_keys/..."): four more button circles, one fixed circle list.
class GamepadModeEvent : public FpsModeEvent {
protected:
    GamepadModeEvent(NameSet gesture_types, Variant variant);
};
class GamepadMode1Event : public GamepadModeEvent {
public:
    explicit GamepadMode1Event(EventArgs&);
    GamepadMode1Event();
};
class GamepadMode2Event : public GamepadModeEvent {
public:
    explicit GamepadMode2Event(EventArgs&);
    GamepadMode2Event();
};
class GamepadMode3Event : public GamepadModeEvent {
public:
    explicit GamepadMode3Event(EventArgs&);
    GamepadMode3Event();
};

void register_body_game_events();

}  // namespace gestrel
