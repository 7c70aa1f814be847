#pragma once
// The handlers of the body game modes: "FpsActions" (first-person modes) and "GamepadActions" (gamepad
// modes) behave alike, call for call. They put the target circles and a "walking" counter on the
// preview, light circles as they are touched, and press and release key lists through a keyboard
// handler of their own. Every key they pressed is let go when the handler goes away (program stop).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gestrel {

class ExerciseDisplay;
class ExtremityCircles;
class Keyboard;

class FpsActions {
public:
    FpsActions(std::shared_ptr<ExerciseDisplay> exercise_display, std::shared_ptr<ExtremityCircles> extremity_circles);
    virtual ~FpsActions();
    FpsActions(const FpsActions&) = delete;
    FpsActions& operator=(const FpsActions&) = delete;

    // Shows the circles and the counter, each only when not shown yet.
    void set_displays(const std::vector<std::string>& extremity_list);
    void walking_trigger_action(long long walking_repeats, const std::vector<std::string>& key_list);
    // Lights the circle, then presses the key when there is one.
    void extremity_trigger_action(const std::string& extremity_name, long long repeats,
                                  const std::optional<std::string>& key = std::nullopt);
    void held_action(const std::vector<std::string>& key_list);
    void extremity_release_action(const std::string& extremity_name, long long repeats,
                                  const std::optional<std::string>& key = std::nullopt);
    void walking_release_action(const std::vector<std::string>& key_list);
    // Takes the circles and the counter off, each only when shown.
    void clear_display();

    bool circles_displaying() const { return _circles_displaying; }
    bool exercises_displaying() const { return _exercises_displaying; }
    Keyboard& keyboard() { return *_keyboard; }

private:
    std::shared_ptr<ExtremityCircles> _extremity_circles;
    std::shared_ptr<ExerciseDisplay> _exercise_display;
    std::unique_ptr<Keyboard> _keyboard;
    bool _circles_displaying = false;
    bool _exercises_displaying = false;
};

class GamepadActions : public FpsActions {
public:
    using FpsActions::FpsActions;
};

// Enters "FpsActions" and "GamepadActions" (slots "fps_actions", "gamepad_actions").
void register_body_game_handlers();

}  // namespace gestrel
