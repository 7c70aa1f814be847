/*
 * Checks how body gestures become key presses and mouse clicks, and how their counters and target
 * circles reach the preview. It starts with the senders, whose inputs land on a test desktop, goes
 * on to the displays that push JSON to a view, and then to the action classes that use both. The
 * last tests reach the actions by name through the registry, including mode switches that are
 * refused. An input may still be pending when a sender's call returns, so wait_idle comes before a
 * look at what was sent.
 */
#include "gesture_event_handlers/body_handlers.hpp"

#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "gesture_event_handlers/exercise_actions.hpp"
#include "gesture_event_handlers/exercise_display.hpp"
#include "gesture_event_handlers/extremity_actions.hpp"
#include "gesture_event_handlers/extremity_circles.hpp"
#include "gesture_event_handlers/extremity_walking_actions.hpp"
#include "gesture_event_handlers/game_input_senders.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard_test_support.hpp"

namespace gestrel {
namespace {

using test::KeyboardTest;

class GameInputTest : public KeyboardTest {};

// Keys go out as scan codes, with the virtual key left at 0. A lone down or up is followed by one
// pause; a press is down, pause, up, pause and one pause more, so "space" makes two inputs and
// three pauses.
TEST_F(GameInputTest, KeySendersRunInCallOrderWithScanCodesAndPauses) {
    game_input::Keyboard keyboard;
    keyboard.key_down("w");
    keyboard.key_up("w");
    keyboard.key_press("space");
    keyboard.key_press("no such key");  // nothing sent, no error
    keyboard.wait_idle();
    EXPECT_EQ(trace(), (std::vector<std::string>{"si vk=0 scan=11 sc", "sleep 0.1", "si vk=0 scan=11 up sc",
                                                 "sleep 0.1", "si vk=0 scan=39 sc", "sleep 0.1",
                                                 "si vk=0 scan=39 up sc", "sleep 0.1", "sleep 0.1",
                                                 // the unknown key: the pauses alone
                                                 "sleep 0.1", "sleep 0.1", "sleep 0.1"}));
}

TEST_F(GameInputTest, HeldKeysAreReleasedAndAFailedInjectionLeavesTheNextCall) {
    {
        game_input::Keyboard keyboard;
        keyboard.key_down("a");
        keyboard.key_down("d");
        keyboard.key_up("a");
        // This is read before wait_idle, so the set has to follow the calls themselves and not the
        // moment at which an input goes out.
        EXPECT_EQ(keyboard.held_keys(), (std::set<std::string>{"d"}));
        // The trace is drained and cleared while the sender still exists. What shows up after the
        // block can then come only from its destruction.
        keyboard.wait_idle();
        desktop->clear_calls();
    }  // the sender goes away with "d" still down
    EXPECT_EQ(trace(), (std::vector<std::string>{"si vk=0 scan=20 up sc", "sleep 0.1"}));

    desktop->clear_calls();
    game_input::Keyboard keyboard;
    desktop->set_cursor({0, 0});  // the scan-code fail-safe refuses this one
    keyboard.key_press("a");
    keyboard.wait_idle();
    // A refused press leaves nothing at all, not even pauses, whereas a press of an unknown key
    // still pauses.
    EXPECT_TRUE(trace().empty());
    // With the cursor moved away, the same sender object must work again: a failed injection may
    // cost its own call but not the ones after it.
    desktop->set_cursor({500, 500});
    keyboard.key_press("a");
    keyboard.wait_idle();
    EXPECT_EQ(trace().front(), "si vk=0 scan=1E sc");
}

// The body modes' keys: a key up only for a key held down through the sender.
TEST_F(GameInputTest, AKeyThatIsNotHeldGetsNoKeyUp) {
    struct Case {
        const char* name;
        std::vector<std::string> down, taps;
    };
    // A tap ends with its own key up. In the third case "a" therefore no longer counts as held,
    // although key_down came first, and a further key_up would be one too many.
    const std::vector<Case> cases = {
        {"never pressed", {}, {}}, {"another key held", {"d"}, {}}, {"held, then tapped", {"a"}, {"a"}}};
    for (const Case& c : cases) {
        game_input::Keyboard keyboard;
        for (const auto& key : c.down) keyboard.key_down(key);
        for (const auto& key : c.taps) keyboard.key_press(key);
        keyboard.wait_idle();
        // Clears the set-up's inputs, so that the trace below shows the effect of the key_up
        // alone.
        desktop->clear_calls();
        keyboard.key_up("a");
        keyboard.wait_idle();
        EXPECT_TRUE(trace().empty()) << c.name << ": " << testing::PrintToString(trace());
        // In the second case "d" is still down at this point and has to be let go before the next
        // case begins.
        keyboard.release_all();
        keyboard.wait_idle();
    }
}

TEST_F(GameInputTest, ClicksUseOneInputWithDownAndUpOfTheButton) {
    game_input::Clicker clicker;
    clicker.left_click();
    clicker.right_click();
    clicker.wait_idle();
    // This one is called on the class, after wait_idle has let the two queued clicks through, so
    // its input is the third in the list.
    game_input::Clicker::_click("middle");  // anything but "left" is the right button
    // Down and up are two flags of a single input, so three clicks give three entries. Sent as
    // separate inputs they would give six.
    std::vector<std::uint32_t> flags;
    for (const auto& in : desktop->sent_inputs()) {
        EXPECT_EQ(in.type, platform::INPUT_MOUSE);
        EXPECT_EQ(in.mi.dx, 0);  // at the cursor, no move
        flags.push_back(in.mi.dwFlags);
    }
    using namespace platform;
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP,
                                                 MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP,
                                                 MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP}));
}

