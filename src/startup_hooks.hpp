#pragma once
// The start-up registration list: every library's registration functions, in start-up order. Included
// only by the facade (which links every library); each library registers its own classes and adds its
// function here with a one-line edit.
#include "body_module/extremity_trigger_calibration.hpp"
#include "gesture_event_handlers/game_handlers.hpp"
#include "gesture_event_handlers/gaming_joystick.hpp"
#include "gesture_events/customized_gesture_event.hpp"
#include "gesture_events/game_events.hpp"
#include "gesture_events/keyboard_events.hpp"
#include "hand_module/camera_frame_source.hpp"
#include "startup.hpp"

namespace gestrel {

// Declare your library's registration functions here, one line each.
void register_pointer_handlers();    // gestrel_pointer
void register_keyboard_handlers();   // gestrel_keyboard
void register_hand_events();         // gestrel_hand_events
void register_hand_module();         // gestrel_hand
void register_eye_events();          // gestrel_eye_events
void register_eye_module();          // gestrel_eye
void register_body_module();         // gestrel_body
void register_head_module();         // gestrel_head
void register_head_events();         // gestrel_head_events
void register_nose_box_handler();    // gestrel_nose_box
void register_body_handlers();       // gestrel_body_handlers
void register_body_events();         // gestrel_body_events
void register_body_game_handlers();  // gestrel_body_game_handlers
void register_body_game_events();    // gestrel_body_game
void register_speech_handlers();     // gestrel_speech_handlers
void register_speech_events();       // gestrel_speech_events
void register_speech_module();       // gestrel_speech

inline StartupHooks default_startup_hooks() {
    StartupHooks hooks;
    hooks.register_handlers = {
        register_body_handlers, register_pointer_handlers,   register_keyboard_handlers,  register_nose_box_handler,
        register_game_handlers, register_customize_handlers, register_body_game_handlers, register_speech_handlers,
    };
    hooks.game_controller_available = game_controller_available;
    hooks.register_events = {
        register_body_events,      register_hand_events,      register_keyboard_events,
        register_head_events,      register_eye_events,       register_game_events,
        register_customize_events, register_body_game_events, register_speech_events,
    };
    hooks.register_modules = {
        register_hand_module, register_eye_module, register_body_module, register_head_module, register_speech_module,
    };
    hooks.after = {
        [] { DepthCalibration::set_frame_source_factory(hand::camera_frame_source); },
        [] { ExtremityTriggerCalibration::set_frame_source_factory(hand::camera_frame_source); },
    };
    return hooks;
}

}  // namespace gestrel
