// Handler registry, gesture loader, event mapper, mode controller and start-up, driven by data files in a
// temporary data folder and fake modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "config/logger.hpp"
#include "core/clock.hpp"
#include "core/model.hpp"
#include "core/module_registry.hpp"
#include "core/parts_error.hpp"
#include "event_mapper.hpp"
#include "fakes.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/gestures_active_event.hpp"
#include "gesture_events/mode_change_guard.hpp"
#include "gesture_loader.hpp"
#include "mode_controller.hpp"
#include "startup.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A handler of the test: counts its constructions; a shared part is handed to two entries.
struct SharedPart {
    SharedPart() { ++constructed; }
    // Static, so the count runs on from test to test until DispatchTest::SetUp sets it back to 0.
    static inline int constructed = 0;
};
struct Recorder {
    explicit Recorder(std::shared_ptr<SharedPart> s) : shared(std::move(s)) {
        // The throw comes before the count, so constructed holds only the recorders that were
        // really made. The flag is not cleared by the failure: each further construction fails too
        // until the test sets it to false.
        if (fail_next) throw RuntimeError("recorder device busy");
        ++constructed;
    }
    void note() { world().log.push_back("Recorder.note"); }
    // The value is cut to a whole number for the log, so 2.7 is logged as "Recorder.note 2". The
    // one parameter is also what makes this method unfit for a trigger that passes nothing, which
    // the event bad_kind relies on.
    void note_value(double v) { world().log.push_back("Recorder.note " + std::to_string(static_cast<int>(v))); }
    std::shared_ptr<SharedPart> shared;
    static inline int constructed = 0;
    static inline bool fail_next = false;
    // Filled by the two callbacks that register_test_entries hands to the registry. SetUp does not
    // empty it, so a test that reads it has to clear it first.
    static inline std::vector<std::string> switch_calls;  // what the registry told its handlers
};

std::shared_ptr<SharedPart> shared_part(HandlerContext& ctx) {
    // The slot name is what makes the part shared: an entry asking for "shared_part" gets the
    // object already in that slot, and the lambda runs only while the slot is empty.
    return ctx.slot<SharedPart>("shared_part", [] { return std::make_shared<SharedPart>(); });
}

// An event of the test: fires "fire" (no arguments) every frame while its gesture is held, logs its life.
class RecordingEvent : public SimpleGestureEvent {
public:
    // The base class is constructed first, with a set of one gesture, so _gesture can be read back
    // from its _gesture_types. The gesture is filed under the type "hand" with a null entry, which
    // _check_state reads as not held; this is so even for "squat" and "nod", which gestures.json
    // gives to other modules.
    explicit RecordingEvent(EventArgs& args)
        : SimpleGestureEvent({args.required<std::string>("gesture")}, {"fire"}, {"hand"}),
          _gesture(*_gesture_types.begin()) {
        _gestures["hand"] = {{_gesture, nullptr}};
        _declare_trigger_arguments("fire", {});
        world().log.push_back("RecordingEvent(" + _gesture + ")");
    }
    void set_up() override {
        world().log.push_back("set_up " + _gesture + (mode_probe ? " in " + mode_probe() : std::string()));
        // The line is logged before the throw, so a failed set-up still shows in the log. An event
        // for "nod" can thus be built and bound without trouble and fails only when it is set up,
        // which is later than the checks of its description.
        if (_gesture == "nod") throw RuntimeError("the nodding recorder is unplugged");
    }
    void force_deactivate() override { world().log.push_back("force_deactivate " + _gesture); }
    void update() override { _call_trigger("fire"); }

protected:
    // The event is active exactly while its gesture has an entry that is not null, with no frame
    // count or delay, unlike the events of type GesturesActiveEvent that carry a frames_nr.
    void _check_state() override { _state = _gestures["hand"][_gesture] != nullptr; }

public:
    // When set, set_up also logs the mode this reports.
    static inline std::function<std::string()> mode_probe;

private:
    std::string _gesture;
};

// Runs in the SetUp of each test, so the same names are registered again and again within one
// process. The core entries come first, then the entries of the test and the three fake modules,
// "hand", "body" and "head"; the section "mystery" of gestures.json is left without a module on
// purpose of the loader's refusal test.
void register_test_entries() {
    register_core_handlers();
    register_core_events();
    GestureEvents::register_event<RecordingEvent>("RecordingEvent");
    auto recorder_entry = [](HandlerContext& ctx) -> HandlerFunctions {
        // The shared part is fetched before the recorder's slot is asked for. When the recorder's
        // constructor then throws, "shared_part" is already filled and stays so, which
        // FailingHandlerConstructorLeavesItsSlotEmptyUntilTheNextLookUp checks.
        auto shared = shared_part(ctx);
        auto rec = ctx.slot<Recorder>("recorder", [&] {
            // Both callbacks are registered inside the slot's builder, so looking up a second
            // function of the handler, with the slot filled, does not add them again. Outside it,
            // one switch would be recorded several times.
            ctx.on_switch_begin([] { Recorder::switch_calls.push_back("switch_begin"); });
            ctx.on_switch_refused([] { Recorder::switch_calls.push_back("switch_refused"); });
            return std::make_shared<Recorder>(shared);
        });
        return {trigger_method("note", rec, &Recorder::note), trigger_method("note_value", rec, &Recorder::note_value)};
    };
    // The second argument is the ending of the error for an unknown function, so "tap" gives
    // "...function:tap from Recorder", while SharedUser below has an empty ending. The list of
    // names lets a wrong function name in a data file be found without making a Recorder.
    GestureEventHandlers::register_handler("Recorder", " from Recorder", {"note", "note_value"}, recorder_entry);
    GestureEventHandlers::register_handler("SharedUser", "", {"touch"}, [](HandlerContext& ctx) -> HandlerFunctions {
        auto shared = shared_part(ctx);
        return {trigger_lambda("touch", [shared] { world().log.push_back("SharedUser.touch"); })};
    });
    ModuleRegistry::register_module(
        "hand", [] { return std::make_shared<FakeModule>("hand"); }, &fake_module_class("hand"));
    ModuleRegistry::register_module(
        "body", [] { return std::make_shared<FakeModule>("body", NameSet{"body"}); },
        &fake_module_class("body", {"body"}));
    ModuleRegistry::register_module(
        "head", [] { return std::make_shared<FakeModule>("head", NameSet{"head"}); },
        &fake_module_class("head", {"head"}));
}

// The gesture is put under "hand" whichever module defines it, so eye_cal can use "nod" although
// gestures.json lists that under "head". The trigger is normally a pair of handler and function
// name; it is a parameter of its own so that a test can pass a wrong shape, such as a list of one
// text.
Json active_event(const std::string& gesture, Json trigger, Json bodyparts = {{"Left", "hand"}, {"Right", "hand"}}) {
    return Json{{"type", "GesturesActiveEvent"},
                {"args", {{"desired_gesture_states", {{"hand", {{gesture, true}}}}}}},
                {"bodypart_names_to_type", std::move(bodyparts)},
                {"triggers", {{"active", std::move(trigger)}}}};
}

