// The first-person and gamepad body modes: frame scripts of the mode events with a scripted clock, and
// the FpsActions / GamepadActions handlers against a recording display and desktop.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/fakes.hpp"
#include "core/module_registry.hpp"
#include "gesture_event_handlers/exercise_display.hpp"
#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/fps_actions.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "gesture_events/body_event_test_support.hpp"
#include "gesture_events/fps_event.hpp"
#include "gesture_events/shipped_modes_test_support.hpp"
#include "gesture_loader.hpp"
#include "mode_controller.hpp"
#include "platform/recording_desktop.hpp"

namespace gestrel::test {
namespace {

using Calls = std::vector<std::string>;
// The full set the mode events are bound with; a shorter list is refused when it is bound, as a
// test below shows.
const std::vector<std::string> kTriggers = {"set_displays", "walking_triggered", "extremity_triggered",
                                            "held",         "walking_released",  "extremity_released",
                                            "clear"};

// "frame:trigger(args)" per call.
Calls log(const BodyEventDriver& driver) {
    Calls out;
    for (const BodyCall& c : driver.calls) {
        // The dump of the argument list is a JSON array, and dropping its first and last character
        // leaves the bare arguments: [2,["w"]] becomes 2,["w"]. An empty list dumps as [] and
        // leaves nothing, which gives "clear()".
        std::string args = Json(c.args).dump();
        out.push_back(std::to_string(c.frame) + ":" + c.trigger + "(" + args.substr(1, args.size() - 2) + ")");
    }
    return out;
}

class BodyGameEventTest : public BodyEventTest {
protected:
    // The base SetUp resets the settings, so it runs first. With these values a hold needs three
    // frames, 0.375 s, because two frames are exactly 0.25 s, and the release window lasts four
    // frames.
    void SetUp() override {
        BodyEventTest::SetUp();
        // Times that add up exactly in binary, so the strict time tests are tested at their edges.
        _frame_seconds = 0.125;
        set("events/exercise_events/hold_key_down_interval", 0.25);
        set("events/exercise_events/exercise_release_interval", 0.5);
    }
};

const std::string kLeft = "walking_left_state", kRight = "walking_right_state";

// These events pass a list of keys and a count that already includes the new step, so the first
// step reports 1.
TEST_F(BodyGameEventTest, Mode1WalkingHoldsTheChosenKeyThroughTheReleaseWindow) {
    {
        FpsMode1Event event;
        BodyEventDriver driver(event);
        driver.bind(kTriggers);
        frame(driver, {kLeft, kRight});
        EXPECT_EQ(log(driver), (Calls{"1:walking_triggered(2,[\"w\"])"}))
            << "both legs in one frame: one start, two steps";
    }
    // A new event and driver start again at frame 0, and the clock restarts with them.
    FpsMode1Event event;
    BodyEventDriver driver(event);
    driver.bind(kTriggers);
    frames(driver, 4, {kLeft});  // 0.25 s after the start is not yet a hold (strictly more); 0.375 s is
    frame(driver, {});           // leg down: the window opens, nothing sent
    frames(driver, 4, {});       // held inside the window; released 0.5 s after it opened
    // The held call at frame 6 is exactly 0.25 s after the one at frame 4, so the strict wait
    // since the last held call does not explain it; the window opened at frame 5 has its own
    // effect. The release is at frame 5 + 4 = 9.
    EXPECT_EQ(log(driver), (Calls{"1:walking_triggered(1,[\"w\"])", "4:held([\"w\"])", "6:held([\"w\"])",
                                  "9:walking_released([\"w\"])"}));
}

// Button circles press a key and pass it as a third argument; walking circles pass none and only
// choose the key of later steps. The choice outlasts the touch: the circle is left at frame 13 and
// the step at frame 14 uses "s".
TEST_F(BodyGameEventTest, Mode1ButtonsAndWalkingCircles) {
    // Halves the frame length, so the hold interval of 0.25 s is four frames and the first held
    // call comes five frames after the press, at frame 6. The next would be due at frame 11, where
    // the circle is left and the release comes instead.
    _frame_seconds = 0.0625;
    FpsMode1Event event;
    BodyEventDriver driver(event);
    driver.bind(kTriggers);
    frames(driver, 10, {"extremity_start_key"});  // held once: strictly more than 0.25 s after each press or hold
    frame(driver, {});
    frame(driver, {"extremity_down_walking"});  // a walking circle: no key, chooses "s"
    frame(driver, {});
    frame(driver, {kLeft});
    EXPECT_EQ(log(driver),
              (Calls{"1:extremity_triggered(\"start_key\",0,\"enter\")", "6:held([\"enter\"])",
                     "11:extremity_released(\"start_key\",1,\"enter\")", "12:extremity_triggered(\"down_walking\",0)",
                     "13:extremity_released(\"down_walking\",1)", "14:walking_triggered(1,[\"s\"])"}));
}

// Changing direction while walking must not leave the old key down, so "w" is released in the
// frame that chooses "a". From then on "a" counts as the key in use, and the forced end releases
// it although no trigger call named it.
TEST_F(BodyGameEventTest, Mode1KeyChangeWhileWalkingLetsTheOldKeyGoAndRemovalReleasesEverything) {
    FpsMode1Event event;
    BodyEventDriver driver(event);
    driver.bind(kTriggers);
    frame(driver, {kLeft});
    frame(driver, {kLeft, "extremity_left_walking"});  // choose "a" while "w" is held
    frame(driver, {kLeft, "extremity_left_walking", "extremity_quit_key"});
    // The button's release carries 0, because a touch cut short by force is not counted. The
    // walking circle touched at the same time gets no released call, as it holds no key of its
    // own.
    event.force_deactivate();
    EXPECT_EQ(log(driver),
              (Calls{"1:walking_triggered(1,[\"w\"])", "2:extremity_triggered(\"left_walking\",0)",
                     "2:walking_released([\"w\"])", "3:extremity_triggered(\"quit_key\",0,\"esc\")",
                     "3:extremity_released(\"quit_key\",0,\"esc\")", "3:walking_released([\"a\"])", "3:clear()"}));
}

// The keys are those of the circles touched at the moment of the step, so the first step, with no
// circle touched, reports an empty list. The release names the keys of all circles, whatever was
// pressed. The leg is down from frame 2, so the release comes at frame 6.
TEST_F(BodyGameEventTest, Mode2WalksWithTheTouchedCirclesAndReleasesEveryKey) {
    FpsMode2Event event;
    BodyEventDriver driver(event);
    driver.bind(kTriggers);
    frame(driver, {kLeft});
    frame(driver, {});
    frames(driver, 5, {});
    frame(driver, {"extremity_up_walking", "extremity_left_walking"});
    frame(driver, {"extremity_up_walking", "extremity_left_walking", kRight});
    // Only the first, the last and the release call are checked, so the held calls in between are
    // free to change without failing this test.
    const Calls calls = log(driver);
    EXPECT_EQ(calls.front(), "1:walking_triggered(1,[])");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "6:walking_released([\"s\",\"a\",\"esc\",\"d\",\"enter\",\"w\"])"),
              calls.end())
        << "every circle's key, in record order";
    // The count runs over both legs: one left step and one right step make 2.
    EXPECT_EQ(calls.back(), "9:walking_triggered(2,[\"a\",\"w\"])") << "walking-map order";
}

