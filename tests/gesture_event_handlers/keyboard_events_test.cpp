// The two events that drive the in-air keyboard: fingertips of the hands facing the camera, and
// the click gestures with their held times and releases.
#include "gesture_events/keyboard_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "core/raw_data.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard_handlers.hpp"
#include "gesture_event_handlers/keyboard_settings.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/keyboard_active_event.hpp"
#include "gesture_events/keyboard_click_event.hpp"
#include "keyboard_test_support.hpp"
#include "support/error_text.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;

// Stands in for a hand position: a landmark lookup goes straight to the raw map the tracker was
// fed, and no primitive is ever reported. A test therefore decides exactly which fingertips a hand
// has and where they are.
class TipPosition : public Position {
public:
    // The name set is accepted for the signature but ignored, so _names stays empty whatever is
    // passed.
    TipPosition(LandmarkMapPtr raw, const NameSet*) : _raw(std::move(raw)) {}
    PrimitiveState get_primitive(const std::string&) const override { return std::nullopt; }
    std::optional<Coordinates> get_landmark(const std::string& name) const override {
        // Without a raw map the answer is nullopt, the same as for a landmark that was not
        // recorded, and a null pointer is not followed.
        return _raw ? _raw->get(name) : std::nullopt;
    }
    const NameSet& get_primitives_names() const override { return _names; }

private:
    LandmarkMapPtr _raw;
    // It has to be a member because get_primitives_names returns it by reference; a local set
    // would be gone when the call returns.
    NameSet _names;
};

// A live gesture of a hand whose latest position has the given landmarks.
GesturePtr hand_gesture(const std::string& name, const std::string& hand,
                        const std::vector<std::pair<std::string, Coordinates>>& landmarks) {
    // The tracker is built for one hand and fed one frame under the same hand name, before the
    // gesture is updated, so the gesture already has a position to look at.
    auto tracker = std::make_shared<PositionTracker>(hand, position_class<TipPosition>());
    RawData raw;
    for (const auto& [n, c] : landmarks) raw.add_landmark(hand, n, c);
    tracker->update(raw);
    // The predicate accepts any position, so the gesture holds even with an empty landmark list.
    // The click tests use that: they need a name and a hand, not fingertips.
    auto gesture = std::make_shared<Gesture>(
        name, [](const PositionPtr&) { return true; }, tracker);
    gesture->update();
    return gesture;
}

class KeyboardEventTest : public KeyboardTest {
protected:
    // The base setup runs first, so the two settings here are the last ones written. Tests that
    // need other fingers set them again before building an event.
    void SetUp() override {
        KeyboardTest::SetUp();
        set("events/keyboard/landmarks", Json::array({"index", "thumb"}));
        set("events/keyboard/gesture_type", "pinched");
    }
    // A template because both event classes take the same mapping. It turns Right into dom_hand
    // and Left into off_hand, the names that the expected triggers carry.
    template <class E>
    void bind(E& event) {
        event.set_bodypart_names({{"Right", "dom_hand"}, {"Left", "off_hand"}});
    }
    std::vector<std::string> calls;
};

// Follows one event through no hand, one hand, two hands, a hand leaving and a forced stop. The
// move trigger gets an object keyed by hand, whose values are lists of x, y and tip name.
TEST_F(KeyboardEventTest, ActiveEventSendsTheFingertipsOfHandsFacingTheCamera) {
    KeyboardActiveEvent event;
    bind(event);
    std::vector<Json> moves;
    int clears = 0;
    event.set_trigger_functions({{"move", trigger_lambda("key_selection", [&](Json m) { moves.push_back(m); })},
                                 {"clear", trigger_lambda("clear", [&] { ++clears; })}});
    EXPECT_TRUE(event.get_state()) << "active with no hand";
    event.update();
    // Having no hand does not silence the trigger: the update sends an empty object, so the
    // receiver learns that nothing points at the keyboard.
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], Json::object());

    auto right = hand_gesture("facing_camera", "Right",
                              {{"index_tip", Coordinates(0.25, 0.5, 0.1)}, {"thumb_tip", Coordinates(0.2, 0.6, 0.0)}});
    event.notify_gesture_activated(right);
    event.update();
    // Array comparison is ordered, so index must come before thumb, as in the landmarks setting.
    // The depth of 0.1 given for the index tip does not appear in the result.
    EXPECT_EQ(moves.back(), (Json{{"dom_hand", Json::array({Json::array({0.25, 0.5, "index_tip"}),
                                                            Json::array({0.2, 0.6, "thumb_tip"})})}}));

    auto left = hand_gesture("facing_camera", "Left", {{"index_tip", Coordinates(0.7, 0.3)}});
    event.notify_gesture_activated(left);
    event.update();
    EXPECT_EQ(moves.back()["off_hand"], Json::array({Json::array({0.7, 0.3, "index_tip"})}))
        << "a fingertip the hand lacks is left out";
    // The right hand sent no new data, yet its two tips are still in the message: an update
    // reports all the facing hands together, not just the latest one.
    EXPECT_EQ(moves.back()["dom_hand"].size(), 2u);

    event.notify_gesture_deactivated(right);
    event.update();
    // A hand that leaves loses its key altogether. An empty list would mean something else: a hand
    // that is facing the camera but has no tips to report.
    EXPECT_FALSE(moves.back().contains("dom_hand"));
    // Losing one gesture does not clear the keyboard. The clear trigger runs when the whole event
    // is forced off, and then once.
    EXPECT_EQ(clears, 0);
    event.force_deactivate();
    EXPECT_EQ(clears, 1);
}