// The default is an empty object and not null, because "triggers" must be an object even for an
// event that triggers nothing.
Json recording_event(const std::string& gesture, Json triggers = Json::object()) {
    return Json{{"type", "RecordingEvent"},
                {"args", {{"gesture", gesture}}},
                {"bodypart_names_to_type", {{"Left", "hand"}, {"Right", "hand"}}},
                {"triggers", std::move(triggers)}};
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a
// following read sees the whole document.
void write(const std::filesystem::path& file, const Json& doc) { std::ofstream(file) << doc.dump(4); }

Json read(const std::filesystem::path& file) { return Json::parse(std::ifstream(file)); }

class DispatchTest : public ::testing::Test {
protected:
    // The world of the fakes, the settings object and the counters outlive a test, so they are put
    // back first. The three data files are written before ModeController::load_settings, and a
    // test that changes one of them afterwards does so before it makes the object that reads it.
    void SetUp() override {
        reset_world();
        Config::reset_for_tests();
        SharedPart::constructed = 0;
        Recorder::constructed = 0;
        Recorder::fail_next = false;
        register_test_entries();
        // The sections are modules, and the innermost names are the primitives that make up a
        // gesture. "both" stands in two sections, to show which one gets it, and "mystery" has no
        // registered module. The gesture "ghost", used by an event below, is defined nowhere.
        write(data / "gestures.json",
              Json{{"hand", {{"pinch", {{"p1", true}}}, {"fist", {{"p2", true}}}, {"both", {{"a", true}}}}},
                   {"body", {{"squat", {{"a", true}}}, {"both", {{"b", true}}}}},
                   {"head", {{"nod", {{"a", true}}}}},
                   {"mystery", {{"glow", {{"a", true}}}}}});
        // Besides events that work, the table holds broken ones, each for one refusal: bad_pair
        // has one text where two are needed, bad_kind binds a function with a parameter to a
        // trigger that passes none. They stand in the file for every test, so the tests also rely
        // on an event being refused only when something asks for it, and not when the file is
        // read.
        write(data / "events.json",
              Json{{"to_b", active_event("pinch", {"ModeChange", "B"})},
                   {"to_a", active_event("fist", {"ModeChange", "A"})},
                   {"step", active_event("both", {"IterativeModeChange", "anything"})},
                   {"shared_ev", recording_event("squat", {{"fire", {"Recorder", "note"}}})},
                   {"rec_pinch", recording_event("pinch", {{"fire", {"Recorder", "note"}}})},
                   {"rec_fist", recording_event("fist", {{"fire", {"SharedUser", "touch"}}})},
                   {"to_2020", active_event("pinch", {"ModeChange", "2020"})},
                   {"no_member", Json{{"type", "GesturesActiveEvent"},
                                      {"args", Json::object()},
                                      {"bodypart_names_to_type", Json::object()}}},
                   {"bad_type", Json{{"type", "NoSuchEvent"},
                                     {"args", Json::object()},
                                     {"bodypart_names_to_type", Json::object()},
                                     {"triggers", Json::object()}}},
                   {"bad_handler", active_event("fist", {"Touch", "tap"})},
                   {"bad_function", active_event("fist", {"Recorder", "tap"})},
                   {"bad_pair", active_event("fist", {"ModeChange"})},
                   {"bad_kind", active_event("fist", {"Recorder", "note_value"})},
                   {"bad_mode", active_event("fist", {"ModeChange", "Z"})},
                   {"bad_bodyparts", active_event("fist", {"ModeChange", "A"}, {{"Left", "off_hand"}})},
                   {"ghost", active_event("ghost", {"ModeChange", "A"})},
                   {"glow", active_event("glow", {"ModeChange", "A"})},
                   {"no_triggers", active_event("fist", nullptr)},
                   {"eye_cal", active_event("nod", {"EditConfigFile", "on_off_cal"})},
                   {"bad_arg",
                    [] {
                        Json e = recording_event("fist");
                        e["args"]["bogus_arg"] = 1;
                        return e;
                    }()},
                   {"args_not_mapping",
                    [] {
                        Json e = recording_event("fist");
                        e["args"] = Json::array({"fist"});
                        return e;
                    }()},
                   {"arg_kind",
                    [] {
                        Json e = recording_event("fist");
                        e["args"]["gesture"] = 7;
                        return e;
                    }()},
                   {"bad_trigger", recording_event("fist", {{"shoot", {"Recorder", "note"}}})},
                   {"type_number",
                    [] {
                        Json e = recording_event("fist");
                        e["type"] = 3;
                        return e;
                    }()},
                   {"not_object", Json::array({1, 2})},
                   {"triggers_list",
                    [] {
                        Json e = recording_event("fist");
                        e["triggers"] = Json::array();
                        return e;
                    }()},
                   {"bodyparts_list",
                    [] {
                        Json e = recording_event("fist");
                        e["bodypart_names_to_type"] = Json::array();
                        return e;
                    }()},
                   {"bodypart_number",
                    [] {
                        Json e = recording_event("fist");
                        e["bodypart_names_to_type"]["Left"] = 1;
                        return e;
                    }()},
                   {"rec_nod", recording_event("nod", {{"fire", {"Recorder", "note"}}})}});
        auto& events = _events_json();
        // no_triggers was built with a null trigger, giving {"active": null}. Here the whole
        // member becomes an empty object, which makes it a valid event that holds its gesture and
        // calls nothing.
        events["no_triggers"]["triggers"] = Json::object();
        write(data / "events.json", events);
        // A, B and B2 share shared_ev, and B and B2 have the same events, so switches between them
        // show what is kept. The steps run from A to joystick to C and back to A, and B leads to
        // A; the other modes have no successor. Only A has a label. Broken, BadHandler and BadMode
        // fail when their events are made, FailsInSetUp only when they are set up.
        write(data / "mode_controller.json",
              Json{{"modes",
                    {{"A", {"to_b", "shared_ev"}},
                     {"B", {"to_a", "shared_ev"}},
                     {"B2", {"to_a", "shared_ev"}},
                     {"idle_hand", {"to_a"}},
                     {"joystick", Json::array()},
                     {"C", Json::array()},
                     {"2020", {"to_a"}},
                     {"left_hand", {"rec_pinch", "shared_ev"}},
                     {"Broken", {"to_a", "ghost"}},
                     {"BadHandler", {"to_a", "bad_handler"}},
                     {"BadMode", {"bad_mode"}},
                     {"FailsInSetUp", {"to_a", "rec_pinch", "rec_nod"}}}},
                   {"iteration_order", {{"A", "joystick"}, {"joystick", "C"}, {"C", "A"}, {"B", "A"}}},
                   {"current_mode", "A"},
                   {"mode_labels", {{"A", "Mode A"}}}});
        // Comes after the settings were reset and the files written, as in set_setting.
        ModeController::load_settings();
    }
    void TearDown() override { Config::reset_for_tests(); }

    Json& _events_json() {
        static Json doc;
        // The one static document is read anew at each call, so a reference from an earlier call
        // shows the new content as well.
        doc = read(data / "events.json");
        return doc;
    }
    void frame() {
        // The picture is the same blank one every time: what the fake modules report as seen is
        // set in world().states, not in the image.
        cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
        model.process_frame(image);
    }
    // Replaces the whole state of the left hand, so a primitive set by an earlier call and not
    // named now is gone rather than kept.
    void hand(std::map<std::string, bool> states) { world().states["hand"]["Left"] = std::move(states); }
    // Writes the value as it is (a text stays a text) into the settings file and reads it anew.
    void set_setting(const std::string& path, const Json& value) {
        Json doc = read(data / "config.json");
        // A slash in front turns the program's key path into a JSON pointer:
        // "general/joypad-enabled" becomes "/general/joypad-enabled".
        doc[Json::json_pointer("/" + path)] = value;
        write(data / "config.json", doc);
        Config::reset_for_tests();
        ModeController::load_settings();
    }

    // First among the members, so the folder is there before the others are made and goes after
    // them. In the same way requests and view stand above registry, which holds references to
    // both.
    TempDataDir data;
    Model model;
    FakeDisplay view;
    std::vector<std::optional<std::string>> requests;
    // The first argument records mode requests instead of switching, where no value means a step
    // to the next mode. The last one says which modes exist: for this registry every name but "Z"
    // does, whatever the modes file holds.
    GestureEventHandlers registry{[this](std::optional<std::string> m) { requests.push_back(m); }, view,
                                  [](const std::string& m) { return m != "Z"; }};
};

// ---- handler registry ----

TEST_F(DispatchTest, UnknownHandlerNamesFailWithTheTwoPartErrorAndCreateNothing) {
    // "recorder" is the name of a slot and "Recorder " has a trailing space: handler names are
    // compared exactly, with case and spaces, and a slot name does not stand in for one.
    for (std::string name : {"Touch", "recorder", "Recorder "}) {
        try {
            registry.get_handler_func(name, "tap");
            ADD_FAILURE() << name;
        } catch (const PartsRuntimeError& e) {
            EXPECT_THAT(e.parts(), ElementsAre("Attempt to get an undefined event handler:", name));
        }
    }
    EXPECT_EQ(registry.filled_slot_count(), 0u);
    EXPECT_THAT(requests, IsEmpty()) << "the constructor calls neither argument";
    EXPECT_THAT(view.calls, IsEmpty());
}

TEST_F(DispatchTest, HandlerObjectsAreCreatedOnceAndSharedBetweenEntries) {
    auto note = registry.get_handler_func("Recorder", "note");
    // A second function of the same entry is bound to the object made for the first, as the equal
    // bound_object values show. SharedUser, another entry, makes no second SharedPart either,
    // since both ask for the same slot.
    auto again = registry.get_handler_func("Recorder", "note_value");
    auto touch = registry.get_handler_func("SharedUser", "touch");
    EXPECT_EQ(Recorder::constructed, 1);
    EXPECT_EQ(SharedPart::constructed, 1);
    EXPECT_EQ(note.bound_object(), again.bound_object());
    note();
    touch();
    EXPECT_THAT(world().log, ElementsAre("Recorder.note", "SharedUser.touch"));

    struct Case {
        std::string handler, function, message;
    };
    std::vector<Case> cases{
        {"Recorder", "tap", "Attempt to get an undefined event handler function:tap from Recorder"},
        {"Recorder", "", "Attempt to get an undefined event handler function: from Recorder"},
        {"SharedUser", "tap", "Attempt to get an undefined event handler function:tap"},
        {"EditConfigFile", "on_off", "Attempt to get an undefined event handler function:on_off from EyeEventSwitch"},
    };
    for (const auto& c : cases) {
        try {
            // The message is fixed text, then the function name, then the ending given at
            // registration. An empty name therefore leaves "function: from Recorder", and the
            // ending of EditConfigFile differs from its handler name.
            registry.get_handler_func(c.handler, c.function);
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(registry.has_slot("edit_config")) << "created before the function name was checked";
}

TEST_F(DispatchTest, FailingHandlerConstructorLeavesItsSlotEmptyUntilTheNextLookUp) {
    // The first look-up fills "shared_part" and then fails in the recorder. The second finds the
    // shared part and makes only the recorder, so both counts end at 1. Had the failed slot been
    // kept, the second look-up would have bound a method to no object.
    Recorder::fail_next = true;
    EXPECT_THROW(registry.get_handler_func("Recorder", "note"), RuntimeError);
    EXPECT_FALSE(registry.has_slot("recorder"));
    EXPECT_TRUE(registry.has_slot("shared_part")) << "shared objects made before it stay";
    Recorder::fail_next = false;
    EXPECT_NO_THROW(registry.get_handler_func("Recorder", "note"));
    EXPECT_EQ(Recorder::constructed, 1);
    EXPECT_EQ(SharedPart::constructed, 1);
}

TEST_F(DispatchTest, ModeChangeAndIterativeModeChange) {
    auto to_joystick = registry.get_handler_func("ModeChange", "joystick");
    auto to_joystick2 = registry.get_handler_func("ModeChange", "joystick");
    EXPECT_THAT(requests, IsEmpty()) << "nothing is called at binding";
    // Each look-up of ModeChange makes a callable of its own that carries the mode name, so two
    // for the same mode are not the same function. IterativeModeChange below hands out one and the
    // same method.
    EXPECT_FALSE(to_joystick.same_function(to_joystick2));
    to_joystick();
    EXPECT_THROW(to_joystick.call("extra"), TypeError) << "takes no arguments";
    // One request, though there were two calls: the call with an extra argument throws before the
    // mode change is asked for.
    EXPECT_THAT(requests, ElementsAre(std::optional<std::string>("joystick")));

    try {
        // The mode name is checked when the function is bound, through the registry's third
        // argument, so a wrong name shows when an event is made and not when the user first makes
        // the gesture.
        registry.get_handler_func("ModeChange", "Z");
        ADD_FAILURE() << "unknown mode bound";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Z"));
    }

    auto step1 = registry.get_handler_func("IterativeModeChange", "");
    auto step2 = registry.get_handler_func("IterativeModeChange", "joystick");
    EXPECT_TRUE(step1.same_function(step2)) << "the mode change method itself, whatever the name";
    requests.clear();
    step1();
    // Called with nothing the method passes on no value, a step to the next mode; called with a
    // text it passes that on as the mode. The function name "joystick" given at look-up plays no
    // part in either.
    step2.call("C");
    EXPECT_THAT(requests, ElementsAre(std::nullopt, std::optional<std::string>("C")));
}

TEST_F(DispatchTest, EditConfigFileSwitchesEyeSettingsWithoutSaving) {
    auto get = [](const char* p) { return Config::get_data(p); };
    auto call = [&](const char* f) { registry.get_handler_func("EditConfigFile", f)(); };
    Json cal_before = get("handlers/eye_cal_switch/enable");
    // Two calls bring the setting back to its first value, so the test holds whichever value the
    // shipped file has.
    call("on_off_cal");
    EXPECT_NE(get("handlers/eye_cal_switch/enable"), cal_before);
    call("on_off_cal");
    EXPECT_EQ(get("handlers/eye_cal_switch/enable"), cal_before);
    call("on_off_eye_go");
    call("on_off_eye_go");
    EXPECT_EQ(get("handlers/eye_go/enable"), Json(true));
    call("off_eye_gaze");
    call("on_eye_gaze");
    EXPECT_EQ(get("handlers/eye_mode_switch/enable"), Json(true));
    EXPECT_EQ(get("handlers/eye_go/enable"), Json(false));
    EXPECT_EQ(get("modules/eye/cons_direction"), Json(""));
    bool gaze = get("handlers/eye_mode_switch/enable").get<bool>();
    call("on_off_eye_gaze");
    EXPECT_EQ(get("handlers/eye_mode_switch/enable"), Json(!gaze));
    // The settings were changed in memory by the calls above, so comparing the file with the
    // shipped one shows that none of them was saved.
    EXPECT_EQ(read(data / "config.json")["handlers"]["eye_go"]["enable"],
              read(test::source_data_dir() / "config.json")["handlers"]["eye_go"]["enable"])
        << "the file is not written";
}

// ---- gesture loader ----

TEST_F(DispatchTest, GestureLoaderCreatesModulesOnFirstNeedOnly) {
    GestureLoader loader;
    // An empty set of gestures makes no module: modules come into being through the gestures they
    // are needed for.
    loader.add_gestures_to_model(model, {});
    EXPECT_THAT(model.get_module_names(), IsEmpty());
    loader.add_gestures_to_model(model, {"pinch", "fist"});
    EXPECT_THAT(model.get_module_names(), ElementsAre("hand"));
    ModulePtr hand = model.get_module("hand");
    loader.add_gestures_to_model(model, {"pinch"});
    EXPECT_EQ(model.get_module("hand"), hand) << "no second module";
    loader.add_gestures_to_model(model, {"both"});
    EXPECT_THAT(model.get_module_names(), ElementsAre("hand", "body")) << "both sections are offered the gesture";
    EXPECT_EQ(model.get_gesture_to_module().at("both"), "hand") << "the first section in file order keeps it";
    // The hand module watches the primitives of the three gestures it holds: p1 of pinch, p2 of
    // fist and a of both. The body module was made because its section defines "both" too, but it
    // did not get the gesture and so watches nothing.
    EXPECT_EQ(hand->get_currently_used_primitives(), (NameSet{"a", "p1", "p2"}));
    EXPECT_TRUE(model.get_module("body")->get_currently_used_primitives().empty());
}

TEST_F(DispatchTest, GestureLoaderWarnsOfUnknownGesturesAndRefusesUnknownModules) {
    auto log_file = data / "logging" / "core_test.log";
    std::filesystem::create_directories(log_file.parent_path());
    std::ofstream(log_file).close();
    logger_config(log_file, [](const std::string&) { return Json(true); });
    GestureLoader loader;
    // An unknown gesture is only a warning in the log, and no module is made for it. A gesture
    // whose section has no registered module, like "glow" below, is an error instead.
    EXPECT_NO_THROW(loader.add_gestures_to_model(model, {"ghost"}));
    logger_stop();
    std::ifstream in(log_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("WARNING"));
    EXPECT_THAT(text, HasSubstr("gesture ghost is not defined in the gestures file"));
    EXPECT_THAT(model.get_module_names(), IsEmpty());

    // "fist" alone would be fine and come with a hand module. That the model stays empty shows
    // that the loader looks at all the gestures asked for before it adds the first.
    EXPECT_THROW(loader.add_gestures_to_model(model, {"fist", "glow"}), KeyError);
    EXPECT_THAT(model.get_module_names(), IsEmpty()) << "refused before anything was added";
    std::filesystem::remove(data / "gestures.json");
    // The constructor itself reads the gestures file, so a missing file shows there and not at the
    // first gesture.
    EXPECT_THROW(GestureLoader(), FileNotFoundError);
}

// ---- event mapper ----

TEST_F(DispatchTest, MapperBuildsBindsAndSwitchesEventsWithTheirGestures) {
    EventMapper mapper(registry);
    // The first set is taken out, the second put in. Pinch and fist need the hand module and squat
    // the body module, so three events bring two modules.
    mapper.switch_events_in_model(model, {}, {"rec_pinch", "shared_ev", "no_triggers"});
    EXPECT_THAT(model.get_module_names(), UnorderedElementsAre("hand", "body"));
    EXPECT_EQ(model.get_events().size(), 3u);
    EXPECT_EQ(Recorder::constructed, 1) << "two events naming one handler share its object";
    // p1 makes the pinch, so after one frame rec_pinch has fired once. shared_ev calls the same
    // recorder method but waits for the squat, which is not held; a second line in the log would
    // mean that it fired too.
    hand({{"p1", true}});
    frame();
    EXPECT_THAT(log_of({"Recorder."}), ElementsAre("Recorder.note"));
    world().log.clear();
    // Taking out shared_ev leaves no gesture for the body module, and it goes as well. Both
    // removed events are told to deactivate, which is the only thing logged after the clear above.
    mapper.switch_events_in_model(model, {"rec_pinch", "shared_ev"}, {});
    EXPECT_THAT(log_of({"force_deactivate"}), UnorderedElementsAre("force_deactivate pinch", "force_deactivate squat"));
    EXPECT_THAT(model.get_module_names(), ElementsAre("hand")) << "fist of no_triggers keeps the hand module";
}

TEST_F(DispatchTest, MapperRefusesBrokenEventsBeforeTheModelChanges) {
    EventMapper mapper(registry);
    // One good event is in the model before each refused switch, so that a switch which begins its
    // work before the checks are done would show as a missing rec_fist.
    mapper.switch_events_in_model(model, {}, {"rec_fist"});
    const auto events_before = model.get_events();
    const auto gestures_before = model.get_gesture_to_module();
    struct Case {
        std::string event;
        std::string message;  // the whole message, <F> standing for the events file
    };
    // Every message names the events file and the key path of the value it refuses; a text of the
    // program's own that others may look for comes first, the place after it.
    const std::string file = (data.path() / "events.json").string();
    const std::string gestures_file = (data.path() / "gestures.json").string();
    const std::string modes_file = (data.path() / "mode_controller.json").string();
    std::vector<Case> cases{
        {"missing", "There is no event \"missing\" in <F>"},
        {"no_member", "\"no_member/triggers\" in <F> is missing"},
        {"bad_type", "Attempt to get an undefined event : NoSuchEvent (\"bad_type/type\" in <F>)"},
        {"bad_handler", "Attempt to get an undefined event handler: Touch (\"bad_handler/triggers/active\" in <F>)"},
        {"bad_function",
         "Attempt to get an undefined event handler function:tap from Recorder (\"bad_function/triggers/active\" in "
         "<F>)"},
        {"bad_pair",
         "\"bad_pair/triggers/active\" in <F> must be a list of two texts, a handler name and a function name, got "
         "[\"ModeChange\"]"},
        {"bad_kind",
         "Unable to bind trigger active to note_value: note_value takes 1 argument, but the trigger passes 0 "
         "(\"bad_kind/triggers\" in <F>)"},
        {"bad_mode", "Unable to bind ModeChange: the mode \"Z\" is not defined in \"modes\" of " + modes_file +
                         " (\"bad_mode/triggers/active\" in <F>)"},
        {"bad_bodyparts",
         "Unable to add bodypart names to event. \"hand\" expected, but \"off_hand\" given "
         "(\"bad_bodyparts/bodypart_names_to_type/Left\" in <F>)"},
        {"ghost",
         "\"ghost/args/desired_gesture_states/hand/ghost\" in <F> names the gesture \"ghost\", which no module of " +
             gestures_file + " defines"},
        {"bad_arg", "\"bad_arg/args/bogus_arg\" in <F> is not an argument of RecordingEvent (it takes \"gesture\")"},
        {"args_not_mapping",
         "\"args_not_mapping/args\" in <F> must be an object of named arguments for RecordingEvent, got [\"fist\"]"},
        {"arg_kind", "\"arg_kind/args/gesture\" in <F> must be a text, got 7"},
        {"bad_trigger",
         "Unable to add trigger to event. shoot not defined in event class. (\"bad_trigger/triggers/shoot\" in <F>; "
         "the event's triggers are \"fire\")"},
        {"type_number", "\"type_number/type\" in <F> must be the name of an event class, got 3"},
        {"not_object",
         "\"not_object\" in <F> must be an object with \"type\", \"args\", \"bodypart_names_to_type\" and "
         "\"triggers\", got [1,2]"},
        {"triggers_list",
         "\"triggers_list/triggers\" in <F> must be an object of trigger types, each with a handler name and a "
         "function name, got []"},
        {"bodyparts_list",
         "\"bodyparts_list/bodypart_names_to_type\" in <F> must be an object of body-part names and their types, got "
         "[]"},
        {"bodypart_number",
         "\"bodypart_number/bodypart_names_to_type/Left\" in <F> must be a body-part type (a text), got 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        try {
            // Each switch asks for three things: take out rec_fist, add the good rec_pinch and add
            // the broken event. The comparisons below would catch either of the first two done
            // before the third was refused.
            mapper.switch_events_in_model(model, {"rec_fist"}, {"rec_pinch", c.event});
            ADD_FAILURE() << c.event << " switched in";
        } catch (const Error& e) {
            std::string expected = c.message;
            // Replaces each <F>, as a message may name the file more than once. The loop ends
            // because the path put in does not contain <F> itself.
            for (std::size_t at = expected.find("<F>"); at != std::string::npos; at = expected.find("<F>"))
                expected.replace(at, 3, file);
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(model.get_events(), events_before) << c.event;
        EXPECT_EQ(model.get_gesture_to_module(), gestures_before) << c.event;
    }
    // The refusals keep their kinds, and the two-valued ones their values.
    EXPECT_THROW(mapper.switch_events_in_model(model, {}, {"bad_arg"}), TypeError);
    // The kind of the exception is part of what callers can rely on: a wrong argument is a
    // TypeError and a missing member a KeyError, even with the place in the file added to the
    // text.
    EXPECT_THROW(mapper.switch_events_in_model(model, {}, {"no_member"}), KeyError);
    try {
        mapper.switch_events_in_model(model, {}, {"bad_handler"});
        ADD_FAILURE() << "switched in";
    } catch (const PartsRuntimeError& e) {
        // The whole message of bad_handler above ends with its place in the file, but the two
        // parts stay as the handler registry made them, so the name can still be taken from
        // parts() without cutting text.
        EXPECT_EQ(e.parts(), (std::vector<std::string>{"Attempt to get an undefined event handler:", "Touch"}));
    }
    // After all the refusals rec_fist has not once been told to deactivate, so it was not taken
    // out and put back in between either.
    EXPECT_THAT(log_of({"force_deactivate"}), IsEmpty());
}

// ---- mode controller ----

// The console while it lives.
struct CoutCapture {
    // out is declared before old and so is ready when its buffer is given to std::cout. The
    // destructor puts the former buffer back; without that, std::cout would go on writing to a
    // buffer that no longer exists.
    CoutCapture() : old(std::cout.rdbuf(out.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old); }
    std::string text() const { return out.str(); }
    std::ostringstream out;
    std::streambuf* old;
};

TEST_F(DispatchTest, ModeDefinedInTheDataFilesSwitchesTheModelBetweenTwoModes) {
    double now = 100.0;  // the program's clock: the hand's two switches are more than the lock-out apart
    // The clock reads a local variable through a reference, so the helper below takes the clock
    // back at the end of the test, also when an ASSERT leaves it early.
    set_clock([&] { return now; });
    struct SteadyClockAtEnd {
        ~SteadyClockAtEnd() { set_clock({}); }
    } restore;
    ModeController controller(model, view);
    EXPECT_EQ(controller.get_current_mode(), "A");
    EXPECT_THAT(model.get_events(), testing::SizeIs(2));
    // The label, then the modes of the files that cannot be made (said at the start, first by name).
    ASSERT_EQ(view.calls.size(), 2u);
    EXPECT_EQ(view.calls[0].first, "active_mode_name");
    EXPECT_EQ(view.calls[0].second, (Json{{"name", "Mode A"}}));
    EXPECT_EQ(view.calls[1].second["name"], "Mode A");
    // The modes that cannot be made are BadHandler, BadMode and Broken. The first by name is told
    // in full and the other two are only counted. FailsInSetUp is not among them, since its events
    // can be made.
    EXPECT_THAT(view.calls[1].second["notice"].get<std::string>(),
                AllOf(StartsWith("Mode BadHandler could not be started, and a switch to it is refused: "),
                      EndsWith(" (and 2 more modes: see the console)")));
    // Keeps the event object, so that the later comparison is one of identity: an equal event
    // built anew would not pass.
    auto shared = model.get_events().at("shared_ev");

    hand({{"p1", true}});  // pinch: "to_b" fires ModeChange B
    frame();
    // The gesture only leaves a request. The mode and the events stay as they are until
    // change_mode_if_needed is called after the frame, so the events do not change while the model
    // is still going through them.
    EXPECT_EQ(controller.get_next_mode(), "B");
    world().log.clear();
    controller.change_mode_if_needed();
    EXPECT_EQ(controller.get_current_mode(), "B");
    EXPECT_EQ(model.get_events().count("to_b"), 0u);
    EXPECT_EQ(model.get_events().count("to_a"), 1u);
    EXPECT_EQ(model.get_events().at("shared_ev"), shared) << "the shared event is neither removed nor rebuilt";
    EXPECT_THAT(log_of({"set_up", "force_deactivate", "RecordingEvent"}), IsEmpty());
    EXPECT_EQ(read(data / "mode_controller.json")["current_mode"], "B");
    EXPECT_EQ(view.calls.back().second, (Json{{"name", "B"}})) << "no label: the name itself";

    // The hand seen in B without the fist first: a fist on the first frame its primitives are watched
    // counts as held at the switch.
    hand({{"p1", false}, {"p2", false}});
    frame();
    hand({{"p1", false}, {"p2", true}});  // fist: "to_a" fires ModeChange A
    // Moves the clock past the lock-out that follows a mode change; without it the fist would come
    // too soon after the pinch and be ignored.
    now += 2.0;
    frame();
    controller.change_mode_if_needed();
    EXPECT_EQ(controller.get_current_mode(), "A");
    EXPECT_EQ(model.get_events().count("to_b"), 1u);
    // Back in A, to_b needs the hand module for its pinch and shared_ev the body module for its
    // squat, so both are there again.
    EXPECT_THAT(model.get_module_names(), UnorderedElementsAre("hand", "body"));

    controller.close();
    EXPECT_THAT(model.get_events(), IsEmpty());
    EXPECT_THAT(model.get_module_names(), IsEmpty());
}

// Two body modes switched by one pose held (the body modes' T): held two to five seconds and lowered it
// steps on half a second after it ends; held five seconds it leaves for another mode while still held.
// Either is one switch, however long the pose is held or however it flickers. A hand module made at a
// switch takes a gesture its hand already held as held across it.
class PoseSwitchTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        Json gestures = read(data / "gestures.json");
        gestures["body"]["tpose"] = Json{{"c", true}};
        write(data / "gestures.json", gestures);
        Json events = read(data / "events.json");
        const Json pose = {{"body", {{"tpose", true}}}};
        // At 30 frames a second, 60 frames are 2 seconds and 150 are 5. step_t takes a hold of at
        // least 60 frames that is released before 150, and leave_t fires at the 150th frame, so
        // one hold cannot fire both.
        events["step_t"] =
            Json{{"type", "GesturesActiveEvent"},
                 {"args", {{"desired_gesture_states", pose}, {"frames_nr", 60}, {"released_before_frames_nr", 150}}},
                 {"bodypart_names_to_type", {{"body", "body"}}},
                 {"triggers", {{"active", {"IterativeModeChange", "set_next_mode"}}}}};
        events["leave_t"] = Json{{"type", "GesturesActiveEvent"},
                                 {"args", {{"desired_gesture_states", pose}, {"frames_nr", 150}}},
                                 {"bodypart_names_to_type", {{"body", "body"}}},
                                 {"triggers", {{"active", {"ModeChange", "C"}}}}};
        write(data / "events.json", events);
        Json modes = read(data / "mode_controller.json");
        modes["modes"]["BodyA"] = {"step_t", "leave_t"};
        modes["modes"]["BodyB"] = {"step_t", "leave_t"};
        // The two body modes lead to each other, so a second step in one run comes back to BodyA
        // and shows as a switch of its own.
        modes["iteration_order"]["BodyA"] = "BodyB";
        modes["iteration_order"]["BodyB"] = "BodyA";
        modes["current_mode"] = "BodyA";
        write(data / "mode_controller.json", modes);
        // Time is counted in frames, 30 to a second, so a lock-out measured in seconds gives the
        // same result on every machine however fast the loop runs.
        set_clock([this] { return _frames / 30.0; });
    }
    // Each case starts in BodyA (a switch stores the mode it switched to) at frame 0, nothing locked out.
    void restart() {
        Json modes = read(data / "mode_controller.json");
        modes["current_mode"] = "BodyA";
        write(data / "mode_controller.json", modes);
        // The lock-out is held outside the controller and the model, so new ones do not clear it.
        // With the frame count going back to 0, a time kept from the last case would lie in the
        // future.
        mode_change_guard::reset();
        _frames = 0;
    }
    void TearDown() override {
        // The clock lambda uses this fixture's _frames, so it is taken away before the fixture
        // goes.
        set_clock({});
        DispatchTest::TearDown();
    }
    // One frame of the model at 30 a second, then the switch it asked for: the switch's "frame:mode".
    std::optional<std::string> step(Model& on, ModeController& controller) {
        // Counted before the frame is processed: the first frame is number 1, and the clock
        // already shows its time while the model works on it.
        ++_frames;
        cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
        on.process_frame(image);
        if (!controller.change_mode_if_needed()) return std::nullopt;
        return std::to_string(_frames) + ":" + controller.get_current_mode();
    }
    int _frames = 0;
};

TEST_F(PoseSwitchTest, AHeldPoseChangesTheModeOnceHoweverLongItIsHeld) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, int>> runs;  // pose held or not, frames
        std::vector<std::string> switches;       // "frame:mode"
    };
    // The pose is held from frame 11; a short hold steps on on the 15th frame after it.
    const std::vector<Case> cases = {
        {"held 1 s: nothing", {{false, 10}, {true, 30}, {false, 40}}, {}},
        {"held 2 s and lowered: the next mode, once", {{false, 10}, {true, 60}, {false, 40}}, {"85:BodyB"}},
        {"held 2.5 s and lowered: the next mode, once", {{false, 10}, {true, 75}, {false, 40}}, {"100:BodyB"}},
        {"held 4.9 s and lowered: the next mode", {{false, 10}, {true, 149}, {false, 40}}, {"174:BodyB"}},
        {"held 5 s: the idle mode, once", {{false, 10}, {true, 150}, {false, 40}}, {"160:C"}},
        {"held 6 s: the idle mode, once", {{false, 10}, {true, 180}, {false, 40}}, {"160:C"}},
        {"held 2.5 s with a 3-frame flicker: one step",
         {{false, 10}, {true, 40}, {false, 3}, {true, 35}, {false, 40}},
         {"103:BodyB"}},
        {"held 2.5 s with a 14-frame flicker: one step",
         {{false, 10}, {true, 40}, {false, 14}, {true, 35}, {false, 40}},
         {"114:BodyB"}},
        {"held 1 s, lowered 15 frames, held 1 s: nothing",
         {{false, 10}, {true, 30}, {false, 15}, {true, 30}, {false, 40}},
         {}},
        {"two holds of 2.5 s: two steps",
         {{false, 10}, {true, 75}, {false, 30}, {true, 75}, {false, 40}},
         {"100:BodyB", "205:BodyA"}},
        {"the body leaves the view after a 2.5 s hold: nothing", {{true, 75}}, {}},
    };
    // Each case has its own model and controller, so no event carries a half-counted hold into the
    // next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Model on;
        ModeController controller(on, view);
        ASSERT_EQ(controller.get_current_mode(), "BodyA");
        std::vector<std::string> switches;
        for (const auto& [held, frames] : c.runs) {
            for (int i = 0; i < frames; ++i) {
                // The body is in view in each of these frames, with the pose held or not. An open
                // pose is a sighting without it, which ends a hold; a body out of view, set
                // further down, is no sighting at all.
                world().states["body"]["body"] = {{"c", held}};
                if (auto done = step(on, controller)) switches.push_back(*done);
            }
        }
        // The body leaves the view for 40 more frames, longer than the 15 that end a hold. This
        // catches a late extra switch in each case, and in the last one it is the very thing
        // tested: a hold cut off by leaving is not a release.
        world().states["body"].clear();
        for (int i = 0; i < 40; ++i) {
            if (auto done = step(on, controller)) switches.push_back(*done);
        }
        EXPECT_EQ(switches, c.switches);
        controller.close();
    }
}

