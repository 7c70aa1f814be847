/*
 * Joins each body game event to its effects: a counter or circle update on the preview and key
 * changes through the handler's own keyboard. The trigger and held calls press keys, the release
 * calls let them go, and the two display flags keep repeated set and clear calls from redrawing.
 * The registration at the end offers the same methods under two handler names, each with an object
 * in a slot of its own.
 */
#include "gesture_event_handlers/fps_actions.hpp"

#include "gesture_event_handlers/body_display_slots.hpp"
#include "gesture_event_handlers/exercise_display.hpp"
#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard.hpp"

namespace gestrel {

FpsActions::FpsActions(std::shared_ptr<ExerciseDisplay> exercise_display,
                       std::shared_ptr<ExtremityCircles> extremity_circles)
    : _extremity_circles(std::move(extremity_circles)),
      _exercise_display(std::move(exercise_display)),
      _keyboard(std::make_unique<Keyboard>()) {}

// The keyboard lets go of every key still down when it goes.
FpsActions::~FpsActions() = default;

void FpsActions::set_displays(const std::vector<std::string>& extremity_list) {
    if (!_circles_displaying) {
        // The flag follows the call, so a list that is refused with an exception leaves it false
        // and a later call can still show the circles. While it is true a different extremity_list
        // is ignored; clear_display has to come first.
        _extremity_circles->set_extremity_circles_dict(extremity_list);
        _circles_displaying = true;
    }
    if (!_exercises_displaying) {
        _exercise_display->set_exercise_display(std::vector<std::string>{"walking"});
        _exercises_displaying = true;
    }
}

void FpsActions::walking_trigger_action(long long walking_repeats, const std::vector<std::string>& key_list) {
    _exercise_display->update_exercise_repeats("walking", walking_repeats);
    for (const std::string& key : key_list) _keyboard->key_down(key);
}

void FpsActions::extremity_trigger_action(const std::string& extremity_name, long long repeats,
                                          const std::optional<std::string>& key) {
    _extremity_circles->update_extremity_circle(extremity_name, repeats, true);
    if (key) _keyboard->key_down(*key);
}

// Presses the keys again without touching the counter, so holding a pose does not count as another
// repeat.
void FpsActions::held_action(const std::vector<std::string>& key_list) {
    for (const std::string& key : key_list) _keyboard->key_down(key);
}

void FpsActions::extremity_release_action(const std::string& extremity_name, long long repeats,
                                          const std::optional<std::string>& key) {
    _extremity_circles->update_extremity_circle(extremity_name, repeats, false);
    if (key) _keyboard->key_up(*key);
}

// Only the keys in key_list go up, so the caller has to name the ones it pressed; a key left out
// stays as it is.
void FpsActions::walking_release_action(const std::vector<std::string>& key_list) {
    for (const std::string& key : key_list) _keyboard->key_up(key);
}

// Touches the preview only: keys that are down stay down until a release call or the end of the
// keyboard.
void FpsActions::clear_display() {
    if (_circles_displaying) {
        _extremity_circles->clear_extremity_circles();
        _circles_displaying = false;
    }
    if (_exercises_displaying) {
        _exercise_display->clear_exericse_display();
        _exercises_displaying = false;
    }
}

namespace {

// Actions picks the class to create, while the methods are bound through the base FpsActions, so
// one list of bindings serves both classes. The names declared here are what check_handler_func
// tests without building anything, so they must match the names bound below.
template <class Actions>
void register_actions(const char* handler_name, const char* slot_name, const std::string& error_suffix) {
    GestureEventHandlers::register_handler(
        handler_name, error_suffix,
        {"set_displays", "walking_trigger_action", "extremity_trigger_action", "held_action",
         "extremity_release_action", "walking_release_action", "clear_display"},
        [slot_name](HandlerContext& ctx) {
            auto display = shared_exercise_display(ctx);
            auto circles = shared_extremity_circles(ctx);
            // The builder runs for every function looked up, so the object is requested by slot
            // name instead of being made anew here; the display flags and held keys belong to that
            // object.
            std::shared_ptr<FpsActions> h =
                ctx.slot<Actions>(slot_name, [&] { return std::make_shared<Actions>(display, circles); });
            using A = FpsActions;
            return HandlerFunctions{
                trigger_method("set_displays", h, &A::set_displays, {arg("extremity_list")}),
                trigger_method("walking_trigger_action", h, &A::walking_trigger_action,
                               {arg("walking_repeats"), arg("key_list")}),
                trigger_method("extremity_trigger_action", h, &A::extremity_trigger_action,
                               {arg("extremity_name"), arg("repeats"), arg("key", nullptr)}),
                trigger_method("held_action", h, &A::held_action, {arg("key_list")}),
                trigger_method("extremity_release_action", h, &A::extremity_release_action,
                               {arg("extremity_name"), arg("repeats"), arg("key", nullptr)}),
                trigger_method("walking_release_action", h, &A::walking_release_action, {arg("key_list")}),
                trigger_method("clear_display", h, &A::clear_display),
            };
        });
}

}  // namespace

void register_body_game_handlers() {
    register_actions<FpsActions>("FpsActions", "fps_actions", " from FpsActions");
    // The gamepad entry has no suffix: its error text ends with the function name.
    register_actions<GamepadActions>("GamepadActions", "gamepad_actions", "");
}

}  // namespace gestrel