class BodyDisplaysTest : public KeyboardTest {
protected:
    // Walks from the newest update back to the oldest, so the result is the latest JSON pushed for
    // that element. Null means that nothing was ever pushed for it.
    Json last(const std::string& element) const {
        for (auto it = view.updates.rbegin(); it != view.updates.rend(); ++it) {
            if (it->first == element) return it->second;
        }
        return nullptr;
    }
};

TEST_F(BodyDisplaysTest, ExerciseCountersFollowTheirLifecycle) {
    ExerciseDisplay d(view);
    // No list has been given yet, so there is none to fall back on. The call must throw before it
    // pushes anything.
    EXPECT_THROW(d.set_exercise_display(), RuntimeError);
    EXPECT_TRUE(view.updates.empty());
    // The second "squat" adds no counter of its own; the name keeps its first place in the order.
    d.set_exercise_display(std::vector<std::string>{"squat", "jump", "squat"});
    EXPECT_EQ(last("exercise_display_element"), (Json{{"exericses_repeats_dict", {{"squat", 0}, {"jump", 0}}}}));
    d.update_exercise_repeats("jump", 3);
    // A name outside the list gets a counter too, placed at the end. The comparison of dumped text
    // below checks the order as well as the values.
    d.update_exercise_repeats("walking", 1);
    EXPECT_EQ(last("exercise_display_element")["exericses_repeats_dict"].dump(), R"({"squat":0,"jump":3,"walking":1})");
    // Only what is shown is emptied; the stored counts stay. That is why the next update, which
    // names just "squat", also brings back jump at 3 and walking at 1.
    d.clear_exericse_display();
    EXPECT_EQ(last("exercise_display_element"), (Json{{"exericses_repeats_dict", Json::object()}}));
    d.update_exercise_repeats("squat", 2);  // everything stored comes back
    EXPECT_EQ(last("exercise_display_element")["exericses_repeats_dict"].dump(), R"({"squat":2,"jump":3,"walking":1})");
    // "walking" came in through an update and was never in the list, so it disappears here.
    d.set_exercise_display();  // the last list, all at 0
    EXPECT_EQ(last("exercise_display_element")["exericses_repeats_dict"].dump(), R"({"squat":0,"jump":0})");
    // An empty list is not the same as no list: it removes the counters and does not reuse the
    // earlier names.
    d.set_exercise_display(std::vector<std::string>{});
    EXPECT_EQ(last("exercise_display_element")["exericses_repeats_dict"], Json::object());
}