// The hand module is made at the switch from the body mode: a pinch its hand held then counts as held
// across the switch (found on the module's first frames, within the frames a fresh module takes to find a
// hand) and switches only when made again after 15 frames seen without it, as within one module. A hand
// that comes into view later pinching is a new pinch. Frames: 'P' the left hand pinches, 'o' it is open,
// '-' out of view.
TEST_F(PoseSwitchTest, AGestureHeldAcrossASwitchIntoAFreshModuleCountsAsHeld) {
    // The runs below are laid out for 4 frames: a hand missing for 4 frames and found on the fifth
    // still counts as held across the switch, one found on the sixth does not. With another value
    // the expected frames would be wrong, so the test then does not compile.
    static_assert(Module::kFramesToFind == 4);
    struct Case {
        const char* name;
        std::vector<std::pair<char, int>> runs;  // after the switch, from frame 6
        std::vector<std::string> switches;       // "frame:mode"
    };
    const std::vector<Case> cases = {
        {"pinching across the switch, held on: nothing", {{'P', 30}}, {}},
        {"pinching across the switch, opened for 15 frames and pinched again: one switch",
         {{'P', 5}, {'o', 15}, {'P', 5}},
         {"26:B"}},
        {"pinching across the switch, opened for 14 frames and pinched again: nothing",
         {{'P', 5}, {'o', 14}, {'P', 5}},
         {}},
        {"found on the module's fifth frame pinching: held across, nothing", {{'-', 4}, {'P', 30}}, {}},
        {"no hand at the switch, in view pinching on the module's sixth frame: a new pinch",
         {{'-', 5}, {'P', 5}},
         {"11:B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Model on;
        ModeController controller(on, view);
        world().states["hand"]["Left"] = {{"p1", true}};
        // Five frames in BodyA while the hand already pinches. That mode uses only body gestures,
        // so no hand module exists to see it, which the ASSERT below makes sure of before the
        // switch to A makes one.
        for (int i = 0; i < 5; ++i) step(on, controller);
        ASSERT_FALSE(on.has_module("hand"));
        controller.set_next_mode("A");
        ASSERT_TRUE(controller.change_mode_if_needed());
        ASSERT_TRUE(on.has_module("hand"));
        std::vector<std::string> switches;
        for (const auto& [what, frames] : c.runs) {
            for (int i = 0; i < frames; ++i) {
                if (what == '-') {
                    // Removing the entry means that no hand is seen, while an entry with p1 false
                    // below is a hand in view that does not pinch. Only the second counts towards
                    // the 15 frames that open a held gesture.
                    world().states["hand"].erase("Left");
                } else {
                    world().states["hand"]["Left"] = {{"p1", what == 'P'}};
                }
                if (auto done = step(on, controller)) switches.push_back(*done);
            }
        }
        EXPECT_EQ(switches, c.switches);
        controller.close();
        world().states.clear();
    }
}

TEST_F(DispatchTest, RequestingTheCurrentModeOrAnEqualModeChangesNoEvent) {
    ModeController controller(model, view);
    auto path = data / "mode_controller.json";
    auto before = std::filesystem::last_write_time(path);
    const std::size_t shown_at_start = view.calls.size();
    // Asking for the mode that is already on is no switch: the file keeps its time and the display
    // gets no further call.
    controller.set_next_mode("A");
    controller.change_mode_if_needed();
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_EQ(view.calls.size(), shown_at_start);

    controller.set_next_mode("B");
    controller.change_mode_if_needed();
    auto to_a = model.get_events().at("to_a");
    world().log.clear();
    // Only the name differs, so the event objects stay and none is set up or deactivated, but the
    // mode itself does change: B2 is stored and shown.
    controller.set_next_mode("B2");  // the same events as B
    controller.change_mode_if_needed();
    EXPECT_EQ(model.get_events().at("to_a"), to_a);
    EXPECT_THAT(world().log, IsEmpty());
    EXPECT_EQ(read(path)["current_mode"], "B2");
    EXPECT_EQ(view.calls.back().second, (Json{{"name", "B2"}}));
}

TEST_F(DispatchTest, IdleModesAreNotWrittenAndEmptyModesDropEverything) {
    ModeController controller(model, view);
    controller.set_next_mode("idle_hand");
    controller.change_mode_if_needed();
    EXPECT_EQ(controller.get_current_mode(), "idle_hand");
    // The file still names A, so the next start would begin in the last mode that is stored and
    // not in idle_hand. C, asked for next, is written although it has no events.
    EXPECT_EQ(read(data / "mode_controller.json")["current_mode"], "A");
    EXPECT_EQ(view.calls.back().second, (Json{{"name", "idle_hand"}}));
    controller.set_next_mode("C");
    controller.change_mode_if_needed();
    EXPECT_EQ(read(data / "mode_controller.json")["current_mode"], "C");
    EXPECT_THAT(model.get_events(), IsEmpty());
    EXPECT_THAT(model.get_module_names(), IsEmpty());
}

TEST_F(DispatchTest, SteppingSkipsJoystickOnlyWhenTheGamePadIsDisabled) {
    struct Case {
        Json setting;
        std::string expected;
    };
    // The setting is judged by its truth and not by its type: 0 counts as off like false, while
    // the text "false" is not empty and so counts as on. When off, the step from A goes past
    // joystick to that mode's own successor C.
    std::vector<Case> cases{{false, "C"}, {0, "C"}, {true, "joystick"}, {"false", "joystick"}};
    for (const auto& c : cases) {
        // Set before the controller is made, as the setting is read from the file; the model and
        // the controller are new for each case, so each starts in A again.
        set_setting("general/joypad-enabled", c.setting);
        Model m;
        ModeController controller(m, view);
        controller.set_next_mode();
        controller.set_next_mode();  // steps start from the current mode, never from a pending request
        EXPECT_EQ(controller.get_next_mode(), c.expected) << c.setting.dump();
        controller.set_next_mode("joystick");
        EXPECT_EQ(controller.get_next_mode(), "joystick") << "an explicit request is taken";
    }
}

TEST_F(DispatchTest, StepFromAModeWithoutSuccessorFailsAndKeepsTheRequest) {
    ModeController controller(model, view);
    controller.set_next_mode("idle_hand");
    controller.change_mode_if_needed();
    controller.set_next_mode("C");
    controller.set_next_mode("idle_hand");
    // idle_hand has no entry in iteration_order, so there is nothing to step to. The step starts
    // from the current mode and throws before it touches the pending request, which stays the last
    // one made, idle_hand.
    EXPECT_THROW(controller.set_next_mode(), KeyError);
    EXPECT_EQ(controller.get_next_mode(), "idle_hand");
}

TEST_F(DispatchTest, HiddenModeNamesTouchNoDisplay) {
    set_setting("general/view/show_mode_name", false);
    ModeController controller(model, view);
    // Only the notice of the modes that cannot be made, without a label.
    ASSERT_EQ(view.calls.size(), 1u);
    // The name is sent as null and not left out, so the display can tell a notice without a label
    // from one with it.
    EXPECT_EQ(view.calls[0].second["name"], nullptr);
    EXPECT_THAT(view.calls[0].second["notice"].get<std::string>(), HasSubstr("could not be started"));
    view.calls.clear();
    controller.set_next_mode("B");
    controller.change_mode_if_needed();
    EXPECT_THAT(view.calls, IsEmpty());
}

// A switch that cannot be made is refused: the program stays in its mode with exactly that mode's events,
// gestures and modules, the request is dropped (it would fail in every frame), and the reason goes to the
// preview at each try and to the console once. A mode whose events cannot be made is said at the start,
// before the first frame, and a switch to it is refused without building anything.
TEST_F(DispatchTest, RefusedSwitchesKeepTheModeAndSayWhy) {
    // The controller is made inside a block that catches the console, but it has to live on after
    // that block, hence the optional.
    std::optional<ModeController> made;
    std::string start_console;
    {
        CoutCapture capture;
        made.emplace(model, view);
        start_console = capture.text();
    }
    ModeController& controller = *made;
    const auto events = model.get_events();
    const auto gestures = model.get_gesture_to_module();
    const auto modules = model.get_module_names();
    struct Case {
        std::string mode;
        std::string reason;
        bool at_start;  // found when the events were made at the start
    };
    const std::vector<Case> cases{{"Nowhere", "there is no mode \"Nowhere\" in \"modes\" in ", false},
                                  {"Broken", "names the gesture \"ghost\"", true},
                                  {"BadHandler", "undefined event handler", true},
                                  {"BadMode", "mode \"Z\" is not defined", true},
                                  {"FailsInSetUp", "the nodding recorder is unplugged", false}};
    // One line each for BadHandler, BadMode and Broken. FailsInSetUp cannot be found here, since
    // its events can be made and only their set-up throws.
    EXPECT_EQ(std::count(start_console.begin(), start_console.end(), '\n'), 3) << start_console;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string said_at_start = "Mode " + c.mode + " could not be started, and a switch to it is refused: ";
        if (c.at_start) {
            EXPECT_THAT(start_console, HasSubstr(said_at_start));
            EXPECT_THAT(start_console.substr(start_console.find(said_at_start)), HasSubstr(c.reason));
        } else {
            EXPECT_THAT(start_console, Not(HasSubstr("Mode " + c.mode + " ")));
        }
        // The second try shows what is said only once: the console stays quiet, while the preview
        // gets the reason again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            controller.set_next_mode(c.mode);
            world().log.clear();
            Recorder::switch_calls.clear();
            view.calls.clear();
            testing::internal::CaptureStdout();
            EXPECT_FALSE(controller.change_mode_if_needed());
            const std::string console = testing::internal::GetCapturedStdout();
            EXPECT_EQ(controller.get_current_mode(), "A");
            EXPECT_EQ(controller.get_next_mode(), "A") << "the refused request is dropped";
            // Compared by name and number and not by object, because after a failed set-up the
            // events of A may have been taken out and put back.
            EXPECT_EQ(model.get_events().size(), events.size());
            for (const auto& [name, event] : events) EXPECT_EQ(model.get_events().count(name), 1u) << name;
            EXPECT_EQ(model.get_gesture_to_module(), gestures);
            EXPECT_EQ(model.get_module_names(), modules);
            if (attempt == 0 && !c.at_start) {
                EXPECT_THAT(console, HasSubstr("Mode " + c.mode + " could not be started, staying in A: "));
                EXPECT_THAT(console, HasSubstr(c.reason));
            } else {
                EXPECT_EQ(console, "") << "the reason was said already";
            }
            ASSERT_FALSE(view.calls.empty()) << "the preview says it at every try";
            EXPECT_EQ(view.calls.back().first, "active_mode_name");
            EXPECT_EQ(view.calls.back().second["name"], "Mode A");
            EXPECT_THAT(
                view.calls.back().second["notice"].get<std::string>(),
                AllOf(StartsWith("Mode " + c.mode + " could not be started, staying in A: "), HasSubstr(c.reason)));
            EXPECT_THAT(controller.last_refusal(), HasSubstr(c.reason));
            EXPECT_FALSE(controller.change_mode_if_needed()) << "nothing is pending any more";
            // Handlers hear of the switch before it is built and of its refusal after the model is back; a
            // switch refused before anything was built tells them nothing (their last begin is stale).
            if (c.mode == "Nowhere" || c.at_start) {
                EXPECT_THAT(Recorder::switch_calls, IsEmpty());
            } else {
                // Only FailsInSetUp gets here. The recorder exists already through shared_ev of
                // mode A, so it hears both that the switch began and that it was refused.
                EXPECT_THAT(Recorder::switch_calls, ElementsAre("switch_begin", "switch_refused"));
            }
            Recorder::switch_calls.clear();
        }
    }
    // The set-up failure came after the model had changed: the events of A taken out were put back.
    EXPECT_EQ(read(data / "mode_controller.json")["current_mode"], "A");
    controller.set_next_mode("B");
    // After ten refused tries a good switch still works, so no refusal leaves the controller
    // blocked or the model half changed.
    EXPECT_TRUE(controller.change_mode_if_needed());
    EXPECT_EQ(controller.get_current_mode(), "B") << "the mode can still be left";
    controller.close();
    EXPECT_THAT(model.get_events(), IsEmpty());
}

