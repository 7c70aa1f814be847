// Every setting is read through a checked reader: a value of the wrong type or outside its range is refused
// with a message naming the key path and the settings file, never with the JSON library's own text, and the
// hand and body modules refuse such values when they are created instead of failing in every frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "body_module/body_landmark_detector.hpp"
#include "body_module/body_module.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/exercise_actions.hpp"
#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/touch.hpp"
#include "gesture_event_handlers/transcription.hpp"
#include "gesture_events/exercise_event.hpp"
#include "gesture_events/extremity_trigger_event.hpp"
#include "gesture_events/extremity_walking_event.hpp"
#include "gesture_events/eye_tracking_event.hpp"
#include "gesture_events/fps_event.hpp"
#include "gesture_events/pen_drag_event.hpp"
#include "hand_module/hand_module.hpp"
#include "platform/recording_desktop.hpp"
#include "settings_check.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/sevra_speaker_process.hpp"
#include "speech_module/speech_settings.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

// Ties each case to one exception class in refusal(): kType to TypeError, kValue to ValueError and
// kKey to KeyError. It also picks the message form in expect_refusals, where only kKey text is
// compared without value_place(). A new kind needs both a catch clause in refusal() and a look at
// that branch.
enum class Kind { kType, kValue, kKey };

// One refusal to provoke: the value is put at the key, the reader is run, and the exception's
// class and whole text are compared. Because the text is compared in full, rewording a reader's
// message or moving its range means changing the rows here as well.
struct Case {
    // A slash-separated path without a leading slash; put() adds the slash that a JSON pointer
    // needs.
    const char* key;             // the setting given the wrong value
    Json value;                  // as the settings file holds it
    // Runs after the value is in place, so any further setting it depends on has to be put inside
    // it: expect_refusals resets the configuration before each case and would drop an earlier put.
    std::function<void()> read;  // the code that reads it
    Kind kind;
    std::string says;  // the message: after the key and the file, or in full for kKey
};

// Fixture for the table-driven checks. A test builds a list of cases and hands it to
// expect_refusals, which for each one resets the configuration, puts the single bad value and lets
// refusal() run the reader and return the message. Since only that value departs from the settings
// the reset gives, unless the reader puts more itself, the message has to name it.
class SettingsReadersTest : public ::testing::Test {
protected:
    // The configuration is shared by the whole process, so it is reset on both sides of a test:
    // here against what ran before, and in TearDown so that a bad value does not reach the next
    // test.
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }
    // Puts the value in place as it is, without the editor's conversion of texts.
    static void put(const std::string& key, const Json& value) {
        // The key "modules/speech/enabled" becomes the pointer "/modules/speech/enabled".
        // Non-const indexing by pointer in nlohmann::json creates missing object members, so a
        // misspelt key is added quietly and shows up later as a case reported as accepted.
        Config::get_editor().with_data([&](Json& d) { d[Json::json_pointer("/" + key)] = value; });
    }
    // Runs the case's reader and returns the text of what it threw, checking the exception's class
    // on the way. The checks are non-fatal because GoogleTest's fatal assertions need a function
    // returning void, and because the caller should still compare the text when the class is
    // wrong.
    static std::string refusal(const Case& c) {
        try {
            c.read();
        } catch (const TypeError& e) {
            EXPECT_EQ(c.kind, Kind::kType) << e.what();
            return e.what();
        } catch (const ValueError& e) {
            EXPECT_EQ(c.kind, Kind::kValue) << e.what();
            return e.what();
        } catch (const KeyError& e) {
            EXPECT_EQ(c.kind, Kind::kKey) << e.what();
            return e.what();
        } catch (const std::exception& e) {
            // Reached by exceptions outside the three settings errors, such as one thrown by the
            // JSON library itself. Handlers are tried in order, so this general one has to stay
            // last.
            ADD_FAILURE() << "wrong error kind: " << e.what();
            return e.what();
        }
        // Reached only when the reader returned without throwing. The empty text returned next
        // cannot equal an expected message, so the comparison in expect_refusals fails too and
        // shows what was wanted.
        ADD_FAILURE() << "accepted";
        return "";
    }
    // Checks the cases independently: failures do not stop the loop, so one run reports every row
    // that is off.
    void expect_refusals(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // Adds the key and value to each failure raised in this pass, including those inside
            // refusal(). Without it a failure would point at the shared loop and not at the row.
            SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
            // Drops the previous case's bad value. If it stayed, a reader that covers several
            // settings, such as check_every_setting(), could stop at the old one and name the
            // wrong key.
            Config::reset_for_tests();
            put(c.key, c.value);
            const std::string file = Config::get_editor().path().string();
            const std::string msg = refusal(c);
            if (c.kind == Kind::kKey) {
                // The expected text carries its own path because the missing key may lie below the
                // one that was set: an empty object at speaker_lock_saved is reported as missing
                // speaker_lock_saved/speaker_saved_id.
                EXPECT_EQ(msg, c.says + " in " + file);
            } else {
                // value_place() supplies the part with the file and the key, so the case's text
                // starts with a space and reads on from there, as in " must be true or false, got
                // 1".
                EXPECT_EQ(msg, value_place(file, c.key) + c.says);
            }
            // Exceptions of nlohmann::json carry "json.exception" in their text, so finding it
            // would mean that the library's own wording had leaked into the message.
            EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
        }
    }
    // As a fixture member it is built before SetUp and destroyed after TearDown, so the temporary
    // directory exists during both resets.
    test::TempDataDir data;
};