TEST_F(KeyboardEventTest, ActiveEventWithNoFingersListsTheHandEmpty) {
    set("events/keyboard/landmarks", Json::array());
    // The event is built after the setting is changed because its constructor reads it, as the
    // type checks in SharedSettingReadersCheckTheirTypes show by making it throw.
    KeyboardActiveEvent event;
    bind(event);
    Json last;
    event.set_trigger_functions({{"move", trigger_lambda("key_selection", [&](Json m) { last = m; })}});
    event.notify_gesture_activated(hand_gesture("facing_camera", "Right", {{"index_tip", Coordinates(0.1, 0.1)}}));
    event.update();
    // The index tip is present in the hand but not among the configured fingers, so it is left out
    // while the hand's key remains.
    EXPECT_EQ(last, (Json{{"dom_hand", Json::array()}}));
}

// Runs two overlapping pinches of different hands through four updates and checks the order of the
// triggers, then forces the event off while one pinch is still held.
TEST_F(KeyboardEventTest, ClickEventClicksEveryFrameAndReleasesOnce) {
    KeyboardClickEvent event;
    bind(event);
    // The gesture names are joined from the two settings, finger then gesture type: index and
    // thumb with pinched give index_pinched and thumb_pinched.
    EXPECT_EQ(event.get_all_used_gestures(), (NameSet{"index_pinched", "thumb_pinched"}));
    std::vector<std::string> log;
    std::vector<double> held;
    event.set_trigger_functions({{"click", trigger_lambda("click",
                                                          [&](std::string hand, std::string gesture, double t) {
                                                              log.push_back("click " + hand + " " + gesture);
                                                              held.push_back(t);
                                                          })},
                                 {"release", trigger_lambda("release", [&](std::string hand, std::string gesture) {
                                      log.push_back("release " + hand + " " + gesture);
                                  })}});
    EXPECT_TRUE(event.get_state());
    event.update();
    EXPECT_TRUE(log.empty()) << "no gesture: nothing";

    auto index = hand_gesture("index_pinched", "Right", {});
    auto thumb_left = hand_gesture("thumb_pinched", "Left", {});
    event.notify_gesture_activated(index);
    event.update();
    event.notify_gesture_activated(thumb_left);
    event.update();
    // The index pinch ends after two updates. Its release shows up once, ahead of the thumb's next
    // click, and the fourth update adds nothing more for it.
    event.notify_gesture_deactivated(index);
    event.update();
    event.update();
    // Traced by update: the first clicks index, the second clicks index and thumb, the third
    // follows the release with a thumb click, and the fourth clicks thumb alone. That makes six
    // entries.
    EXPECT_THAT(log, ElementsAre("click dom_hand index_pinched", "click dom_hand index_pinched",
                                 "click off_hand thumb_pinched", "release dom_hand index_pinched",
                                 "click off_hand thumb_pinched", "click off_hand thumb_pinched"));
    // Entries 0 and 1 both belong to the index pinch, so they can be compared. Equality is allowed
    // because two updates in quick succession may read the same clock value.
    EXPECT_LE(held[0], held[1]) << "the held time grows";
    EXPECT_GE(held[0], 0.0);

    // Switched out while a gesture is held: its release is reported.
    log.clear();
    event.force_deactivate();
    EXPECT_THAT(log, ElementsAre("release off_hand thumb_pinched"));
    // The forced stop must also forget the hold, not just report it, or a later start would find a
    // pinch that nobody is making.
    EXPECT_FALSE(event.click_held("off_hand", "thumb_pinched"));
}

TEST_F(KeyboardEventTest, ClickEventWithNoFingersStaysInactive) {
    set("events/keyboard/landmarks", Json::array());
    KeyboardClickEvent event;
    EXPECT_FALSE(event.get_state());
}