TEST_F(BodyGameEventTest, Mode3EveryCircleIsAButtonAndWalkingUsesTheUpKey) {
    FpsMode3Event event;
    BodyEventDriver driver(event);
    driver.bind(kTriggers);
    // The up circle is no gesture of this variant, yet its key is still read from the settings and
    // used for walking.
    EXPECT_FALSE(event.get_all_used_gestures().contains("extremity_up_walking"));
    frame(driver, {"extremity_left_walking"});
    frame(driver, {kLeft});
    // In frame 2 the driver reports the end of the circle before the start of the step, but the
    // step is logged first. The event therefore does not send the release from the end notice
    // itself.
    EXPECT_EQ(log(driver), (Calls{"1:extremity_triggered(\"left_walking\",0,\"a\")", "2:walking_triggered(1,[\"w\"])",
                                  "2:extremity_released(\"left_walking\",1,\"a\")"}));
    // Without an up-walking key anywhere the variant cannot be built.
    Json walking = Config::get_data("events/fps_mode_keys/walking_extremities");
    walking.erase("extremity_up_walking");
    set("events/fps_mode_keys/walking_extremities", walking);
    // The key is looked up at construction, so a missing entry shows before the first step and not
    // during it.
    EXPECT_THROW(FpsMode3Event(), KeyError);
}

