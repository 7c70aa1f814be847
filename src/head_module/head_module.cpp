/*
 * Joins the head's position, gesture and detector classes into one module and refuses a bad
 * configuration at load. The constructor obtains the module class through a checking function,
 * which reads the settings first and the gestures file's "head" section after them. The checks
 * work by throwing; the values they read are dropped and read again where they are used.
 */
#include "head_module/head_module.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/module_registry.hpp"
#include "head_module/head_gesture.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "head_module/head_position.hpp"

namespace gestrel {

namespace {

// Load-time checks; returns the module class so they run before the base constructor loads the model.
ModuleClass& checked_module_class() {
    HeadModule::check_settings();
    JSONEditor gestures("gestures.json");
    const Json& all = gestures.get_all_data();
    // A gestures file without a "head" section passes, as there are no head gestures to check.
    if (all.is_object() && all.contains("head")) HeadModule::check_head_gestures(all["head"]);
    return HeadModule::module_class();
}

}  // namespace

void HeadModule::check_settings() {
    HeadThresholds::from_settings();
    // Read by every frame with a face: a bad value would fail in every frame.
    HeadLandmarkDetector::hold_setting();
    HeadLandmarkDetector::rise_setting();
    HeadLandmarkDetector::smile_rise_setting();
    HeadLandmarkDetector::seen_open_rise_setting();
    HeadLandmarkDetector::band_setting();
    HeadLandmarkDetector::track_face_setting();
    NoseBoxSettings::from_settings();
    HeadGesture::max_pos_queue_from_settings();
}

HeadModule::HeadModule() : Module(checked_module_class()) {}

void HeadModule::check_head_gestures(const Json& head_section) {
    if (!head_section.is_object()) return;
    for (const auto& [gesture, primitives] : head_section.items()) {
        // An entry that is not an object is passed over, not refused. Of the others only the
        // primitive names are checked, not their states: "nod" with the key "nose_upp" throws,
        // naming both.
        if (!primitives.is_object()) continue;
        for (const auto& [name, state] : primitives.items()) {
            if (!HeadPosition::is_primitive(name)) {
                throw RuntimeError("Head gesture \"" + gesture + "\" names an unknown head primitive: " + name);
            }
        }
    }
}

ModuleClass& HeadModule::module_class() {
    // One instance, built on the first call, serves every later one. The detector is given as a
    // function, so asking for the class, as registration may, loads no face model.
    static ModuleClass cls(ModuleClass::Attributes{
        .name = "HeadModule",
        .position_class = position_class<HeadPosition>(),
        .gesture_class = gesture_class<HeadGesture>(),
        .landmark_detector_class = [] { return std::make_unique<HeadLandmarkDetector>(); },
        .tracker_names = {"head"},
        .do_pre_initialization = {},
        .calibrate = {},
    });
    return cls;
}

void register_head_module() { ModuleRegistry::register_module<HeadModule>("head"); }

}  // namespace gestrel