// Runs each setting through the code that uses it, not through the start-up check. Texts, numbers
// and null are not converted: "true", 1 and 0 are all refused where a boolean is wanted.
TEST_F(SettingsReadersTest, WrongTypedSettingsNameTheKeyAndTheFile) {
    // Declared outside the table because the Touch case captures it by reference and runs only
    // later, in expect_refusals.
    platform::RecordingDesktop desktop;
    auto transcriber = [] {
        put("modules/speech/enabled", false);  // no engine: only the transcriber's own settings are read
        speech::Transcriber transcriber(nullptr);
    };
    // The kind follows the reader, not just the JSON type. A boolean or text setting of the wrong
    // type is a TypeError, while a numeric one is a ValueError even when it holds a text or null,
    // since its message states the range as well: "0.5" in quotes is refused although 0.5 would
    // fit.
    const std::vector<Case> cases{
        {"modules/speech/transcription_enabled", "yes", transcriber, Kind::kType,
         " must be true or false, got \"yes\""},
        {"modules/speech/lang_change_enabled", 1, transcriber, Kind::kType, " must be true or false, got 1"},
        {"body_gestures/extremity_triggers/down_button/activated", "true",
         [] { ExtremityCircles::_get_attr_of_activated_extremity("coordinates"); }, Kind::kType,
         " must be true or false, got \"true\""},
        {"body_gestures/exercises/no_equipment/squat/activated", nullptr,
         [] { ExerciseActions(nullptr).set_exercise_display(std::nullopt); }, Kind::kType,
         " must be true or false, got null"},
        {"body_gestures/exercises/no_equipment/squat/states/squat_down/activated", 0,
         [] { ExerciseEvent("squat", "no_equipment"); }, Kind::kType, " must be true or false, got 0"},
        {"events/exercise_events/min_repetition_interval", "0.5", [] { ExerciseEvent("squat", "no_equipment"); },
         Kind::kValue, " must be a number from 0 to 1000000, got \"0.5\""},
        {"modules/body/passing_speed", nullptr, [] { BodyLandmarkDetector(nullptr); }, Kind::kValue,
         " must be a number from -1000000 to 1000000, got null"},
        {"modules/body/ankle_visibility_threshold", "0.5", [] { BodyLandmarkDetector(nullptr); }, Kind::kValue,
         " must be a number from 0 to 1, got \"0.5\""},
        {"general/touchup_on_fail", "false", [&] { Touch(5, desktop); }, Kind::kType,
         " must be true or false, got \"false\""},
        {"handlers/pen/pressure_enabled", Json::array(), [] { PenDragEvent("pen_gesture"); }, Kind::kType,
         " must be true or false, got []"},
        {"modules/speech/pocketsphinx_model", 5, [] { speech::Sevra::default_backends().recogniser(16000, false); },
         Kind::kType, " must be a text, got 5"},
        {"modules/speech/speaker/speaker_lock_saved", Json::object(),
         [] {
             // Switches the lock on for the lookup of the saved speaker. The case has already put
             // an empty object there, so the lookup finds no speaker_saved_id and the error names
             // that child path.
             put("modules/speech/speaker/speaker_locked", true);
             speech::SPKProcess().spk_start_speaker();
         },
         Kind::kKey, "JSON path does not exist: \"modules/speech/speaker/speaker_lock_saved/speaker_saved_id\""},
    };
    expect_refusals(cases);
}

