#pragma once
// The tracking module "head": one position tracker "head" of head positions, the head landmark
// detector (face landmarks) and head gestures.
#include "config/json.hpp"
#include "core/module.hpp"

namespace gestrel {

class HeadModule : public Module {
public:
    // Refuses missing or bad head settings (thresholds, queue bound, nose box) and head gestures naming
    // unknown primitives before the face model is loaded, then builds the base (tracker, detector).
    HeadModule();

    static ModuleClass& module_class();

    // Reads every head setting (thresholds, expression hold, face tracking, nose box, queue bound); loads
    // no model. ValueError or TypeError naming the settings file and the key path.
    static void check_settings();

    // RuntimeError naming the first gesture of the gestures file's "head" section whose primitive the
    // head position does not have.
    static void check_head_gestures(const Json& head_section);
};

// Enters "head" in the gesture loader's module table.
void register_head_module();

}  // namespace gestrel