// A bad value in an event of a mode that is not started is refused at the start, naming the key path and
// the allowed range, before the first frame; the frames that ask for that mode again and again (an idle
// gesture held) hear nothing more on the console, and the mode the user is in stays as it was.
TEST_F(DispatchTest, ABadValueInAnotherModesEventIsSaidOnceAtTheStart) {
    const std::string events_file = (data / "events.json").string();
    // Each value breaks the rule in another way: 0 and -3 lie below the range, 20.5 is not whole,
    // "x" is no number and 1e308 is far above any frame count. The second text is how the message
    // writes the value.
    const std::vector<std::pair<Json, std::string>> values{
        {Json(0), "0"}, {Json(20.5), "20.5"}, {Json("x"), "\"x\""}, {Json(1e308), "1e+308"}, {Json(-3), "-3"}};
    for (const auto& [value, shown] : values) {
        SCOPED_TRACE(value.dump());
        Json events = read(data / "events.json");
        // The event itself is sound; only the frames_nr added next is not. It belongs to Idle
        // alone, so mode A can start while Idle is found to be broken.
        events["to_idle"] = active_event("pinch", {"ModeChange", "Idle"});
        events["to_idle"]["args"]["frames_nr"] = value;
        write(data / "events.json", events);
        Json modes = read(data / "mode_controller.json");
        modes["modes"]["Idle"] = Json::array({"to_idle"});
        write(data / "mode_controller.json", modes);
        Model m;
        std::optional<ModeController> made;
        std::string start_console;
        {
            CoutCapture capture;
            made.emplace(m, view);
            start_console = capture.text();
        }
        EXPECT_EQ(made->get_current_mode(), "A");
        EXPECT_THAT(
            start_console,
            HasSubstr("Mode Idle could not be started, and a switch to it is refused: \"to_idle/args/frames_nr\" in " +
                      events_file + " must be a whole number from 1 to 108000, got " + shown));
        const auto events_of_a = m.get_events();
        std::string frames_console;
        {
            CoutCapture capture;
            for (int frame = 0; frame < 29; ++frame) {
                // The request is made again in each round because a refused one is dropped;
                // without it only the first round would try to switch.
                made->set_next_mode("Idle");
                EXPECT_FALSE(made->change_mode_if_needed());
            }
            frames_console = capture.text();
        }
        EXPECT_EQ(frames_console, "") << "said once, at the start";
        EXPECT_EQ(made->get_current_mode(), "A");
        EXPECT_EQ(m.get_events().size(), events_of_a.size());
        // The reason is still to be had from last_refusal although the console no longer prints
        // it.
        EXPECT_THAT(made->last_refusal(), HasSubstr("to_idle/args/frames_nr"));
        made->close();
    }
}

