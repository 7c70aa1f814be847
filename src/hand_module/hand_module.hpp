#pragma once
// The tracking module "hand": two position trackers ("Left", "Right") of hand positions, the hand
// landmark detector and hand gestures; its class-level calibration runs the pen depth calibration.
#include "config/json.hpp"
#include "core/module.hpp"

namespace gestrel {

class HandModule : public Module {
public:
    // Refuses a bad gesture queue bound and hand gestures naming unknown primitives before the models
    // are loaded, then builds the base (trackers, detector).
    HandModule();

    static ModuleClass& module_class();

    // Checks every gesture of the gestures file's "hand" section; RuntimeError naming the first gesture
    // whose primitive the hand position does not have.
    static void check_hand_gestures(const Json& hand_section);
};

// Enters "hand" in the gesture loader's module table. Called once from the start-up routine.
void register_hand_module();

}  // namespace gestrel
