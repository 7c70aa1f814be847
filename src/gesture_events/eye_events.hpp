#pragma once
namespace gestrel {
// Enters "EyeTrackingEvent" and "EyeMode2Event" in the event registry.
void register_eye_events();
}  // namespace gestrel
