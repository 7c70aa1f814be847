/*
 * Ties the hand position, gesture and detector together into one module description and guards its
 * construction. Settings and the gestures file are checked while the base's argument is evaluated,
 * so a bad value throws before any tracker or detector exists. The description is a single shared
 * object, also reachable without a module instance.
 */
#include "hand_module/hand_module.hpp"

#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/module_registry.hpp"
#include "hand_module/depth_calibration.hpp"
#include "hand_module/hand_gesture.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "hand_module/hand_settings.hpp"

namespace gestrel {

namespace {

// Load-time checks; returns the module class so it can run before the base constructor.
ModuleClass& checked_module_class() {
    // Called only for its exception; the value is dropped, as each gesture reads it again.
    HandGesture::max_pos_queue_from_settings();
    // Read by every hand position: a bad value would fail in every frame.
    pinch_sensitivity_setting();
    scissor_sensitivity_setting();
    JSONEditor gestures("gestures.json");
    const Json& all = gestures.get_all_data();
    // A gestures file without a "hand" section passes.
    if (all.is_object() && all.contains("hand")) HandModule::check_hand_gestures(all["hand"]);
    return HandModule::module_class();
}

}  // namespace

HandModule::HandModule() : Module(checked_module_class()) {}

// Only primitive names are checked, not their states: {"fist": {"hand_closed": true, "curled":
// true}} throws for "curled". Unchecked, such a name would throw when a HandPosition is asked for
// it.
void HandModule::check_hand_gestures(const Json& hand_section) {
    if (!hand_section.is_object()) return;
    for (const auto& [gesture, primitives] : hand_section.items()) {
        if (!primitives.is_object()) continue;
        for (const auto& [name, state] : primitives.items()) {
            if (!HandPosition::is_primitive(name)) {
                throw RuntimeError("Hand gesture \"" + gesture + "\" names an unknown hand primitive: " + name);
            }
        }
    }
}

ModuleClass& HandModule::module_class() {
    // Built on the first call and then shared; the detector entry is a factory, so building this
    // loads no models.
    static ModuleClass cls(ModuleClass::Attributes{
        .name = "HandModule",
        .position_class = position_class<HandPosition>(),
        .gesture_class = gesture_class<HandGesture>(),
        .landmark_detector_class = [] { return std::make_unique<HandLandmarkDetector>(); },
        .tracker_names = {"Right", "Left"},
        .do_pre_initialization = {},
        .calibrate =
            [](const Json& params) {
                // Other parameters are ignored without an error; the type is tested first because
                // reading a non-string as a string would throw.
                if (!params.is_string() || params.get<std::string>() != "depth") return;
                DepthCalibration calibration;
                const DepthCalibration::Result result = calibration.calibrate();
                if (!result.saved) throw RuntimeError("Depth calibration failed: " + result.message);
            },
    });
    return cls;
}

void register_hand_module() { ModuleRegistry::register_module<HandModule>("hand"); }

}  // namespace gestrel
