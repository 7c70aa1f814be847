#pragma once
// Carries out the walking event's calls: the walking key down and up through a game-input sender, the
// "walking" counter and the four walking circles on the preview. The sender remembers what it holds:
// a key down of a new key first lets the old one go, and a release or a clear lets every held key go,
// so no key stays down after a mode switch or a stop.
#include <memory>
#include <string>

#include "gesture_event_handlers/exercise_display.hpp"
#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/game_input_senders.hpp"

namespace gestrel {

class ExtremityWalkingActions {
public:
    ExtremityWalkingActions(std::shared_ptr<ExerciseDisplay> exercise_display,
                            std::shared_ptr<ExtremityCircles> extremity_circles);

    void walking_trigger_action(long long repeats, const std::string& current_key);
    void extremity_trigger_action(const std::string& extremity_name, long long repeats);
    void held_action(const std::string& current_key);
    void extremity_release_action(const std::string& extremity_name, long long repeats);
    void walking_release_action(const std::string& current_key);
    void set_displays();
    void clear_display();

    game_input::Keyboard& keyboard() { return _keyboard; }

private:
    void _hold(const std::string& key);

    std::shared_ptr<ExtremityCircles> _extremity_circles;
    std::shared_ptr<ExerciseDisplay> _exercise_display;
    game_input::Keyboard _keyboard;
    bool _circles_displaying = false;
    bool _exercises_displaying = false;
};

}  // namespace gestrel