// The two variants differ in one circle: the third has no "up_walking", so nine circles are
// displayed and not ten. The order of the names is part of the expectation.
TEST_F(BodyGameEventTest, GamepadCirclesAndButtons) {
    for (bool third : {false, true}) {
        std::unique_ptr<FpsModeEvent> event;
        if (third) {
            event = std::make_unique<GamepadMode3Event>();
        } else {
            event = std::make_unique<GamepadMode1Event>();
        }
        BodyEventDriver driver(*event);
        driver.bind(kTriggers);
        // Follows bind() and comes before the first frame, so set_displays is logged with frame 0.
        event->set_up();
        frame(driver, {"extremity_up_button"});
        frame(driver, {});
        frame(driver, {"extremity_up_button"});
        const Calls calls = log(driver);
        const std::string circles =
            third ? "[\"left_walking\",\"right_walking\",\"down_walking\",\"down_button\",\"right_button\",\"left_"
                    "button\",\"up_button\",\"start_key\",\"quit_key\"]"
                  : "[\"left_walking\",\"right_walking\",\"up_walking\",\"down_walking\",\"down_button\",\"right_"
                    "button\",\"left_button\",\"up_button\",\"start_key\",\"quit_key\"]";
        // The count rises on leaving the circle, which is why the second touch starts with the 1
        // that the first release reported.
        EXPECT_EQ(calls, (Calls{"0:set_displays(" + circles + ")", "1:extremity_triggered(\"up_button\",0,\"i\")",
                                "2:extremity_released(\"up_button\",1,\"i\")",
                                "3:extremity_triggered(\"up_button\",1,\"i\")"}));
    }
}

TEST_F(BodyGameEventTest, BadSettingsAndUnboundTriggersAreRefused) {
    Json buttons = Config::get_data("events/fps_mode_keys/button_extremities");
    buttons["extremity_up_button"] = "space";  // not a circle of the first-person modes
    set("events/fps_mode_keys/button_extremities", buttons);
    EXPECT_THROW(FpsMode1Event(), KeyError);
    // The changed first-person entry is still in the settings here, and the gamepad event is built
    // all the same.
    GamepadMode2Event event;
    BodyEventDriver driver(event);
    // Binding checks that the needed triggers are there and throws at once, before an event could
    // call one that is absent.
    EXPECT_THROW(driver.bind({"set_displays", "held"}), RuntimeError);
}

