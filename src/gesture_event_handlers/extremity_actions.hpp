#pragma once
// Carries out the extremity trigger events' calls: a key held down while a target is reached, or a key
// press or click when it is left, through the game-input senders, and the target circles on the preview.
// A clear also lets every key held through it go.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/game_input_senders.hpp"

namespace gestrel {

class ExtremityActions {
public:
    explicit ExtremityActions(std::shared_ptr<ExtremityCircles> extremity_circles);

    void trigger_action(const std::string& extremity, const std::string& action_type, long long repeats,
                        const std::optional<std::string>& key);
    void held_action(const std::string& action_type, const std::optional<std::string>& key);
    void release_action(const std::string& extremity, const std::string& action_type, long long repeats,
                        const std::optional<std::string>& key);
    // Without a list: the activated triggers of the settings. Nothing while the circles are shown.
    void set_extremity_circles(const std::optional<std::vector<std::string>>& extremities = std::nullopt);
    void clear_extremity_circles();
    bool circles_displaying() const { return _circles_displaying; }

    game_input::Keyboard& keyboard() { return _keyboard; }
    game_input::Clicker& clicker() { return _clicker; }

private:
    std::shared_ptr<ExtremityCircles> _extremity_circles;
    game_input::Keyboard _keyboard;
    game_input::Clicker _clicker;
    bool _circles_displaying = false;
};

}  // namespace gestrel