TEST_F(BodyDisplaysTest, ExtremityCirclesReadPointsOnlyWithAList) {
    set("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({100, 200}));
    set("body_gestures/extremity_triggers/down_walking/coordinates", Json::array({300, 50}));
    ExtremityCircles c(view);
    EXPECT_THROW(c.set_extremity_circles_dict(), RuntimeError);
    c.update_extremity_circle("up_walking", 1, true);  // no circle yet: nothing drawn, no failure
    EXPECT_TRUE(view.updates.empty());
    // Each circle is stored as its point, whether it is reached, and its count. Giving a list
    // reads the points from the settings and starts every circle as not reached, at 0.
    c.set_extremity_circles_dict(std::vector<std::string>{"up_walking", "down_walking"});
    EXPECT_EQ(last("extremity_circles_element")["extremity_circles_dict"].dump(),
              R"({"up_walking":[[100,200],false,0],"down_walking":[[300,50],false,0]})");
    c.update_extremity_circle("up_walking", 2, true);
    EXPECT_EQ(last("extremity_circles_element")["extremity_circles_dict"].dump(),
              R"({"up_walking":[[100,200],true,2],"down_walking":[[300,50],false,0]})");
    // The arguments left out default to count 0 and not reached, so this puts the circle back to
    // its first state.
    c.update_extremity_circle("up_walking");
    EXPECT_EQ(c.circles()["up_walking"].dump(), "[[100,200],false,0]");
    c.clear_extremity_circles();
    EXPECT_EQ(last("extremity_circles_element")["extremity_circles_dict"], Json::object());
    EXPECT_FALSE(c.shown());
    // New points are read only when a list is given again.
    set("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({7, 8}));
    c.update_extremity_circle("down_walking", 1, true);
    // Without a list the stored circles return with their state reset. The point is still [100,
    // 200], although the setting already says [7, 8].
    c.set_extremity_circles_dict();
    EXPECT_EQ(c.circles()["up_walking"].dump(), "[[100,200],false,0]");
    c.set_extremity_circles_dict(std::vector<std::string>{"up_walking"});
    EXPECT_EQ(c.circles().dump(), R"({"up_walking":[[7,8],false,0]})");
    // Bad entries are refused and nothing is pushed.
    const auto pushes = view.updates.size();
    // A name without a trigger in the settings ends in KeyError, and a point with three numbers in
    // ValueError. Both have to be found before the view is touched, so that the preview keeps the
    // last good circles.
    EXPECT_THROW(c.set_extremity_circles_dict(std::vector<std::string>{"nobody"}), KeyError);
    set("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({1, 2, 3}));
    EXPECT_THROW(c.set_extremity_circles_dict(std::vector<std::string>{"up_walking"}), ValueError);
    EXPECT_EQ(view.updates.size(), pushes);
    // The helper collects one attribute for the activated triggers, keyed by trigger name; here it
    // is the key each one sends.
    EXPECT_EQ(ExtremityCircles::_get_attr_of_activated_extremity("key")["up_walking"], "w");
}

TEST_F(BodyDisplaysTest, WalkingActionsHoldOneKeyAndLeaveNothingDown) {
    auto display = std::make_shared<ExerciseDisplay>(view);
    auto circles = std::make_shared<ExtremityCircles>(view);
    ExtremityWalkingActions w(display, circles);
    w.clear_display();  // nothing shown yet: nothing pushed
    EXPECT_TRUE(view.updates.empty());
    w.set_displays();
    w.set_displays();
    // One push is for the counter and one for the circles, both from the first call. The second
    // call finds them shown and adds nothing.
    EXPECT_EQ(view.updates.size(), 2u);
    EXPECT_EQ(circles->circles().size(), 4u);
    EXPECT_EQ(display->exercise_repeats(), (Json{{"walking", 0}}));

    w.walking_trigger_action(0, "w");
    // Holding the same key sends its key down again, so "w" goes down twice in the trace but up
    // only once.
    w.held_action("w");
    w.held_action("a");  // the key changed while held: "w" goes up first
    // This marks a circle as reached and sends no input, as the trace below shows.
    w.extremity_trigger_action("left_walking", 0);
    EXPECT_EQ(circles->circles()["left_walking"][1], true);
    w.keyboard().wait_idle();
    EXPECT_EQ(w.keyboard().held_keys(), (std::set<std::string>{"a"}));
    w.walking_release_action("a");
    w.keyboard().wait_idle();
    // Five inputs with a pause after each: w down, w down, w up, a down, a up. If "a" went down
    // before "w" came up, two directions would be held at once for a moment.
    EXPECT_EQ(trace(), (std::vector<std::string>{"si vk=0 scan=11 sc", "sleep 0.1", "si vk=0 scan=11 sc", "sleep 0.1",
                                                 "si vk=0 scan=11 up sc", "sleep 0.1", "si vk=0 scan=1E sc",
                                                 "sleep 0.1", "si vk=0 scan=1E up sc", "sleep 0.1"}));
    EXPECT_TRUE(w.keyboard().held_keys().empty());
    // A clear (mode switch, stop) lets a held key go as well.
    w.walking_trigger_action(1, "d");
    w.clear_display();
    // Again read without wait_idle: the key has to leave the held set within the clear itself.
    EXPECT_TRUE(w.keyboard().held_keys().empty());
    // Clearing takes the counter off the preview but does not reset the stored number.
    EXPECT_EQ(display->exercise_repeats(), (Json{{"walking", 1}}));
}

TEST_F(BodyDisplaysTest, ExerciseActionsSendByActionTypeAndCountEveryRepetition) {
    struct Case {
        const char* action;
        bool matching;
        std::vector<std::string> keys;  // key traffic
        std::size_t clicks;
    };
    // In these rows the press and the clicks depend on the matching flag, while key_down is sent
    // without it. An action type that is not known, such as "jump", sends nothing and raises no
    // error.
    const std::vector<Case> cases{
        {"key_press", true, {"si vk=0 scan=39 sc", "sleep 0.1", "si vk=0 scan=39 up sc", "sleep 0.1", "sleep 0.1"}, 0},
        {"key_press", false, {}, 0},
        {"key_down", false, {"si vk=0 scan=39 sc", "sleep 0.1"}, 0},
        {"left_click", true, {"sleep 0.1"}, 1},
        {"right_click", false, {}, 0},
        {"jump", true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.action << " " << c.matching);
        desktop->clear_calls();
        auto display = std::make_shared<ExerciseDisplay>(view);
        ExerciseActions a(display);
        a.trigger_action("squat", c.matching, c.action, 4, "space");
        a.keyboard().wait_idle();
        a.clicker().wait_idle();
        EXPECT_EQ(trace(), c.keys);
        std::size_t clicks = 0;
        // trace() has no line for a mouse input, only for the pause that follows it, so clicks are
        // counted from the raw inputs. Each comparison that holds adds 1.
        for (const auto& in : desktop->sent_inputs()) clicks += in.type == platform::INPUT_MOUSE;
        EXPECT_EQ(clicks, c.clicks);
        // The number shown is the one passed in, 4, and not a tally kept by the display. It is
        // shown even in the cases that send nothing.
        EXPECT_EQ(display->exercise_repeats()["squat"], 4);
        a.clear_exercise_display();  // lets the key_down case's key go
        a.keyboard().wait_idle();
        EXPECT_TRUE(a.keyboard().held_keys().empty());
    }
}

TEST_F(BodyDisplaysTest, ExerciseActionsReleaseAndShowTheModesExercisesOnce) {
    auto display = std::make_shared<ExerciseDisplay>(view);
    ExerciseActions a(display);
    testing::internal::CaptureStdout();
    a.release_action("key_press", "space");
    a.keyboard().wait_idle();
    EXPECT_TRUE(trace().empty());
    // Holding a "key_press" sends nothing, or one gesture would type the key over and over. Only
    // the "key_down" hold on the next line reaches the keyboard.
    a.held_action("key_press", "space");
    a.held_action("key_down", "space");
    a.release_action("key_down", "space");
    a.keyboard().wait_idle();
    // Both releases print their line, including the first, which had no key to let go.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RELEASED\nRELEASED\n");
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"si vk=0 scan=39 sc", "sleep 0.1", "si vk=0 scan=39 up sc", "sleep 0.1"}));

    set("modules/body/mode", "no_equipment");
    // Without a list the exercises are taken from the mode in the settings, so the mode must be
    // set before this call.
    a.set_exercise_display();
    EXPECT_EQ(display->exercise_repeats(), (Json{{"arms_raise", 0}, {"squat", 0}, {"walking", 0}}));
    a.set_exercise_display(std::vector<std::string>{"other"});  // already shown: nothing
    EXPECT_FALSE(display->exercise_repeats().contains("other"));
    a.clear_exercise_display();
    // The clear above lifts the block on a second list. The new list then replaces the old
    // counters and is not merged with them.
    a.set_exercise_display(std::vector<std::string>{"other"});
    EXPECT_EQ(display->exercise_repeats(), (Json{{"other", 0}}));
}

