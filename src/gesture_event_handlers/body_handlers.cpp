#include "gesture_event_handlers/body_handlers.hpp"

#include "gesture_event_handlers/body_display_slots.hpp"
#include "gesture_event_handlers/extremity_walking_actions.hpp"

namespace gestrel {

void register_body_handlers() {
    GestureEventHandlers::register_handler("ExtremityWalkingActions", "", [](HandlerContext& ctx) {
        auto display = shared_exercise_display(ctx);
        auto circles = shared_extremity_circles(ctx);
        auto h = ctx.slot<ExtremityWalkingActions>("extremity_walking_actions", [&] {
            return std::make_shared<ExtremityWalkingActions>(display, circles);
        });
        using W = ExtremityWalkingActions;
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