// The values the hand and body positions read in every frame are checked when their module is created, and
// those the eye events read in every frame when the event is made, so the start or the mode's load stops with
// the reason instead of a frame failing.
TEST_F(SettingsReadersTest, PerFrameSettingsAreCheckedWhenTheModuleIsCreated) {
    // Only constructs the module and hands it no frame, so a refusal can come from nowhere but its
    // creation.
    auto hand = [] { HandModule module; };
    auto body = [] { BodyModule module; };
    // The rows miss their rules in different ways: 2.5 lies inside 0 to 100000 but is not whole,
    // and -1 is whole but below 0. The value is echoed as JSON, so the floating-point -1e9 reads
    // -1000000000.0 while the integer -1 stays -1.
    const std::vector<Case> cases{
        {"modules/hand/position_pinch_sensitivity", -1e9, hand, Kind::kValue,
         " must be a number from 0 to 1, got -1000000000.0"},
        {"modules/hand/position_scissor_sensitivity", nullptr, hand, Kind::kValue,
         " must be a number from 0 to 1, got null"},
        {"modules/hand/position_pinch_sensitivity", "0.05", hand, Kind::kValue,
         " must be a number from 0 to 1, got \"0.05\""},
        {"modules/body/min_confidence_threshold", nullptr, body, Kind::kValue,
         " must be a number from 0 to 10, got null"},
        {"modules/body/min_confidence_threshold", -1, body, Kind::kValue, " must be a number from 0 to 10, got -1"},
        {"modules/body/exercise_state_gap_frames", 2.5, body, Kind::kValue,
         " must be a whole number from 0 to 100000, got 2.5"},
        {"modules/body/bend_and_rise_states", "squat_down", body, Kind::kType,
         " must be a list of exercise state names, got \"squat_down\""},
        {"modules/body/extremity_circle_radius", "7", body, Kind::kValue, " must be a number, got \"7\""},
    };
    expect_refusals(cases);

    auto eye = [] { EyeTrackingEvent event; };
    // 1e308 is a finite double, so it is the upper bound of 1000 that refuses it and not a check
    // for infinity.
    const std::vector<Case> eye_cases{
        {"modules/eye/num_to_denoise", "3", eye, Kind::kValue, " must be a whole number from 0 to 100000, got \"3\""},
        {"modules/eye/screen_w", 1e308, eye, Kind::kValue, " must be a number from 1 to 1000, got 1e+308"},
        {"modules/eye/ys_calibrate", nullptr, eye, Kind::kValue, " must be a number from -1000 to 1000, got null"},
    };
    expect_refusals(eye_cases);
}