// ---- extremity actions ----

// What one hit of a target sends, by action type: reached, held three times, left. The circle is
// recoloured and shows the count in every case.
TEST_F(BodyDisplaysTest, ExtremityActionsSendByActionTypeAndRecolourTheCircle) {
    using namespace platform;
    const std::vector<std::string> w_down = {"si vk=0 scan=11 sc"};
    const std::vector<std::string> w_up = {"si vk=0 scan=11 up sc"};
    struct Case {
        const char* action;
        std::vector<std::string> keys;      // the key inputs of the whole hit
        std::vector<std::uint32_t> clicks;  // mouse flags
    };
    std::vector<std::string> held_w;  // down at the hit and at each of three held calls, up when left
    for (int i = 0; i < 4; ++i) held_w.insert(held_w.end(), w_down.begin(), w_down.end());
    held_w.insert(held_w.end(), w_up.begin(), w_up.end());
    // Only "key_down" acts while the target is reached. A press or a click waits until the target
    // is left, so holding it for any number of calls still gives one press or one click.
    const Case cases[] = {
        {"key_down", held_w, {}},
        {"key_press", {"si vk=0 scan=11 sc", "si vk=0 scan=11 up sc"}, {}},
        {"left_click", {}, {MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP}},
        {"right_click", {}, {MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP}},
        {"jump", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        desktop->clear_calls();
        // Each case needs its own circles and actions. With a shared pair, set_extremity_circles
        // would do nothing from the second case on, since the circles would count as shown
        // already.
        auto circles = std::make_shared<ExtremityCircles>(view);
        ExtremityActions a(circles);
        a.set_extremity_circles(std::vector<std::string>{"up_walking"});
        a.trigger_action("up_walking", c.action, 4, std::string("w"));
        EXPECT_EQ(circles->circles()["up_walking"].dump(), "[[320,60],true,4]");
        for (int i = 0; i < 3; ++i) a.held_action(c.action, std::string("w"));
        // The wait must come before the check for no inputs; otherwise one that was sent too early
        // could still be pending and go unnoticed.
        a.keyboard().wait_idle();
        a.clicker().wait_idle();
        if (std::string(c.action) != "key_down") {
            EXPECT_TRUE(desktop->sent_inputs().empty()) << "nothing before the target is left";
        }
        // The count passed rises from 4 to 5 here, when the hit is complete, and the circle
        // returns to its colour for a target not reached.
        a.release_action("up_walking", c.action, 5, std::string("w"));
        EXPECT_EQ(circles->circles()["up_walking"].dump(), "[[320,60],false,5]");
        a.keyboard().wait_idle();
        a.clicker().wait_idle();
        std::vector<std::string> keys;  // the pauses between inputs left out
        for (const std::string& line : trace()) {
            // rfind with position 0 can match only at the start of the line, so this is a test for
            // the prefix.
            if (line.rfind("sleep", 0) != 0) keys.push_back(line);
        }
        EXPECT_EQ(keys, c.keys);
        std::vector<std::uint32_t> clicks;
        for (const auto& in : desktop->sent_inputs()) {
            if (in.type == INPUT_MOUSE) clicks.push_back(in.mi.dwFlags);
        }
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST_F(BodyDisplaysTest, ExtremityActionsShowTheCirclesOnceUntilCleared) {
    auto circles = std::make_shared<ExtremityCircles>(view);
    ExtremityActions a(circles);
    a.set_extremity_circles();  // the activated triggers of the settings, in the file's order
    std::vector<std::string> names;
    for (const auto& [name, _] : circles->circles().items()) names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"down_button", "down_walking", "left_button", "left_walking", "quit_key",
                                        "right_button", "right_walking", "start_key", "up_button", "up_walking"}));
    const std::size_t pushes = view.updates.size();
    a.set_extremity_circles(std::vector<std::string>{"up_walking"});  // shown already: nothing, whatever the list
    EXPECT_EQ(view.updates.size(), pushes);
    EXPECT_EQ(circles->circles().size(), 10u);

    // A left_click target reached and left twice: the count follows the completed hits.
    std::vector<long long> shown;
    // The caller supplies the count: a hit passes the number completed so far and a release passes
    // one more, which gives 0, 1, 1, 2. The key is nullopt because a click needs none.
    a.trigger_action("up_button", "left_click", 0, std::nullopt);
    shown.push_back(circles->circles()["up_button"][2].get<long long>());
    a.release_action("up_button", "left_click", 1, std::nullopt);
    shown.push_back(circles->circles()["up_button"][2].get<long long>());
    a.trigger_action("up_button", "left_click", 1, std::nullopt);
    shown.push_back(circles->circles()["up_button"][2].get<long long>());
    a.release_action("up_button", "left_click", 2, std::nullopt);
    shown.push_back(circles->circles()["up_button"][2].get<long long>());
    EXPECT_EQ(shown, (std::vector<long long>{0, 1, 1, 2}));
    a.clicker().wait_idle();
    EXPECT_EQ(desktop->sent_inputs().size(), 2u) << "a click at each release";

    a.clear_extremity_circles();
    EXPECT_EQ(last("extremity_circles_element")["extremity_circles_dict"], Json::object());
    a.set_extremity_circles(std::vector<std::string>{"up_walking"});  // cleared: shown again, counts at 0
    EXPECT_EQ(circles->circles().dump(), R"({"up_walking":[[320,60],false,0]})");
}

