/*
 * Runs the settings checks one after another, from the view to the body module; the first that
 * throws ends the run, leaving later ones unchecked. The view's check receives a lookup into
 * Config, the others take no arguments.
 */
#include "settings_check.hpp"

#include "body_module/body_module.hpp"
#include "config/config.hpp"
#include "eye_module/gaze_to_screen.hpp"
#include "gesture_event_handlers/keyboard_loader.hpp"
#include "gesture_event_handlers/pointer_settings.hpp"
#include "hand_module/hand_settings.hpp"
#include "head_module/head_module.hpp"
#include "speech_module/speech_settings.hpp"
#include "view/view.hpp"

namespace gestrel {

void check_every_setting() {
    View::check_settings([](const std::string& key) { return Config::get_data(key); });
    check_pointer_settings();
    KeyboardLoader::check_settings();
    check_speech_settings();
    check_hand_settings();
    HeadModule::check_settings();
    check_eye_settings();
    BodyModule::check_settings();
}

}  // namespace gestrel