// Keys and actions that a body event hands to the game keys when its trigger fires are checked when the
// mode's events are made: before, a key of 12345 ended the program at the first hit, and "qq", null, an
// empty or misspelt action, or a key text the game keys cannot send, were accepted and pressed nothing.
TEST_F(SettingsReadersTest, BodyKeysAndActionsAreCheckedWhenTheEventsAreMade) {
    // Ends in "got " so that each row appends the value as JSON: a text keeps its quotes, as in
    // "qq", while 12345 and null stand bare.
    const std::string key_words =
        " must be the name of a key the game keys send (a letter, a digit, a sign such as \",\" or a key such as "
        "\"space\", \"enter\", \"esc\", \"tab\", \"up\" or \"f1\"), got ";
    const std::string action_words =
        " must be one of \"key_press\", \"key_down\", \"left_click\" and \"right_click\", got ";
    auto trigger = [] { ExtremityTriggerEvent event("down_button"); };
    auto exercise = [] { ExerciseEvent event("squat", "no_equipment"); };
    // The argument object is empty, so the walking keys have to come from the settings, where the
    // case put its bad one.
    auto walking = [] {
        EventArgs args("ExtremityWalkingEvent", Json::object());
        ExtremityWalkingEvent event(args);
    };
    // One constructor covers both the walking_extremities and the button_extremities groups of
    // fps_mode_keys, so rows from either group can share it.
    auto fps = [] { FpsMode1Event event; };
    auto gamepad = [] { GamepadMode1Event event; };
    // Keys and actions are matched against what is allowed, so a wrong type such as 12345 or 1 is
    // a ValueError here, just like an unknown text. For count_to_activate, 1e308 has no fraction
    // but far exceeds an int, and converting such a double is undefined in C++, so it has to be
    // refused by range.
    const std::vector<Case> cases{
        {"body_gestures/extremity_triggers/down_button/key", 12345, trigger, Kind::kValue, key_words + "12345"},
        {"body_gestures/extremity_triggers/down_button/key", nullptr, trigger, Kind::kValue, key_words + "null"},
        {"body_gestures/extremity_triggers/down_button/key", "qq", trigger, Kind::kValue, key_words + "\"qq\""},
        {"body_gestures/extremity_triggers/down_button/action", "", trigger, Kind::kValue, action_words + "\"\""},
        {"body_gestures/extremity_triggers/down_button/action", "key_prss", trigger, Kind::kValue,
         action_words + "\"key_prss\""},
        {"body_gestures/extremity_triggers/down_button/action", 1, trigger, Kind::kValue, action_words + "1"},
        {"body_gestures/exercises/no_equipment/squat/key", "qq", exercise, Kind::kValue, key_words + "\"qq\""},
        {"body_gestures/exercises/no_equipment/squat/key", nullptr, exercise, Kind::kValue, key_words + "null"},
        {"body_gestures/exercises/no_equipment/squat/action", "key_prss", exercise, Kind::kValue,
         action_words + "\"key_prss\""},
        {"body_gestures/exercises/no_equipment/squat/count_to_activate", 2.5, exercise, Kind::kValue,
         " must be a whole number from 1 to 100000, got 2.5"},
        {"body_gestures/exercises/no_equipment/squat/count_to_activate", 1e308, exercise, Kind::kValue,
         " must be a whole number from 1 to 100000, got 1e+308"},
        {"events/extremity_walking/up_key", "qq", walking, Kind::kValue, key_words + "\"qq\""},
        {"events/fps_mode_keys/walking_extremities/extremity_up_walking", "qq", fps, Kind::kValue,
         key_words + "\"qq\""},
        {"events/fps_mode_keys/button_extremities/extremity_quit_key", 12345, fps, Kind::kValue, key_words + "12345"},
        // Held keys go down and up by exactly their name.
        {"events/fps_mode_keys/button_extremities/extremity_start_key", "Enter", fps, Kind::kValue,
         key_words + "\"Enter\""},
        {"events/gamepad_mode_keys/button_extremities/extremity_up_button", "", gamepad, Kind::kValue,
         key_words + "\"\""},
    };
    expect_refusals(cases);

    // What the game keys can send is taken, in any case for a pressed key; a click needs no key.
    const std::vector<std::pair<const char*, Json>> accepted{
        {"body_gestures/extremity_triggers/down_button/key", "Enter"},
        {"body_gestures/extremity_triggers/down_button/key", ","},
        {"body_gestures/extremity_triggers/down_button/key", "f1"},
    };
    // Guards against a check that is too strict. "Enter" passes for this pressed key although the
    // table above refuses the same text for the held extremity_start_key.
    for (const auto& [key, value] : accepted) {
        Config::reset_for_tests();
        put(key, value);
        EXPECT_NO_THROW(trigger()) << key << " = " << value.dump();
    }
    Config::reset_for_tests();
    put("body_gestures/extremity_triggers/down_button/action", "left_click");
    // The table above refuses a null key under the action the reset leaves in place. It passes
    // here only because the action is now left_click, so the key's check has to depend on the
    // action.
    put("body_gestures/extremity_triggers/down_button/key", nullptr);
    EXPECT_NO_THROW(trigger());
}