// Runs the two setting readers and the event constructors over the same table, so a wrong type is
// reported with one text wherever it is met. An empty finger list is accepted, not an error.
TEST_F(KeyboardEventTest, SharedSettingReadersCheckTheirTypes) {
    struct Case {
        const char* key;
        Json value;
        // The marker <F> stands for the settings file path, which is known only at run time.
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"events/keyboard/landmarks", Json::array({"index", "middle"}), ""},
        {"events/keyboard/landmarks", Json::array(), ""},
        {"events/keyboard/landmarks", "index",
         "\"events/keyboard/landmarks\" in <F> must be a list of finger names, got \"index\""},
        {"events/keyboard/landmarks", Json::array({"index", 2}),
         "\"events/keyboard/landmarks/1\" in <F> must be a text, got 2"},
        {"events/keyboard/gesture_type", "pinched", ""},
        {"events/keyboard/gesture_type", 1, "\"events/keyboard/gesture_type\" in <F> must be a text, got 1"},
        {"events/keyboard/gesture_type", nullptr, "\"events/keyboard/gesture_type\" in <F> must be a text, got null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        set("events/keyboard/landmarks", Json::array({"index"}));
        set("events/keyboard/gesture_type", "pinched");
        set(c.key, c.value);
        // The key decides which reader is under test. Both settings are put back to valid values
        // at the top of the loop, so a bad value from the previous case cannot cause this one's
        // error.
        const bool fingers = std::string(c.key) == "events/keyboard/landmarks";
        if (*c.error == '\0') {
            if (fingers) {
                EXPECT_EQ(Json(keyboard_fingers_setting()), c.value);
            } else {
                EXPECT_EQ(keyboard_gesture_type_setting(), c.value.get<std::string>());
            }
            EXPECT_NO_THROW({ KeyboardClickEvent event; });
            continue;
        }
        std::string error = c.error;
        error.replace(error.find("<F>"), 3, Config::get_editor().path().string());
        // The readers return different types, so both branches are cast to void to give the
        // conditional expression a single type.
        EXPECT_EQ(test::error_text<TypeError>(
                      [&] { fingers ? (void)keyboard_fingers_setting() : (void)keyboard_gesture_type_setting(); }),
                  error);
        // The events refuse it with the same text.
        EXPECT_EQ(test::error_text<TypeError>([&] { KeyboardClickEvent event; }), error);
        // The active event is checked for the finger setting alone; a bad gesture type is checked
        // against its reader and the click event.
        if (fingers) {
            EXPECT_EQ(test::error_text<TypeError>([&] { KeyboardActiveEvent event; }), error);
        }
    }
}

// Connects real events to the real handler through the registry instead of lambdas. Handlers and
// events must be registered before they can be looked up by name.
TEST_F(KeyboardEventTest, RegisteredEventsBindToTheInAirKeyboard) {
    register_keyboard_handlers();
    register_keyboard_events();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    auto active = GestureEvents::get_event("KeyboardActiveEvent")(Json::object());
    // The factories accept an empty object and null alike as having no arguments, while an
    // unexpected key is refused with TypeError further down.
    auto click = GestureEvents::get_event("KeyboardClickEvent")(nullptr);
    active->set_trigger_functions({{"move", registry.get_handler_func("InAirKeyboard", "key_selection")},
                                   {"clear", registry.get_handler_func("InAirKeyboard", "clear")}});
    click->set_trigger_functions({{"click", registry.get_handler_func("InAirKeyboard", "click")},
                                  {"release", registry.get_handler_func("InAirKeyboard", "release")}});
    EXPECT_THROW(GestureEvents::get_event("KeyboardClickEvent")(Json{{"extra", 1}}), TypeError);
    active->set_bodypart_names({{"Right", "dom_hand"}, {"Left", "off_hand"}});
    active->update();
    ASSERT_FALSE(view.updates.empty());
    EXPECT_EQ(view.updates.back().first, "in_air_keyboard_element");
    // No hand has been seen yet, but the first update already draws the keys: the empty move
    // message is enough to show the keyboard.
    EXPECT_FALSE(view.updates.back().second["buttons"].empty());
    active->force_deactivate();
    EXPECT_TRUE(view.updates.back().second["buttons"].empty());
    for (const char* refused : {"clear_keyboard_keys", "update_buttons"}) {
        EXPECT_THROW(registry.get_handler_func("InAirKeyboard", refused), RuntimeError) << refused;
    }
}

}  // namespace
}  // namespace gestrel::test