// A function name its handler does not declare is found at the start, with the key path and the names the
// handler has, before any object of that handler is made; a name it has passes and the switch works.
TEST_F(DispatchTest, AnUnknownFunctionNameInAnotherModesEventIsSaidOnceAtTheStart) {
    const std::string events_file = (data / "events.json").string();
    struct Case {
        const char* handler;
        const char* function;
        const char* has;  // the names the message lists; empty: the name is one of them
    };
    const std::vector<Case> cases{
        {"Recorder", "tap", "note, note_value"},
        {"SharedUser", "", "touch"},
        {"EditConfigFile", "on_off", "off_eye_gaze, on_eye_gaze, on_off_cal, on_off_eye_go, on_off_eye_gaze"},
        {"Recorder", "note", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + "." + c.function);
        Json events = read(data / "events.json");
        events["to_idle"] = active_event("fist", {c.handler, c.function});
        write(data / "events.json", events);
        Json modes = read(data / "mode_controller.json");
        modes["modes"]["Idle"] = Json::array({"to_idle"});
        write(data / "mode_controller.json", modes);
        // Set back to 0 because the count goes on over the cases. Mode A needs one recorder for
        // shared_ev; a second construction would mean that checking Idle had made handler objects.
        Recorder::constructed = 0;
        Model m;
        std::optional<ModeController> made;
        std::string start_console;
        {
            CoutCapture capture;
            made.emplace(m, view);
            start_console = capture.text();
        }
        EXPECT_EQ(made->get_current_mode(), "A");
        EXPECT_EQ(Recorder::constructed, 1) << "only mode A's events made a handler object";
        std::size_t said = 0;
        // Counts how often the mode is named on the console, moving one character past each find,
        // since a plain search would not tell one line from two.
        for (std::size_t at = start_console.find("Mode Idle"); at != std::string::npos;
             at = start_console.find("Mode Idle", at + 1))
            ++said;
        // The last case has a function name that exists, so nothing may be said of Idle and the
        // switch must go through. The checks after this block are for refused names only.
        if (std::string(c.has).empty()) {
            EXPECT_EQ(said, 0u) << start_console;
            made->set_next_mode("Idle");
            EXPECT_TRUE(made->change_mode_if_needed());
            EXPECT_EQ(made->get_current_mode(), "Idle");
            made->close();
            continue;
        }
        EXPECT_EQ(said, 1u) << start_console;
        EXPECT_THAT(
            start_console,
            HasSubstr("Mode Idle could not be started, and a switch to it is refused: \"to_idle/triggers/active\" "
                      "in " +
                      events_file + " names the function \"" + c.function + "\" that the handler \"" + c.handler +
                      "\" does not have; it has: " + c.has + "\n"));
        std::string frames_console;
        {
            CoutCapture capture;
            for (int frame = 0; frame < 29; ++frame) {
                made->set_next_mode("Idle");
                EXPECT_FALSE(made->change_mode_if_needed());
            }
            frames_console = capture.text();
        }
        EXPECT_EQ(frames_console, "") << "said once, at the start";
        EXPECT_EQ(made->get_current_mode(), "A");
        made->close();
    }
}