TEST_F(BodyDisplaysTest, ExtremityActionsAreReachedThroughTheRegistryByTheirFiveNames) {
    register_body_handlers();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    // A lookup with a valid name must succeed without the function being called. An unknown name
    // is refused at the lookup itself, not later when a gesture fires.
    for (const char* name :
         {"set_extremity_circles", "trigger_action", "held_action", "release_action", "clear_extremity_circles"}) {
        EXPECT_NO_THROW(registry.get_handler_func("ExtremityActions", name)) << name;
    }
    try {
        registry.get_handler_func("ExtremityActions", "press");
        ADD_FAILURE() << "accepted an unknown function";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Attempt to get an undefined event handler function:press from ExtremityActions");
    }
    // The lookups above have shown the circles already, so this call has to leave all ten in
    // place.
    registry.get_handler_func("ExtremityActions", "set_extremity_circles")();
    EXPECT_EQ(last("extremity_circles_element")["extremity_circles_dict"].size(), 10u) << "the activated triggers";
    registry.get_handler_func("ExtremityActions", "clear_extremity_circles")();
    EXPECT_EQ(last("extremity_circles_element")["extremity_circles_dict"], Json::object());
}

TEST_F(BodyDisplaysTest, RegistryEntriesShareOneDisplayAndOneSetOfCircles) {
    register_body_handlers();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    const auto f = registry.get_handler_func("ExtremityWalkingActions", "set_displays");
    f();
    // One push for the exercise counter and one for the circles, so a single call drives both
    // displays.
    EXPECT_EQ(view.updates.size(), 2u);
    try {
        registry.get_handler_func("ExtremityWalkingActions", "trigger_action");
        ADD_FAILURE() << "accepted an unknown function";
    } catch (const RuntimeError& e) {
        // This message ends with the function name, while the one for "ExtremityActions" also
        // gives the class.
        EXPECT_EQ(std::string(e.what()), "Attempt to get an undefined event handler function:trigger_action");
    }
}

