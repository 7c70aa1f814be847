#pragma once
// The registry's shared counters display and extremity circles, made on first need with the registry's
// view (the display before the circles). Every body and game handler entry takes them from here.
#include <memory>

#include "gesture_event_handlers/exercise_display.hpp"
#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"

namespace gestrel {

inline std::shared_ptr<ExerciseDisplay> shared_exercise_display(HandlerContext& ctx) {
    return ctx.slot<ExerciseDisplay>("exercise_display", [&] { return std::make_shared<ExerciseDisplay>(ctx.view()); });
}

inline std::shared_ptr<ExtremityCircles> shared_extremity_circles(HandlerContext& ctx) {
    return ctx.slot<ExtremityCircles>("extremity_circles",
                                      [&] { return std::make_shared<ExtremityCircles>(ctx.view()); });
}

}  // namespace gestrel
