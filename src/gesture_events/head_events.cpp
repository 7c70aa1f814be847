/*
 * Ties the text names of the head event classes to their C++ types in the GestureEvents registry,
 * in one function that keeps no state of its own.
 */
#include "gesture_events/head_events.hpp"

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/mouth_trigger_event.hpp"
#include "gesture_events/nose_box_speech_events.hpp"
#include "gesture_events/nose_scroll_zoom_events.hpp"
#include "gesture_events/nose_tracking_events.hpp"

namespace gestrel {

// The 13 classes come from four headers, so a class added to one of those headers still needs its
// own line here. NoseDirectionTrackingEventNoseBox and NoseDirectionTrackingEvent differ only in
// their ending; a name paired with the other type would still compile.
void register_head_events() {
    GestureEvents::register_event<SmilingEvent>("SmilingEvent");
    GestureEvents::register_event<FishFaceEvent>("FishFaceEvent");
    GestureEvents::register_event<OpenMouthEvent>("OpenMouthEvent");
    GestureEvents::register_event<RaiseEyeBrowEvent>("RaiseEyeBrowEvent");
    GestureEvents::register_event<RotationLeftEvent>("RotationLeftEvent");
    GestureEvents::register_event<RotationRightEvent>("RotationRightEvent");
    GestureEvents::register_event<NoseTrackingEvent>("NoseTrackingEvent");
    GestureEvents::register_event<NoseDirectionTrackingEventNoseBox>("NoseDirectionTrackingEventNoseBox");
    GestureEvents::register_event<NoseDirectionTrackingEvent>("NoseDirectionTrackingEvent");
    GestureEvents::register_event<NoseScrollEvent>("NoseScrollEvent");
    GestureEvents::register_event<NoseZoomEvent>("NoseZoomEvent");
    GestureEvents::register_event<MoveNoseBoxEvent>("MoveNoseBoxEvent");
    GestureEvents::register_event<BoundariesNoseBoxEvent>("BoundariesNoseBoxEvent");
}

}  // namespace gestrel