// An unknown function name of the two game handlers: the first-person entry names itself in the error,
// the gamepad entry ends the text with the function name.
TEST_F(BodyGameEventTest, UnknownHandlerFunctionsAreRefusedWithTheirEntrysSuffix) {
    register_body_game_handlers();
    NullDisplay view;
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    const std::pair<std::string, std::string> cases[] = {
        {"FpsActions", "Attempt to get an undefined event handler function:tap from FpsActions"},
        {"GamepadActions", "Attempt to get an undefined event handler function:tap"},
    };
    for (const auto& [handler, text] : cases) {
        SCOPED_TRACE(handler);
        // A known name has to work first; this shows that the handler entry exists and that the
        // error below is about the function name.
        EXPECT_NO_THROW(registry.get_handler_func(handler, "set_displays"));
        // The text is compared as a whole, since the two entries differ only in its ending; a
        // check of the exception type could not tell them apart.
        try {
            registry.get_handler_func(handler, "tap");
            ADD_FAILURE() << "accepted an unknown function";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

// ---- the handlers ----

class BodyGameActionsTest : public BodyGameEventTest {
protected:
    // The recording desktop takes the place of the process-wide one, so key input lands in a list
    // that the test can read. The former desktop is kept because TearDown has to put it back for
    // the tests that follow.
    void SetUp() override {
        BodyGameEventTest::SetUp();
        desktop = std::make_shared<platform::RecordingDesktop>();
        previous = platform::set_desktop(desktop);
    }
    void TearDown() override {
        platform::set_desktop(previous);
        BodyGameEventTest::TearDown();
    }
    // Key downs minus key ups per scan code.
    std::map<std::uint16_t, int> held_keys() const {
        // A key that went down and up again stays in the map with the value 0, so size() gives the
        // number of different keys touched, and a value above 0 marks a key that is still down.
        std::map<std::uint16_t, int> held;
        for (const auto& in : desktop->sent_inputs()) {
            if (in.type == platform::INPUT_KEYBOARD)
                held[in.ki.wScan] += (in.ki.dwFlags & platform::KEYEVENTF_KEYUP) ? -1 : 1;
        }
        return held;
    }
    std::shared_ptr<platform::RecordingDesktop> desktop;
    std::shared_ptr<platform::Desktop> previous;
    NullDisplay view;
};

TEST_F(BodyGameActionsTest, DisplaysOnceKeysAfterTheDisplayAndNothingHeldAtTheEnd) {
    auto display = std::make_shared<ExerciseDisplay>(view);
    auto circles = std::make_shared<ExtremityCircles>(view);
    {
        // The inner block ends the life of the handler before the last check, while the display,
        // the circles and the view outlive it.
        GamepadActions actions(display, circles);
        actions.set_displays({"left_walking", "start_key"});
        const std::size_t shown = view.updates.size();
        actions.set_displays({"up_walking"});
        EXPECT_EQ(view.updates.size(), shown) << "a second set_displays changes nothing";
        actions.walking_trigger_action(4, {});
        // The property name must be spelled exactly as the display sends it,
        // "exericses_repeats_dict".
        EXPECT_EQ(view.updates.back().second["exericses_repeats_dict"]["walking"], 4);
        // Passes a count lower than the 4 before it: the display must show the number it is given
        // and neither add to it nor keep the higher one.
        actions.walking_trigger_action(2, {"w"});
        EXPECT_EQ(view.updates.back().second["exericses_repeats_dict"]["walking"], 2) << "set, not counted";
        actions.extremity_trigger_action("start_key", 2, std::string("enter"));
        // Key input is sent by a worker, so reading the desktop without this wait could miss keys
        // that are still queued.
        actions.keyboard().wait_for_worker();
        EXPECT_EQ(held_keys().size(), 2u) << "w and enter are down";
        actions.clear_display();
        const std::size_t cleared = view.updates.size();
        actions.clear_display();
        EXPECT_EQ(view.updates.size(), cleared) << "nothing shown: nothing to clear";
        EXPECT_FALSE(actions.circles_displaying());
    }
    // The handler went (program stop) with "w" and "enter" still down: both were let go.
    for (const auto& [code, count] : held_keys()) EXPECT_EQ(count, 0) << "scan code " << code;
}

}  // namespace
}  // namespace gestrel::test

namespace gestrel::test {
namespace {

// The body modes step on in a closed round on the held switch pose, and the help text says so.
TEST(ShippedBodyModes, TheSwitchPoseStepsThroughAClosedRound) {
    TempDataDir data;
    std::ifstream modes_file(data / "mode_controller.json"), events_file(data / "events.json"),
        help_file(data / "help" / "general" / "help.txt");
    const Json modes = Json::parse(modes_file), events = Json::parse(events_file);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string help((std::istreambuf_iterator<char>(help_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(events["body_next_mode"]["triggers"]["active"], (Json{"IterativeModeChange", "set_next_mode"}));
    std::set<std::string> visited;
    std::string mode = "body_exercise";
    // insert() reports false for a mode already seen, which ends the loop even if the order runs
    // into a smaller circle that leaves out the start.
    while (visited.insert(mode).second) {
        SCOPED_TRACE(mode);
        const Json& listed = modes["modes"][mode];
        EXPECT_NE(std::find(listed.begin(), listed.end(), "body_next_mode"), listed.end());
        EXPECT_NE(help.find("\"" + mode + "\""), std::string::npos);
        // Must stop the test here: the next line reads the entry from a const object, which is not
        // allowed for a missing key.
        ASSERT_TRUE(modes["iteration_order"].contains(mode));
        mode = modes["iteration_order"][mode].get<std::string>();
    }
    // The first repeated mode has to be the start itself; any other would mean that the start is
    // never reached again.
    EXPECT_EQ(mode, "body_exercise");
    EXPECT_EQ(visited, (std::set<std::string>{"body_exercise", "body_extremity", "body_walking", "fps_walk",
                                              "fps_gamepad", "body_equipment"}));
}

}  // namespace
}  // namespace gestrel::test

namespace gestrel::test {
namespace {

// A first-person mode whose name holds "left" shows the circles of the left-handed layout when it is
// switched in from a mode that does not, through the real mode controller as the facade runs it.
TEST(FirstPersonLeftMode, SwitchingInShowsTheLeftHandedCircles) {
    // The files in this folder are changed before anything is loaded from it, and the settings are
    // reset after the writes, so the controller and the events start from the changed files.
    TempDataDir data;
    {
        // Circles of the left-handed layout where the right-handed ones are.
        Json config = Json::parse(std::ifstream(data / "config.json"));
        Json& triggers = config["body_gestures"]["extremity_triggers"];
        // Each "_rh" entry is a copy of the plain one, so both sets of circles are valid and only
        // their names tell which layout was shown.
        for (const char* name : {"left_walking", "right_walking", "up_walking", "down_walking"}) {
            triggers[std::string(name) + "_rh"] = triggers[name];
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is read again.
        std::ofstream(data / "config.json") << config.dump(4);
        Json modes = Json::parse(std::ifstream(data / "mode_controller.json"));
        modes["modes"]["quiet"] = Json::array();
        modes["modes"]["fps_walk_left"] = Json::array({"fps_walk_event"});
        // Starting in an empty mode whose name lacks "left" makes the switch below a real change
        // of layout.
        modes["current_mode"] = "quiet";
        std::ofstream(data / "mode_controller.json") << modes.dump(4);
    }
    Config::reset_for_tests();
    auto desktop = std::make_shared<platform::RecordingDesktop>();
    auto previous = platform::set_desktop(desktop);
    // Handlers, events and the fake "body" module are registered before the controller is made, so
    // that the mode's names can be resolved when it is switched in.
    register_core_handlers();
    register_body_game_handlers();
    register_body_game_events();
    ModuleRegistry::register_module(
        "body", [] { return std::make_shared<FakeModule>("body", NameSet{"body"}); },
        &fake_module_class("body", {"body"}));
    ModeController::load_settings();
    Model model;
    NullDisplay view;
    {
        ModeController controller(model, view);
        // The lambda refers to the controller, so the source has to be cleared again before the
        // controller goes out of scope.
        set_pointer_mode_source([&controller] { return controller.get_current_mode(); });
        controller.set_next_mode("fps_walk_left");
        // set_next_mode() only requests the mode; this call carries out the change and with it the
        // display updates examined below.
        controller.change_mode_if_needed();
        set_pointer_mode_source(nullptr);
        Json shown;
        for (const auto& [name, properties] : view.updates) {
            // Later updates overwrite earlier ones, so the circles shown last are checked. If none
            // were shown, the value stays null, the set of names stays empty and the comparison
            // fails.
            if (name == "extremity_circles_element") shown = properties["extremity_circles_dict"];
        }
        std::set<std::string> circles;
        for (const auto& [name, value] : shown.items()) circles.insert(name);
        // Only the four direction circles have a copy with the suffix; "start_key" and "quit_key"
        // keep their plain names in this layout too.
        EXPECT_EQ(circles, (std::set<std::string>{"left_walking_rh", "right_walking_rh", "up_walking_rh",
                                                  "down_walking_rh", "start_key", "quit_key"}));
        controller.close();
    }
    // The desktop and the settings are shared by the whole test program and no fixture restores
    // them here, so the test does it itself.
    platform::set_desktop(previous);
    Config::reset_for_tests();
}

}  // namespace
}  // namespace gestrel::test