namespace gestrel::test {
namespace {

// The shipped keyboard mode: its events build from the events file, bind to the in-air keyboard,
// and a pinch over a key of the shipped layout types that key.
TEST_F(KeyboardEventTest, ShippedKeyboardModeTypesAPinchedKey) {
    // This also throws away the finger and gesture settings from SetUp, so the tap bounds have to
    // be written after it.
    Config::reset_for_tests();  // the shipped settings
    // Any held time is a tap, so the test does not wait for the clock.
    set("events/keyboard/single_tap_min_bound", 0.0);
    set("events/keyboard/single_tap_max_bound", 3600.0);
    std::ifstream modes_in(data / "mode_controller.json");
    const Json modes = Json::parse(modes_in);
    std::ifstream events_in(data / "events.json");
    const Json events = Json::parse(events_in);
    std::ifstream gestures_in(data / "gestures.json");
    const Json gestures = Json::parse(gestures_in);
    register_keyboard_handlers();
    register_keyboard_events();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    std::vector<std::shared_ptr<SimpleGestureEvent>> built;
    for (const Json& name : modes.at("modes").at("hand_keyboard")) {
        // The mode's own keyboard events (its way back to the pointer mode is tested with the hand modes).
        if (name.get<std::string>().rfind("hand_keyboard_", 0) != 0) continue;
        const Json& entry = events.at(name.get<std::string>());
        if (entry.at("type") == "SpeechEvent") continue;  // voice commands: speech tests
        auto event = GestureEvents::get_event(entry.at("type").get<std::string>())(entry.at("args"));
        TriggerFunctions funcs;
        for (const auto& [trigger, target] : entry.at("triggers").items()) {
            // A target in the events file is a pair of handler name and function name. An entry
            // that the registry does not offer throws here and fails the test.
            funcs[trigger] = registry.get_handler_func(target[0].get<std::string>(), target[1].get<std::string>());
        }
        event->set_trigger_functions(funcs);
        event->set_bodypart_names(entry.at("bodypart_names_to_type").get<BodypartNames>());
        // An event that waits for a gesture missing from the gestures file could not be triggered,
        // so the two files are checked against each other.
        for (const std::string& g : event->get_all_used_gestures()) EXPECT_TRUE(gestures["hand"].contains(g)) << g;
        built.push_back(event);
    }
    // Stops early if the filters let through too few or too many events; the frames below need
    // both the hover and the click side.
    ASSERT_EQ(built.size(), 2u);

    // The shipped "g" key: its centre in camera fractions.
    std::ifstream layout_in(data / "in_air_keyboard.json");
    const Json layout = Json::parse(layout_in);
    const Json& g = layout["keys"]["g"];
    const double w = Config::get_data("events/keyboard/default_key_width").get<double>();
    const double h = Config::get_data("events/keyboard/default_key_height").get<double>();
    // The layout gives the key's corner in pixels, so half a key is added before dividing by the
    // camera size. With a corner at 300, a width of 40 and a camera 640 wide, x would be 320 / 640
    // = 0.5.
    const double x = (g["x"].get<double>() + w / 2) / Config::get_data("general/camera/camera_w").get<double>();
    const double y = (g["y"].get<double>() + h / 2) / Config::get_data("general/camera/camera_h").get<double>();
    // Built from the first configured finger in the same way as the click event builds its names,
    // so the test follows the settings if they change.
    const std::string click_gesture = Config::get_data("events/keyboard/landmarks")[0].get<std::string>() + "_" +
                                      Config::get_data("events/keyboard/gesture_type").get<std::string>();
    const std::string tip = Config::get_data("events/keyboard/landmarks")[0].get<std::string>() + "_tip";

    auto facing = hand_gesture("facing_camera", "Right", {{tip, Coordinates(x, y)}});
    auto frame = [&] {
        for (auto& e : built) {
            // An inactive event is passed over, so the loop updates just the events that report
            // themselves active.
            if (e->get_state()) e->update();
        }
    };
    for (auto& e : built) e->notify_gesture_activated(facing);
    frame();  // hover: latch "g"
    auto pinch = hand_gesture(click_gesture, "Right", {});
    for (auto& e : built) e->notify_gesture_activated(pinch);
    frame();
    frame();  // the click event and the keyboard may be updated in either order
    // Ending the pinch completes the tap. Its short held time falls between the bounds of 0 and
    // 3600 seconds set above.
    for (auto& e : built) e->notify_gesture_deactivated(pinch);
    frame();
    std::vector<std::string> g_keys;
    for (const auto& line : trace())
        if (line.find("vk=47") != std::string::npos) g_keys.push_back(line);
    // Code 47 is hexadecimal for the letter G. The pinch lasted two frames, yet one press and one
    // release are expected: repeated clicks during a hold must not type the key again.
    EXPECT_EQ(g_keys, (std::vector<std::string>{"si vk=47 scan=22", "si vk=47 scan=22 up"}));
    for (auto& e : built) e->force_deactivate();
    EXPECT_TRUE(view.updates.back().second["buttons"].empty());
}

}  // namespace
}  // namespace gestrel::test