// Binding an "ExtremityActions" function shows the circles at once; when the switch that bound it is
// refused, the circles go again, unless the mode that stays had them on screen before.
TEST_F(BodyDisplaysTest, CirclesShownWhileBuildingARefusedModeAreTakenBack) {
    register_body_handlers();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    // The null test has to come first, because a const Json that is null cannot be indexed by key.
    // Circles count as shown only if the latest push holds at least one.
    auto shown = [&] {
        const Json circles = last("extremity_circles_element");
        return !circles.is_null() && !circles["extremity_circles_dict"].empty();
    };
    registry.begin_switch();
    // The returned function is dropped, since the lookup alone is what puts the circles on the
    // preview.
    registry.get_handler_func("ExtremityActions", "trigger_action");
    ASSERT_TRUE(shown()) << "binding shows the activated targets";
    registry.switch_refused();
    EXPECT_FALSE(shown()) << "the refused mode's circles stayed on the preview";

    // A mode with circles (they were shown before the switch began) keeps them when a switch is refused.
    registry.get_handler_func("ExtremityActions", "set_extremity_circles");
    ASSERT_TRUE(shown());
    // The order matters: the circles were on the preview before begin_switch, so they belong to
    // the mode that stays. In the first half they appeared after it, and the refusal removed them.
    registry.begin_switch();
    registry.get_handler_func("ExtremityActions", "trigger_action");
    registry.switch_refused();
    EXPECT_TRUE(shown());
}

}  // namespace
}  // namespace gestrel
