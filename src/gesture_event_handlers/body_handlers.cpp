/*
 * Registers three handler entries, each with a name, a text, a list of function names and a lambda
 * that binds them. When the lambda runs it takes the shared display or circles from the context,
 * gets its handler from a named slot and returns the handler's methods wrapped as trigger
 * functions. The walking entry uses the same two shared objects as the other entries, so they draw
 * on common state. Only the extremity entry adds switch hooks and shows something while binding.
 */
#include "gesture_event_handlers/body_handlers.hpp"

#include "gesture_event_handlers/body_display_slots.hpp"
#include "gesture_event_handlers/exercise_actions.hpp"
#include "gesture_event_handlers/extremity_actions.hpp"
#include "gesture_event_handlers/extremity_walking_actions.hpp"

namespace gestrel {

void register_body_handlers() {
    // The five names listed here come back in the same order in the HandlerFunctions below;
    // renaming or adding a function means changing both places.
    GestureEventHandlers::register_handler(
        "ExtremityActions", " from ExtremityActions",
        {"set_extremity_circles", "trigger_action", "held_action", "release_action", "clear_extremity_circles"},
        [](HandlerContext& ctx) {
            auto circles = shared_extremity_circles(ctx);
            // The hooks are added inside the slot's maker, so they come once with each handler
            // made rather than again at every binding.
            auto h = ctx.slot<ExtremityActions>("extremity_actions", [&] {
                auto made = std::make_shared<ExtremityActions>(circles);
                // A switch that is refused must not leave the circles its binding showed on the preview.
                std::weak_ptr<ExtremityActions> weak = made;
                // Shared by both hooks: the first writes it, the second reads it. It starts as
                // false, so if a refusal comes before the begin hook has run, circles now on show
                // count as new.
                auto shown_before = std::make_shared<bool>(false);
                // The hooks hold the handler weakly, since a strong pointer would keep it alive as
                // long as the hooks exist. Once it is gone, both do nothing.
                ctx.on_switch_begin([weak, shown_before] {
                    if (auto actions = weak.lock()) *shown_before = actions->circles_displaying();
                });
                ctx.on_switch_refused([weak, shown_before] {
                    auto actions = weak.lock();
                    // Circles that were on show before the switch stay. Hidden before and showing
                    // now means this switch brought them, so they are cleared.
                    if (actions && !*shown_before && actions->circles_displaying()) actions->clear_extremity_circles();
                });
                return made;
            });
            // Placed outside the maker so that it also runs when the slot already holds a handler,
            // and after it so that the hooks are added before the circles appear.
            h->set_extremity_circles();  // binding shows the activated targets at once
            using X = ExtremityActions;
            return HandlerFunctions{
                trigger_method("set_extremity_circles", h, &X::set_extremity_circles, {arg("extremities", nullptr)}),
                trigger_method("trigger_action", h, &X::trigger_action,
                               {arg("extremity"), arg("action_type"), arg("repeats", 0), arg("key", nullptr)}),
                trigger_method("held_action", h, &X::held_action, {arg("action_type"), arg("key", nullptr)}),
                trigger_method("release_action", h, &X::release_action,
                               {arg("extremity"), arg("action_type"), arg("repeats", 0), arg("key", nullptr)}),
                trigger_method("clear_extremity_circles", h, &X::clear_extremity_circles),
            };
        });
    GestureEventHandlers::register_handler(
        "ExerciseActions", " from ExerciseActions",
        {"set_exercise_display", "trigger_action", "held_action", "release_action", "clear_exercise_display"},
        [](HandlerContext& ctx) {
            auto display = shared_exercise_display(ctx);
            // The maker captures `display` by reference and so must run before this lambda
            // returns; the handler is given the shared pointer.
            auto h = ctx.slot<ExerciseActions>("exercise_actions",
                                               [&] { return std::make_shared<ExerciseActions>(display); });
            using E = ExerciseActions;
            return HandlerFunctions{
                trigger_method("set_exercise_display", h, &E::set_exercise_display, {arg("exercises", nullptr)}),
                trigger_method("trigger_action", h, &E::trigger_action,
                               {arg("exercise"), arg("matching_count"), arg("action_type"), arg("repeats", 0),
                                arg("key", nullptr)}),
                trigger_method("held_action", h, &E::held_action, {arg("action_type"), arg("key", nullptr)}),
                trigger_method("release_action", h, &E::release_action, {arg("action_type"), arg("key", nullptr)}),
                trigger_method("clear_exercise_display", h, &E::clear_exercise_display),
            };
        });
    GestureEventHandlers::register_handler(
        "ExtremityWalkingActions", "",
        {"set_displays", "walking_trigger_action", "extremity_trigger_action", "held_action",
         "extremity_release_action", "walking_release_action", "clear_display"},
        [](HandlerContext& ctx) {
            auto display = shared_exercise_display(ctx);
            auto circles = shared_extremity_circles(ctx);
            auto h = ctx.slot<ExtremityWalkingActions>("extremity_walking_actions", [&] {
                return std::make_shared<ExtremityWalkingActions>(display, circles);
            });
            using W = ExtremityWalkingActions;
            // Walking and extremities have separate trigger and release functions but share one
            // held_action, which takes the current key.
            return HandlerFunctions{
                trigger_method("set_displays", h, &W::set_displays),
                trigger_method("walking_trigger_action", h, &W::walking_trigger_action,
                               {arg("repeats"), arg("current_key")}),
                trigger_method("extremity_trigger_action", h, &W::extremity_trigger_action,
                               {arg("extremity_name"), arg("repeats")}),
                trigger_method("held_action", h, &W::held_action, {arg("current_key")}),
                trigger_method("extremity_release_action", h, &W::extremity_release_action,
                               {arg("extremity_name"), arg("repeats")}),
                trigger_method("walking_release_action", h, &W::walking_release_action, {arg("current_key")}),
                trigger_method("clear_display", h, &W::clear_display),
            };
        });
}

}  // namespace gestrel