// A mode that cannot be stored stays switched in: the failure is said once on the console and the preview
// (the same failure again stays quiet), and the next switch stores again.
TEST_F(DispatchTest, AFailedStoreOfTheModeKeepsTheSwitchAndIsSaidOnce) {
    const std::filesystem::path modes = data / "mode_controller.json";
    // The file as it was, byte for byte, taken before the first case breaks it. It is used both to
    // bring the removed file back and to start the next case in mode A.
    const std::string original = [&] {
        std::ifstream in(modes, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    struct Case {
        const char* name;
        std::function<void()> break_it;
        std::function<void()> mend_it;
        const char* reason;
    };
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error instead, as it would on a full disk.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const Case cases[] = {
        {"disk full",
         [&] {
             rlimit none = old_limit;
             // Only the soft limit is lowered. The hard one stays, since a process without
             // privileges could not raise that again when the case is mended.
             none.rlim_cur = 0;
             setrlimit(RLIMIT_FSIZE, &none);
         },
         [&] { setrlimit(RLIMIT_FSIZE, &old_limit); }, "Cannot write data file"},
        {"file gone", [&] { std::filesystem::remove(modes); },
         [&] { std::ofstream(modes, std::ios::binary) << original; }, "Missing data file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        ModeController controller(m, view);
        // Broken only after the controller was made, so that the start can read the file and only
        // the storing of later modes fails.
        c.break_it();
        std::vector<std::string> consoles;
        // Three switches that each try to store and fail. The first is told on the console and the
        // preview, the other two take place in silence.
        for (const char* mode : {"B", "A", "B2"}) {
            controller.set_next_mode(mode);
            view.calls.clear();
            std::ostringstream console;  // not through a file: in the first case no file can grow
            std::streambuf* const old_cout = std::cout.rdbuf(console.rdbuf());
            const bool switched = controller.change_mode_if_needed();
            std::cout.rdbuf(old_cout);
            consoles.push_back(console.str());
            EXPECT_TRUE(switched) << mode;
            EXPECT_EQ(controller.get_current_mode(), mode);
            // A holds to_b, while B and B2 hold to_a, so this shows that the events really are
            // those of the new mode and not only its name.
            EXPECT_EQ(m.get_events().count(std::string(mode) == "A" ? "to_b" : "to_a"), 1u) << mode;
            ASSERT_EQ(view.calls.size(), 1u) << mode;
            EXPECT_EQ(view.calls[0].first, "active_mode_name");
            EXPECT_EQ(view.calls[0].second["name"], controller.get_mode_name(mode));
            if (consoles.size() == 1) {
                EXPECT_THAT(consoles[0], HasSubstr("Mode B is on, but it could not be stored in "));
                EXPECT_THAT(consoles[0], HasSubstr(c.reason));
                EXPECT_THAT(view.calls[0].second["notice"].get<std::string>(), HasSubstr(c.reason));
            } else {
                EXPECT_EQ(consoles.back(), "") << "said once";
                EXPECT_FALSE(view.calls[0].second.contains("notice"));
            }
        }
        c.mend_it();
        controller.set_next_mode("C");
        std::ostringstream console;
        std::streambuf* const old_cout = std::cout.rdbuf(console.rdbuf());
        EXPECT_TRUE(controller.change_mode_if_needed());
        std::cout.rdbuf(old_cout);
        EXPECT_EQ(console.str(), "");
        EXPECT_EQ(read(modes)["current_mode"], "C") << "the next switch stored the mode";
        controller.close();
        // The switch to C was stored by now, so the document is put back for the next case to
        // start in A.
        write(modes, Json::parse(original));
    }
    std::signal(SIGXFSZ, old_handler);
}

// A switch to the mode the file holds already (as every start's is) writes nothing: the data folder may
// be read-only. Another mode is stored.
TEST_F(DispatchTest, ASwitchToTheStoredModeWritesNothing) {
    const std::filesystem::path modes = data / "mode_controller.json";
    const Json document = read(modes);
    // The file is written without line breaks, while the comparison is of its bytes: even a
    // rewrite with the same values would show by its layout.
    std::ofstream(modes, std::ios::binary | std::ios::trunc) << document.dump();  // one line: a rewrite shows
    const auto text = [&] {
        std::ifstream in(modes, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = text();
    const std::string stored = read(modes)["current_mode"];
    ModeController controller(model, view);
    EXPECT_EQ(controller.get_current_mode(), stored);
    controller.set_next_mode(stored);
    controller.change_mode_if_needed();
    EXPECT_EQ(text(), before);
    // Another mode than the stored one is chosen, whichever that is, so the test does not depend
    // on the mode that SetUp puts in the file.
    controller.set_next_mode(stored == "B" ? "A" : "B");
    EXPECT_TRUE(controller.change_mode_if_needed());
    EXPECT_NE(text(), before);
    EXPECT_EQ(read(modes)["current_mode"], stored == "B" ? "A" : "B");
}

TEST_F(DispatchTest, EventsSetUpInASwitchSeeTheModeBeingSwitchedIn) {
    ModeController controller(model, view);
    // The probe is static and holds a reference to a local controller, so it is taken away right
    // after the switch, before the controller is gone and another test sets up an event.
    RecordingEvent::mode_probe = [&controller] { return controller.get_current_mode(); };
    controller.set_next_mode("left_hand");
    controller.change_mode_if_needed();
    RecordingEvent::mode_probe = nullptr;
    // set_up already sees left_hand as the current mode, so the new mode takes effect before the
    // events are set up; an event that reads the mode there would otherwise work with the one
    // being left.
    EXPECT_THAT(world().log, Contains("set_up pinch in left_hand"));
    EXPECT_THAT(world().log, Not(Contains("set_up pinch in A")));
    EXPECT_EQ(controller.get_current_mode(), "left_hand");
}

TEST_F(DispatchTest, SavingKeepsWhatOtherEditorsWroteAndModeNamesStayTexts) {
    ModeController controller(model, view);
    // The custom gesture recorder adds a mode and an event after the controller was made.
    Json doc = read(data / "mode_controller.json");
    // This mode is written to the file behind the controller's back. It would be lost at the next
    // store if the controller wrote back the document it read at its start.
    doc["modes"]["customize"] = Json::array({"to_a"});
    write(data / "mode_controller.json", doc);
    controller.set_next_mode("2020");
    controller.change_mode_if_needed();
    Json saved = read(data / "mode_controller.json");
    // A name made of digits is still a text. Stored as the number 2020, it would not match the key
    // in "modes" when the next controller starts.
    EXPECT_EQ(saved["current_mode"], Json("2020")) << "stored as a text";
    EXPECT_TRUE(saved["modes"].contains("customize"));
    Model m2;
    ModeController next_start(m2, view);
    EXPECT_EQ(next_start.get_current_mode(), "2020");
}

TEST_F(DispatchTest, CloseWithARequestPendingRemovesTheCurrentModesEvents) {
    ModeController controller(model, view);
    // The request for B is left pending, as change_mode_if_needed is not called. Closing must go
    // by the mode that is on: A's shared_ev is deactivated, and the request stays readable but is
    // not carried out.
    controller.set_next_mode("B");
    world().log.clear();
    controller.close();
    EXPECT_THAT(log_of({"force_deactivate"}), ElementsAre("force_deactivate squat"));
    EXPECT_THAT(model.get_events(), IsEmpty());
    EXPECT_EQ(controller.get_next_mode(), "B");
}

TEST_F(DispatchTest, HostThreadRequestsDoNotTearASwitch) {
    ModeController controller(model, view);
    std::atomic<bool> stop{false};
    // The second thread only makes requests, as fast as it can. Every switch is carried out by the
    // loop below on the test's own thread.
    std::thread host([&] {
        int i = 0;
        while (!stop.load()) controller.set_next_mode((i++ % 2) ? "A" : "B");
    });
    for (int i = 0; i < 200; ++i) {
        controller.change_mode_if_needed();
        std::string mode = controller.get_current_mode();
        ASSERT_TRUE(mode == "A" || mode == "B");
        // The events in the model are exactly those of the current mode.
        std::set<std::string> names;
        for (const auto& [name, e] : model.get_events()) names.insert(name);
        // Checked after each try: a switch that read the requested name twice, with a new request
        // in between, could load the events of one mode and report the other.
        ASSERT_EQ(names, controller.get_mode_events(mode)) << mode;
    }
    stop = true;
    host.join();
}

TEST_F(DispatchTest, ConstructionFailsOnAMissingKeyOrFile) {
    Json doc = read(data / "mode_controller.json");
    // The labels are only for display, yet the key must be there: the constructor takes a missing
    // one as an error and not as having no labels.
    doc.erase("mode_labels");
    write(data / "mode_controller.json", doc);
    EXPECT_THROW(ModeController(model, view), KeyError);
    std::filesystem::remove(data / "mode_controller.json");
    EXPECT_THROW(ModeController(model, view), FileNotFoundError);
}

// A saved mode that cannot be started does not lock the user out: the program starts in hand_mouse, says
// once why (console and preview), and the modes file keeps the saved mode until the user switches.
class SavedModeTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        // As on a machine without the virtual game controller: the joystick's entry is registered, and
        // the start-up replaces its builder.
        reset_startup_for_tests();
        StartupHooks hooks;
        hooks.register_handlers = {[] {
            GestureEventHandlers::register_handler("GamingJoystick", " from GamingJoystick", {"press_action"},
                                                   [](HandlerContext&) -> HandlerFunctions {
                                                       ADD_FAILURE() << "the start-up kept the joystick's builder";
                                                       return {};
                                                   });
        }};
        hooks.game_controller_available = [] { return false; };
        // The output of the start-up is caught and dropped here, so that it does not mix with the
        // console texts the tests compare.
        testing::internal::CaptureStdout();
        run_startup(hooks);
        testing::internal::GetCapturedStdout();
        Json events = read(data / "events.json");
        events["pad"] = active_event("fist", {"GamingJoystick", "press_action"});
        write(data / "events.json", events);
        // The document is kept in the fixture and not written yet; save writes it whole with the
        // mode a test wants. The joystick mode gets an event of the unavailable handler, and
        // hand_mouse gets the same events as A.
        modes = read(data / "mode_controller.json");
        modes["modes"]["joystick"] = Json::array({"to_a", "pad"});
        modes["modes"]["hand_mouse"] = Json::array({"to_b", "shared_ev"});
    }
    void TearDown() override {
        // The start-up state is kept for the whole process, so it is put back here; a later test
        // could otherwise not run the start-up again.
        reset_startup_for_tests();
        DispatchTest::TearDown();
    }
    void save(const std::string& current_mode) {
        modes["current_mode"] = current_mode;
        write(data / "mode_controller.json", modes);
    }
    Json modes;
};

TEST_F(SavedModeTest, AModeThatCannotStartStartsInHandMouseAndSaysWhyOnce) {
    // A first start in hand_mouse itself gives the events and modules to compare with, so the
    // cases below do not repeat its list.
    save("hand_mouse");
    std::set<std::string> mouse_events;
    std::vector<std::string> mouse_modules;
    {
        Model m;
        ModeController started(m, view);
        for (const auto& [name, e] : m.get_events()) mouse_events.insert(name);
        mouse_modules = m.get_module_names();
        started.close();
    }
    struct Case {
        std::string saved;
        std::string reason;
    };
    const std::vector<Case> cases{{"joystick", "GamingJoystick is unavailable: the virtual game controller needs"},
                                  {"Nowhere", "names the mode \"Nowhere\", which \"modes\" in "},
                                  {"BadHandler", "undefined event handler"},
                                  {"Broken", "names the gesture \"ghost\", which no module of "},
                                  {"FailsInSetUp", "the nodding recorder is unplugged"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        save(c.saved);
        // Taken as bytes, so that a rewrite of the file with the same content but another layout
        // would be noticed too.
        const std::string file_before = [&] {
            std::ifstream in(data / "mode_controller.json", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        Model m;
        view.calls.clear();
        std::optional<ModeController> controller;
        std::string console;
        {
            CoutCapture capture;
            ASSERT_NO_THROW(controller.emplace(m, view));
            console = capture.text();
        }
        EXPECT_EQ(controller->get_current_mode(), "hand_mouse");
        EXPECT_EQ(controller->get_next_mode(), "hand_mouse") << "no switch is pending";
        std::set<std::string> events;
        for (const auto& [name, e] : m.get_events()) events.insert(name);
        EXPECT_EQ(events, mouse_events) << "exactly the events of hand_mouse";
        EXPECT_EQ(m.get_module_names(), mouse_modules) << "nothing of the failed mode stays";
        // The other modes of the files that cannot be made are said too, each once; the saved one once.
        std::vector<std::string> about_saved;
        {
            std::istringstream lines(console);
            for (std::string line; std::getline(lines, line);) {
                // Looks for lines that begin with the name of the saved mode. BadHandler and
                // Broken would also be among the other modes that cannot be made, so this catches
                // them being told a second time in that list.
                if (line.rfind("Mode " + c.saved + " ", 0) == 0) about_saved.push_back(line);
            }
        }
        ASSERT_EQ(about_saved.size(), 1u) << "said once: " << console;
        EXPECT_THAT(about_saved[0],
                    StartsWith("Mode " + c.saved + " could not be started, starting in hand_mouse instead: "));
        EXPECT_THAT(about_saved[0], HasSubstr(c.reason));
        ASSERT_FALSE(view.calls.empty());
        EXPECT_EQ(view.calls.back().first, "active_mode_name");
        EXPECT_EQ(view.calls.back().second["name"], "hand_mouse");
        EXPECT_THAT(view.calls.back().second["notice"].get<std::string>(), HasSubstr(c.reason));
        // Falling back to hand_mouse is complete when the constructor returns; it does not leave a
        // request for the first frame to carry out.
        EXPECT_FALSE(controller->change_mode_if_needed());
        const std::string file_after = [&] {
            std::ifstream in(data / "mode_controller.json", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        EXPECT_EQ(file_after, file_before) << "the saved mode stays until the user switches";
        controller->set_next_mode("B");
        EXPECT_TRUE(controller->change_mode_if_needed());
        // The switch chosen by the user is stored, so the mode that could not start is replaced in
        // the file only at this point.
        EXPECT_EQ(read(data / "mode_controller.json")["current_mode"], "B");
        controller->close();
    }
}

// When hand_mouse cannot start either (or is the mode that failed), the start fails with a message that
// says what failed, and leaves the model empty.
TEST_F(SavedModeTest, WhenHandMouseCannotStartEitherTheStartFailsSayingWhy) {
    struct Case {
        const char* name;
        std::string saved;
        Json hand_mouse;  // null: no such mode
        std::vector<std::string> message;
    };
    const std::vector<Case> cases{
        {"the saved mode and hand_mouse fail",
         "joystick",
         Json::array({"bad_handler"}),
         {"Mode joystick could not be started (GamingJoystick is unavailable",
          "), and neither could hand_mouse: ", "undefined event handler"}},
        {"hand_mouse was saved and fails",
         "hand_mouse",
         Json::array({"to_a", "ghost"}),
         {"Mode hand_mouse could not be started: ", "names the gesture \"ghost\", which no module of "}},
        {"an unknown mode and no hand_mouse",
         "Nowhere",
         nullptr,
         {"Mode Nowhere could not be started (\"current_mode\" in ", "mode_controller.json",
          "and there is no mode hand_mouse in \"modes\" of "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hand_mouse.is_null()) {
            // Null stands for a modes file without hand_mouse. Writing null as its value would be
            // another case, a mode that is there with a wrong content.
            modes["modes"].erase("hand_mouse");
        } else {
            modes["modes"]["hand_mouse"] = c.hand_mouse;
        }
        save(c.saved);
        Model m;
        CoutCapture capture;
        try {
            ModeController controller(m, view);
            ADD_FAILURE() << "started";
        } catch (const RuntimeError& e) {
            // The message has to hold each of the parts: when two modes fail, it gives the reason
            // for the saved one and the reason for hand_mouse, so neither hides the other.
            for (const std::string& part : c.message) EXPECT_THAT(e.what(), HasSubstr(part));
        }
        // A constructor that throws runs no destructor of its own object, so whatever was put into
        // the model before the failure has to be taken out on the way.
        EXPECT_THAT(m.get_events(), IsEmpty());
        EXPECT_EQ(read(data / "mode_controller.json")["current_mode"], c.saved);
    }
}

// ---- start-up ----

TEST_F(DispatchTest, StartUpRunsEveryHookOnceInOrder) {
    reset_startup_for_tests();
    std::vector<std::string> order;
    StartupHooks hooks;
    hooks.register_handlers = {[&] { order.push_back("handlers"); }};
    hooks.game_controller_available = [&] {
        order.push_back("controller");
        return false;
    };
    hooks.register_events = {[&] { order.push_back("events 1"); }, [&] { order.push_back("events 2"); }};
    hooks.register_modules = {[&] { order.push_back("modules"); }};
    hooks.after = {[&] {
        order.push_back("after");
        EXPECT_TRUE(GestureEvents::is_registered("GesturesActiveEvent"));
        EXPECT_TRUE(GestureEventHandlers::is_registered("EditConfigFile"));
    }};
    testing::internal::CaptureStdout();
    run_startup(hooks);
    // The second run must do nothing: every hook stands in the order once. The check for the
    // controller comes after the handlers are registered, so an unavailable joystick can still
    // have its entry replaced.
    run_startup(hooks);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(order, ElementsAre("handlers", "controller", "events 1", "events 2", "modules", "after"));
    EXPECT_EQ(out, "") << "a check that ran and failed leaves the message to the desktop, which says what it needs";
    EXPECT_TRUE(startup_done());
    try {
        registry.get_handler_func("GamingJoystick", "press_action");
        ADD_FAILURE() << "joystick bound without its library";
    } catch (const RuntimeError& e) {
        // The entry is still there but gives a reason instead of a function. An entry taken out
        // would give the message for an undefined handler, which says nothing about the device.
        EXPECT_STREQ(e.what(),
                     "GamingJoystick is unavailable: the virtual game controller needs write access to /dev/uinput");
    }
    EXPECT_NO_THROW(registry.get_handler_func("Recorder", "note")) << "every other entry works";
    reset_startup_for_tests();
}

TEST_F(DispatchTest, AControllerCheckThatCannotRunIsSaidOnce) {
    struct Case {
        std::function<bool()> check;
        std::string line;
    };
    // A check that throws adds its text after a colon; a missing check, the null function, has no
    // reason to give and the line ends without one. This is unlike a check that returns false,
    // after which nothing is printed.
    const std::vector<Case> cases = {
        {[]() -> bool { throw RuntimeError("no bus"); }, "The virtual game controller is unavailable: no bus\n"},
        {nullptr, "The virtual game controller is unavailable\n"},
    };
    for (const auto& c : cases) {
        reset_startup_for_tests();
        StartupHooks hooks;
        hooks.game_controller_available = c.check;
        testing::internal::CaptureStdout();
        run_startup(hooks);
        run_startup(hooks);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        // In both cases the joystick is treated as unavailable, as if the check had returned
        // false.
        EXPECT_THROW(registry.get_handler_func("GamingJoystick", "press_action"), RuntimeError);
    }
    reset_startup_for_tests();
}

TEST_F(DispatchTest, StartUpWithTheGameControllerKeepsItsEntry) {
    reset_startup_for_tests();
    StartupHooks hooks;
    hooks.register_handlers = {[] {
        GestureEventHandlers::register_handler(
            "GamingJoystick", " from GamingJoystick", {"press_action"}, [](HandlerContext&) {
                return HandlerFunctions{trigger_lambda("press_action", [](const std::string&) {})};
            });
    }};
    // With a check that returns true the registered builder is left in place, so the look-up below
    // gets a real function and nothing is printed.
    hooks.game_controller_available = [] { return true; };
    testing::internal::CaptureStdout();
    run_startup(hooks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NO_THROW(registry.get_handler_func("GamingJoystick", "press_action"));
    reset_startup_for_tests();
}

}  // namespace
}  // namespace gestrel::test
