#pragma once
// The tracking module "body": one position tracker "body" of body positions, the body landmark
// detector and body gestures. Its pre-initialisation loads the pose samples once per process; its
// class-level calibration runs the extremity trigger calibration.
#include "config/json.hpp"
#include "core/module.hpp"

namespace gestrel {

class BodyModule : public Module {
public:
    // Refuses a bad gesture queue bound and body gestures whose extremity triggers cannot be tested
    // before the models are loaded, then builds the base (tracker, detector).
    BodyModule();

    static ModuleClass& module_class();

    // Reads every body setting (queue bound, exercise states, extremity radius, visibility, passing speed, body
    // mode); loads no model. ValueError or TypeError naming the settings file and the key path.
    static void check_settings();

    // Checks the gestures file's "body" section against the triggers in the settings: RuntimeError
    // naming the gesture when a used trigger's landmark is not an extremity landmark or its
    // coordinates are not two numbers.
    static void check_body_gestures(const Json& body_section);
};

// Enters "body" in the gesture loader's module table. Called once from the start-up routine.
void register_body_module();

}  // namespace gestrel
