#pragma once
// Registration of the hand gesture events in the event registry, under their class names.

namespace gestrel {

// ClickPressEvent, SingleHandExclusiveClickPressEvent, TouchPressEvent, IdleStateChangeEvent,
// ScrollEvent, ZoomEvent, HandActiveEvent, PalmHeightChangeEvent, HandDepthClickEvent, PenDragEvent.
// Called once by the start-up routine.
void register_hand_events();

}  // namespace gestrel
