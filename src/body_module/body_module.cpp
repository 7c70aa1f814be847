/*
 * Joins the detector, positions and gestures of the body into one module, and refuses bad
 * configuration before the module is built. Constructing a BodyModule checks the settings first,
 * then the body gestures against the extremity triggers, and only then passes the module class to
 * the base. That class carries the factories and two hooks: pre-initialisation fills the static
 * objects that body positions share, and calibration runs for the selected triggers.
 */
#include "body_module/body_module.hpp"

#include "body_module/body_gesture.hpp"
#include "body_module/body_landmark_detector.hpp"
#include "body_module/body_landmark_names.hpp"
#include "body_module/body_position.hpp"
#include "body_module/extremity_trigger_calibration.hpp"
#include "config/body_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/module_registry.hpp"

namespace gestrel {

namespace {

// Evaluated as the base constructor's argument, so an exception here leaves no Module constructed.
// A gestures file without a "body" section passes unchecked.
ModuleClass& checked_module_class() {
    BodyModule::check_settings();
    JSONEditor gestures("gestures.json");
    const Json& all = gestures.get_all_data();
    if (all.is_object() && all.contains("body")) BodyModule::check_body_gestures(all["body"]);
    return BodyModule::module_class();
}

}  // namespace

// The returned values are dropped: each reader is called for the error it throws on a bad value.
void BodyModule::check_settings() {
    BodyGesture::max_pos_queue_from_settings();
    // Read by every body position: a bad value would fail in every frame.
    min_confidence_threshold_setting();
    exercise_state_gap_frames_setting();
    bend_and_rise_states_setting();
    extremity_circle_radius_setting();
    // Read by the detector and the pose classification when they are made.
    ankle_visibility_threshold_setting();
    passing_speed_setting();
    body_mode_setting();
}

BodyModule::BodyModule() : Module(checked_module_class()) {}

void BodyModule::check_body_gestures(const Json& body_section) {
    if (!body_section.is_object()) return;
    const Json triggers = Config::get_data("body_gestures/extremity_triggers");
    for (const auto& [gesture, primitives] : body_section.items()) {
        if (!primitives.is_object()) continue;
        for (const auto& [name, state] : primitives.items()) {
            // Other names in a gesture, such as exercise states, are not triggers and pass without
            // a check here.
            if (!triggers.contains(name)) continue;
            const Json& t = triggers[name];
            const std::string path = "body_gestures/extremity_triggers/" + name;
            const std::string used = " (the body gesture \"" + gesture + "\" uses the trigger)";
            const std::filesystem::path& file = Config::get_editor().path();
            if (!t.is_object() || !t.contains("landmark"))
                throw RuntimeError(missing_key_message(file, path + "/landmark") + used);
            // The string test comes first, so the lookup by name never converts a value of another
            // type.
            if (!t["landmark"].is_string() || !body::is_extremity_landmark(t["landmark"].get<std::string>())) {
                std::string names;
                for (const auto& [landmark, index] : body::kExtremityLandmarks)
                    names += (names.empty() ? "\"" : ", \"") + std::string(landmark) + "\"";
                throw RuntimeError(value_place(file, path + "/landmark") + " must be one of the extremity landmarks " +
                                   names + ", got " + shown_value(t["landmark"]) + used);
            }
            if (!t.contains("coordinates")) throw RuntimeError(missing_key_message(file, path + "/coordinates") + used);
            try {
                // Called only for its check. Its ValueError is thrown again with the gesture's
                // name added, so the user can find which gesture needs the trigger.
                extremity_trigger_point(name, t["coordinates"]);
            } catch (const ValueError& e) {
                throw RuntimeError(e.what() + used);
            }
        }
    }
}

ModuleClass& BodyModule::module_class() {
    // Built on the first call; later calls return this same object.
    static ModuleClass cls(ModuleClass::Attributes{
        .name = "BodyModule",
        .position_class = position_class<BodyPosition>(),
        .gesture_class = gesture_class<BodyGesture>(),
        .landmark_detector_class = [] { return std::make_unique<BodyLandmarkDetector>(); },
        .tracker_names = {"body"},
        .do_pre_initialization =
            [] {
                // Needed before a frame with the whole body reaches BodyPosition, which throws
                // without these three. Replacing them together starts the vote smoothing and the
                // bend phase afresh at the same time.
                BodyPosition::pose_classification = std::make_shared<PoseClassification>();
                BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
                BodyPosition::bend_and_rise = std::make_shared<BendAndRise>();
            },
        .calibrate =
            [](const Json&) {
                ExtremityTriggerCalibration calibration;
                calibration.set_selected_triggers(
                    Config::get_data("modules/body/calibrate_triggers/selected_triggers_to_calibrate"));
                const auto result = calibration.calibrate();
                if (!result.completed) throw RuntimeError("Extremity trigger calibration failed: " + result.message);
            },
    });
    return cls;
}

void register_body_module() { ModuleRegistry::register_module<BodyModule>("body"); }

}  // namespace gestrel