// The start-up check reads every setting of the handlers and the modules through the readers their users call,
// before any mode is made: a bad value in one that the saved mode does not use stops the load all the same.
// It makes nothing: no desktop call, no engine, no model.
TEST_F(SettingsReadersTest, EverySettingOfHandlersAndModulesIsCheckedAtTheStart) {
    auto platform_desktop = std::make_shared<platform::RecordingDesktop>();
    // Installs the recording desktop for the whole process and keeps the former one, which the
    // last line of the test puts back. The checks between are non-fatal on purpose worth keeping:
    // a failing ASSERT_ would return early and leave the recording desktop in place for later
    // tests.
    const auto previous = platform::set_desktop(platform_desktop);
    // The baseline for the table below: the unchanged settings have to pass as a whole, otherwise
    // a row could be refused because of some setting other than its own.
    EXPECT_NO_THROW(check_every_setting()) << "the shipped settings";
    EXPECT_TRUE(platform_desktop->call_names().empty());
    // Shows that the speech settings were read without an engine being made. It is asked again
    // after the table, since a refusal part of the way through must not leave one behind either.
    EXPECT_EQ(speech::Sevra::existing(), nullptr);

    const auto start = [] { check_every_setting(); };
    // The message names the models folder, which depends on where the test runs, so it is built
    // here and not written out. It is built once, before the resets in expect_refusals, and so
    // relies on the folder staying the same through them.
    const std::string speech_name = " must be the name of a file or folder in " + speech_models_dir().string() +
                                    " (no separators, not \".\" or \"..\"), got ";
    // Many values sit just past a bound: 0 where the least is 1, 5 hands where the most is 4, 11
    // where the most is 10. Some keys, such as passing_speed and screen_w, also appear in the
    // tests above with the same range, so a changed range has to be updated in each. The names
    // "../en" and "/tmp/libvosk.so" are refused for their separators, which would lead out of the
    // models folder.
    const std::vector<Case> cases{
        {"handlers/mouse/smoothing", "x", start, Kind::kValue, " must be a whole number from 1 to 1000, got \"x\""},
        {"handlers/zoom/smoothing", 0, start, Kind::kValue, " must be a whole number from 1 to 1000, got 0"},
        {"handlers/touch/smoothing", 2.5, start, Kind::kValue, " must be a whole number from 1 to 1000, got 2.5"},
        {"handlers/zoom/speed", 1e9, start, Kind::kValue, " must be a number from -1000 to 1000, got 1000000000.0"},
        {"handlers/scroll/speed", "5", start, Kind::kValue, " must be a number from -1000 to 1000, got \"5\""},
        {"handlers/aoi/screen_x_bound", 1.5, start, Kind::kValue, " must be a number from 0 to 1, got 1.5"},
        {"handlers/aoi/screen_y_bound", nullptr, start, Kind::kValue, " must be a number from 0 to 1, got null"},
        {"handlers/touch/radius", -1, start, Kind::kValue, " must be a whole number from 0 to 1000, got -1"},
        {"handlers/eye_go/enable", "true", start, Kind::kType, " must be true or false, got \"true\""},
        {"handlers/eye_mode_switch/enable", 1, start, Kind::kType, " must be true or false, got 1"},
        {"general/touchup_on_fail", "no", start, Kind::kType, " must be true or false, got \"no\""},
        {"modules/hand/min_detection_confidence", "0.5", start, Kind::kValue,
         " must be a number from 0 to 1, got \"0.5\""},
        {"modules/hand/min_tracking_confidence", -0.1, start, Kind::kValue, " must be a number from 0 to 1, got -0.1"},
        {"modules/hand/max_num_hands", 5, start, Kind::kValue, " must be a whole number from 1 to 4, got 5"},
        {"modules/hand/min_frames_followed", 0, start, Kind::kValue, " must be a whole number from 1 to 30, got 0"},
        {"modules/hand/gestures_max_pos_queue", 1e308, start, Kind::kValue,
         " must be a whole number from 1 to 1000, got 1e+308"},
        {"modules/hand/position_pinch_sensitivity", Json::array(), start, Kind::kValue,
         " must be a number from 0 to 1, got []"},
        {"modules/head/smiling", 20, start, Kind::kValue, " must be a number from -10 to 10, got 20"},
        {"modules/head/expression_hold_seconds", "x", start, Kind::kValue, " must be a number from 0 to 10, got \"x\""},
        {"modules/head/track_face_between_frames", 1, start, Kind::kType, " must be true or false, got 1"},
        {"modules/head/gestures_max_pos_queue", 0, start, Kind::kValue,
         " must be a whole number from 1 to 100000, got 0"},
        {"events/nose_tracking/nose_box_centre_X", 2, start, Kind::kValue, " must be a number from 0 to 1, got 2"},
        {"modules/eye/screen_w", 0, start, Kind::kValue, " must be a number from 1 to 1000, got 0"},
        {"modules/eye/num_to_denoise", -1, start, Kind::kValue, " must be a whole number from 0 to 100000, got -1"},
        {"modules/eye/Eye_mouse_speed", "fast", start, Kind::kValue, " must be a number from 0 to 10000, got \"fast\""},
        {"modules/eye/min_x", 1000, start, Kind::kValue, " must be a number from -100 to 100, got 1000"},
        {"modules/body/min_confidence_threshold", 11, start, Kind::kValue, " must be a number from 0 to 10, got 11"},
        {"modules/body/passing_speed", nullptr, start, Kind::kValue,
         " must be a number from -1000000 to 1000000, got null"},
        {"modules/body/gestures_max_pos_queue", 0, start, Kind::kValue,
         " must be a whole number from 1 to 100000, got 0"},
        {"modules/speech/enabled", "yes", start, Kind::kType, " must be true or false, got \"yes\""},
        {"modules/speech/speaker/speaker_locked", nullptr, start, Kind::kType, " must be true or false, got null"},
        {"modules/speech/language", "../en", start, Kind::kValue, speech_name + "\"../en\""},
        {"modules/speech/vosk_library", "/tmp/libvosk.so", start, Kind::kValue, speech_name + "\"/tmp/libvosk.so\""},
        {"modules/speech/pocketsphinx_model", 5, start, Kind::kType, " must be a text, got 5"},
        {"modules/speech/transcription_enabled", 1, start, Kind::kType, " must be true or false, got 1"},
        {"modules/speech/speaker/speaker_lock_saved", Json::object(),
         [] {
             // Put here and not before the table, because the reset ahead of each case would undo
             // it.
             put("modules/speech/speaker/speaker_locked", true);
             check_every_setting();
         },
         Kind::kKey, "JSON path does not exist: \"modules/speech/speaker/speaker_lock_saved/speaker_saved_id\""},
        {"events/keyboard/single_tap_max_bound", "0.6", start, Kind::kValue,
         " must be a number from 0 to 3600, got \"0.6\""},
        {"events/keyboard/default_transparency", 2, start, Kind::kValue, " must be a number from 0 to 1, got 2"},
        {"general/view/brightness_threshold", "bright", start, Kind::kValue,
         " must be a number from 0 to 255, got \"bright\""},
    };
    expect_refusals(cases);
    // The recorder is not cleared after the first check, so an empty list covers the passing run
    // and all the refused ones together.
    EXPECT_TRUE(platform_desktop->call_names().empty());
    EXPECT_EQ(speech::Sevra::existing(), nullptr);
    platform::set_desktop(previous);
}

}  // namespace
}  // namespace gestrel
