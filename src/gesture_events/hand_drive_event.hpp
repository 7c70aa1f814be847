#pragma once
// Two-hand driving: while both hands show "hand_drive", the pose of the two hands chooses a direction
// whose button value is held through "press" until "release". The off hand counts as the left hand,
// the dominant one as the right. Held values are released when the pose ends, the direction changes
// or the event is removed. A "hand_drive" already held when the event is switched in gives nothing until
// made again (FreshHoldings). Entries:
//   HandDriveRotateEvent          "args": {"buttons": {"Left": "a", "Right": "d"}, "threshold": 5}
//   HandDriveForwardBackwardEvent "args": {"buttons": {"Up": "w", "Down": "s"}, "threshold": 0.3}
//   HandDriveUpDownEvent          "args": {"buttons": {"Up": "e", "Down": "q"}}
//   "bodypart_names_to_type": {"Right": "dom_hand", "Left": "off_hand"},
//   "triggers": {"press": ["Keyboard", "key_down"], "release": ["Keyboard", "key_up"]}
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gesture_events/fresh_pose_event.hpp"
#include "gesture_events/gesture_events.hpp"
#include "hand_module/hand_position.hpp"

namespace gestrel {

// Direction name -> [value handed to the triggers, pressed], in the order of the events file.
class HeldButtons {
public:
    explicit HeldButtons(const Json& buttons);
    // Presses the named entry (when it is not held) and releases every other held one, in map order;
    // no name releases all. Flags change before the trigger is called.
    template <class Press, class Release>
    void choose(const std::optional<std::string>& name, Press&& press, Release&& release) {
        for (auto& [key, entry] : _entries) {
            if (name && key == *name) {
                if (!entry.pressed) {
                    entry.pressed = true;
                    press(entry.value);
                }
            } else if (entry.pressed) {
                entry.pressed = false;
                release(entry.value);
            }
        }
    }
    bool any_pressed() const;
    bool pressed(const std::string& name) const;
    // The kind of the values ("text" when all are texts).
    ArgKind value_kind() const;

private:
    struct Entry {
        Json value;
        bool pressed = false;
    };
    std::vector<std::pair<std::string, Entry>> _entries;
};

class HandDriveEvent : public FreshPoseEvent {
public:
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void force_deactivate() override;
    bool pressed(const std::string& direction) const { return _buttons.pressed(direction); }

protected:
    HandDriveEvent(const Json& buttons, const std::string& event_class);

    void _check_state() override;
    // The key step for a direction or none.
    void _trigger_keys(const std::optional<std::string>& direction);
    const HandPosition& _hand(const char* bodypart_type) const;

    HeldButtons _buttons;
    std::string _event_class;
};

class HandDriveRotateEvent : public HandDriveEvent {
public:
    explicit HandDriveRotateEvent(EventArgs& args);
    HandDriveRotateEvent(const Json& buttons, double threshold);
    void update() override;

    // Degrees from the squared coordinate differences: atan2(dy², dx²).
    static double calculate_angles(const Coordinates& hand, const Coordinates& midpoint);
    std::optional<std::string> check_direction(const Coordinates& left, const Coordinates& right) const;

private:
    double _movement_threshold;
};

class HandDriveForwardBackwardEvent : public HandDriveEvent {
public:
    explicit HandDriveForwardBackwardEvent(EventArgs& args);
    HandDriveForwardBackwardEvent(const Json& buttons, double threshold);
    void update() override;

private:
    bool _thumb_pressed(const HandPosition& hand) const;
    double _movement_threshold;
};

class HandDriveUpDownEvent : public HandDriveEvent {
public:
    explicit HandDriveUpDownEvent(EventArgs& args);
    explicit HandDriveUpDownEvent(const Json& buttons);
    void update() override;
};

}  // namespace gestrel
