/*
 * Replays scripted frames of body gestures against the walking, exercise and extremity-circle
 * events and compares the complete log of trigger calls, frame by frame. A test writes its
 * settings first, because the events read their intervals when they are constructed, then binds
 * logging triggers and plays frames. For each frame the fixture moves the shared clock before the
 * driver sends gesture ends, gesture starts and the update, so whatever the event measures belongs
 * to that frame. Frame n lies at n * 0.125 s here, and calls made before the first frame are
 * logged with frame 0.
 */
#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "gesture_events/body_event_settings.hpp"
#include "gesture_events/body_event_test_support.hpp"
#include "gesture_events/exercise_event.hpp"
#include "gesture_events/extremity_trigger_event.hpp"
#include "gesture_events/extremity_walking_event.hpp"
#include "support/error_text.hpp"

namespace gestrel {
namespace {

using test::BodyCall;
using test::BodyEventDriver;

const std::vector<std::string> kWalkingTriggers{"set_displays", "walking_triggered", "extremity_triggered",
                                                "held",         "walking_released",  "extremity_released",
                                                "clear"};

class WalkingEventTest : public test::BodyEventTest {
protected:
    // The base SetUp resets Config, so it has to run before the settings are written. Both must be
    // finished before a test body makes an event, since a later change of an interval would not
    // reach an event that exists already.
    void SetUp() override {
        BodyEventTest::SetUp();
        _frame_seconds = 0.125;  // exact in binary: interval edges are tested exactly
        set("events/exercise_events/hold_key_down_interval", 0.5);
        set("events/exercise_events/exercise_release_interval", 1.0);
        set("events/extremity_walking",
            Json{{"up_key", "w"}, {"down_key", "s"}, {"left_key", "a"}, {"right_key", "d"}});
    }
};

// The step starts at frame 1 (0.125 s) and its state ends at frame 9 (1.125 s). The release window
// is measured from that end, so it closes at 1.125 + 1.0 = 2.125 s, which is frame 17, however
// many held calls fall in between.
TEST_F(WalkingEventTest, AStepHoldsTheKeyThroughTheReleaseWindow) {
    ExtremityWalkingEvent event;
    BodyEventDriver d(event);
    d.bind(kWalkingTriggers);
    // Must come after bind(): set_up() calls set_displays, and the log expects that call with
    // frame 0.
    event.set_up();
    EXPECT_EQ(Config::get_data("modules/body/mode"), "no_equipment");
    frames(d, 8, {"walking_left_state"});  // frames 1-8
    frames(d, 10, {});                     // frames 9-18
    const std::vector<BodyCall> expected{
        {0, "set_displays", {}}, {1, "walking_triggered", {0, "w"}},
        {6, "held", {"w"}},   // more than 0.5 s after the trigger (0.5 s exactly at frame 5 is not)
        {10, "held", {"w"}},  // the hold began at frame 9; the other leg's record is old
        {15, "held", {"w"}},     {17, "walking_released", {"w"}},  // 1.0 s after the hold began ends it
    };
    // Compares the whole list, so an additional, missing or reordered call fails as well as a
    // wrong frame.
    EXPECT_EQ(d.calls, expected);
    EXPECT_FALSE(event.get_state());
}

// A circle chooses the walking key by being touched and keeps it chosen after it is left: the
// circle ends at frame 3, and the step of frame 4 still uses its "a".
TEST_F(WalkingEventTest, CirclesChooseTheKeyAndStepsDuringAHoldAreNotCounted) {
    ExtremityWalkingEvent event;
    BodyEventDriver d(event);
    d.bind(kWalkingTriggers);
    // The capture spans both the touch at frame 1 and the leaving at frame 3. A single line of
    // output therefore shows that the name is printed for one of the two and not for both.
    testing::internal::CaptureStdout();
    frames(d, 2, {"extremity_left_walking"});  // 1-2
    frame(d, {});                              // 3
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "left_walking\n");
    frame(d, {"walking_right_state"});                         // 4: counted, key "a"
    frame(d, {});                                              // 5: the hold begins
    frame(d, {"walking_left_state"});                          // 6: during the hold: not counted
    frame(d, {"walking_left_state", "extremity_up_walking"});  // 7: key changes to "w" while held
    const std::vector<BodyCall> expected{
        {1, "extremity_triggered", {"left_walking", 0}},
        {3, "extremity_released", {"left_walking", 1}},
        {4, "walking_triggered", {0, "a"}},
        {6, "held", {"a"}},  // the left leg's record still carries the construction time
        {7, "extremity_triggered", {"up_walking", 0}},
    };
    // No walking_released for "a" appears at frame 7, although the key in use changes there: this
    // event reports the new circle and nothing else in that frame.
    EXPECT_EQ(d.calls, expected);
    EXPECT_EQ(event.current_key(), "w");
    // A step is added to its leg's record after the trigger has passed on the count: the right
    // leg's trigger at frame 4 carries 0 and its record then holds 1. The left leg stepped only
    // inside the hold, so its record stays at 0.
    EXPECT_EQ(event.records().at("walking_left_state").repeats, 0);
    EXPECT_EQ(event.records().at("walking_right_state").repeats, 1);
}

// Forcing off must release the key both during a step and in the release window after it, where no
// gesture is present any more. Without a step there is no key to let go, so only clear is called,
// even while a circle is touched.
TEST_F(WalkingEventTest, ForcedDeactivationAlwaysLetsTheWalkingKeyGo) {
    struct Case {
        const char* what;
        std::vector<std::set<std::string>> script;
        std::vector<std::string> calls_at_force;
    };
    // In "holding, no step" the leg is down from frame 2 and the force comes after frame 3, 0.125
    // s into the window of 1.0 s, so the key is still held at that moment.
    const std::vector<Case> cases{
        {"stepping", {{"walking_left_state"}}, {"walking_released", "clear"}},
        {"holding, no step", {{"walking_left_state"}, {}, {}}, {"walking_released", "clear"}},
        {"idle", {{}}, {"clear"}},
        {"on a circle", {{"extremity_down_walking"}}, {"clear"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExtremityWalkingEvent event;
        EXPECT_EQ(calls_at_force(event, kWalkingTriggers, c.script), c.calls_at_force);
        EXPECT_FALSE(event.held_before_release());
    }
}

TEST_F(WalkingEventTest, NamesAndSettingsErrors) {
    // Two different names come from one gesture name: "extremity_right_walking" gives the circle
    // "right_walking" and the settings entry "right_key".
    EXPECT_EQ(ExtremityWalkingEvent::circle_name("extremity_right_walking"), "right_walking");
    EXPECT_EQ(ExtremityWalkingEvent::key_map_entry("extremity_right_walking"), "right_key");
    EXPECT_EQ(ExtremityWalkingEvent::key_map_entry("extremity_up_walking"), "up_key");
    set("events/extremity_walking", Json{{"down_key", "s"}});
    // Only "up_key" is needed to construct the event. The entry of another direction is looked up
    // when its circle is touched, which is why the second event below is built without trouble and
    // throws in its first frame.
    EXPECT_THROW(ExtremityWalkingEvent(), KeyError);
    set("events/extremity_walking", Json{{"up_key", "w"}});
    ExtremityWalkingEvent event;
    BodyEventDriver d(event);
    d.bind(kWalkingTriggers);
    EXPECT_THROW(frame(d, {"extremity_left_walking"}), KeyError);  // no "left_key"
}

const std::vector<std::string> kExerciseTriggers{"set_exercise_display", "triggered", "held", "released", "clear"};

// Inherits the 0.125 s frames, the 0.5 s hold interval and the 1.0 s release window from the
// walking fixture, so the same frame arithmetic applies to the exercises.
class ExerciseEventTest : public WalkingEventTest {
protected:
    void SetUp() override {
        WalkingEventTest::SetUp();
        set("events/exercise_events/min_repetition_interval", 0.0);  // the tests below count fast repetitions
    }
    // Has to be called before the ExerciseEvent is made, as the tests below do.
    void exercise(const std::string& action, long long count_to_activate) {
        set("body_gestures/exercises/no_equipment/squat/action", action);
        set("body_gestures/exercises/no_equipment/squat/count_to_activate", count_to_activate);
    }
};

TEST_F(ExerciseEventTest, EveryCountToActivateRepetitionMatches) {
    exercise("key_press", 3);
    ExerciseEvent event("squat", "no_equipment");
    BodyEventDriver d(event);
    d.bind(kExerciseTriggers);
    for (int i = 0; i < 7; ++i) {
        frame(d, {"squat_down_state"});
        frame(d, {});
    }
    std::vector<BodyCall> expected;
    for (int i = 0; i < 7; ++i) {
        // The match comes on the first repetition of each group of three: i = 0, 3 and 6, which
        // are repetitions 1, 4 and 7 and not 3 and 6. Squat i goes down at frame 2 * i + 1, and
        // the count passed already includes it.
        expected.push_back({2 * i + 1, "triggered", {"squat", i % 3 == 0, "key_press", i + 1, "space"}});
    }
    EXPECT_EQ(d.calls, expected);
    EXPECT_FALSE(event.get_state());
}

// Unlike walking, the hold timer starts afresh when the state ends: that is frame 9, so the next
// held call needs more than 0.5 s from there and falls on frame 14, five frames or 0.625 s later.
TEST_F(ExerciseEventTest, KeyDownIsHeldThroughTheReleaseWindowThenReleased) {
    exercise("key_down", 1);
    ExerciseEvent event("squat", "no_equipment");
    BodyEventDriver d(event);
    d.bind(kExerciseTriggers);
    set("modules/body/mode", "equipment");
    event.set_up();
    // The mode was set to "equipment" just before, so this value can only come from set_up().
    EXPECT_EQ(Config::get_data("modules/body/mode"), "no_equipment");
    frames(d, 8, {"squat_down_state"});  // 1-8
    frames(d, 10, {});                   // 9-18
    const std::vector<BodyCall> expected{
        {0, "set_exercise_display", {}},
        {1, "triggered", {"squat", true, "key_down", 1, "space"}},
        {6, "held", {"key_down", "space"}},
        {14, "held", {"key_down", "space"}},      // in the window, more than 0.5 s after the release
        {17, "released", {"key_down", "space"}},  // 1.0 s after the state ended
    };
    EXPECT_EQ(d.calls, expected);
    EXPECT_FALSE(event.get_state());
}

// A key_press exercise gets a released call too if it is forced off while its state is held,
// although it makes none when the state ends by itself.
TEST_F(ExerciseEventTest, ForcedDeactivationReleasesWhatIsDown) {
    struct Case {
        const char* what;
        const char* action;
        std::vector<std::set<std::string>> script;
        std::vector<std::string> calls_at_force;
    };
    const std::vector<Case> cases{
        {"held state", "key_press", {{"squat_down_state"}}, {"released", "clear"}},
        {"idle", "key_press", {{}}, {"clear"}},
        {"key down held", "key_down", {{"squat_down_state"}}, {"released", "clear"}},
        // The release window of a key_down exercise: its key is let go too.
        {"release window", "key_down", {{"squat_down_state"}, {}}, {"released", "clear"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exercise(c.action, 1);
        ExerciseEvent event("squat", "no_equipment");
        EXPECT_EQ(calls_at_force(event, kExerciseTriggers, c.script), c.calls_at_force);
        EXPECT_FALSE(event.held_before_release());
    }
}

// The interval runs between entries into the state and must be exceeded. In the flicker case the
// second entry is at frame 4, 3 * 0.125 = 0.375 s after the first, so it is not counted.
TEST_F(ExerciseEventTest, AStateEnteredTooSoonAfterARepetitionIsNoRepetition) {
    set("events/exercise_events/min_repetition_interval", 0.5);
    struct Case {
        const char* what;
        std::vector<std::set<std::string>> script;  // one set of present gestures per frame of 0.125 s
        std::vector<BodyCall> expected;
    };
    const std::set<std::string> down{"squat_down_state"}, none{};
    const std::vector<Case> cases{
        // Held on past the hold interval, the uncounted state makes no "held" call either.
        {"flicker: up for one frame and down again is the same squat",
         {down, down, none, down, down, down, down, none},
         {{1, "triggered", {"squat", true, "key_press", 1, "space"}}}},
        // Entered 0.5 s after the first repetition: not more than the interval, so not counted; entered
        // 0.75 s after it: counted.
        {"exactly the interval is too soon",
         {down, none, none, none, down, none, down, none},
         {{1, "triggered", {"squat", true, "key_press", 1, "space"}},
          {7, "triggered", {"squat", true, "key_press", 2, "space"}}}},
    };
    exercise("key_press", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExerciseEvent event("squat", "no_equipment");
        BodyEventDriver d(event);
        d.bind(kExerciseTriggers);
        // Every case has a new driver that counts from frame 0, and the fixture derives the clock
        // from that count, so time starts again at 0.125 s for each script.
        for (const auto& present : c.script) frame(d, present);
        EXPECT_EQ(d.calls, c.expected);
        // Each expected call is one counted repetition, so the length of the list is also the
        // expected count.
        EXPECT_EQ(event.repeats(), static_cast<long long>(c.expected.size()));
        EXPECT_FALSE(event.get_state());
    }
    // An uncounted state that is still held when the event is forced off has nothing to release.
    ExerciseEvent event("squat", "no_equipment");
    // The second entry is at frame 3, 0.25 s after the first and within the 0.5 s interval, so no
    // key belongs to it.
    EXPECT_EQ(calls_at_force(event, kExerciseTriggers, {down, none, down}), std::vector<std::string>{"clear"});
    set("events/exercise_events/min_repetition_interval", -1.0);
    EXPECT_THROW(ExerciseEvent("squat", "no_equipment"), ValueError);
}

TEST_F(ExerciseEventTest, BadExerciseEntriesAreRefused) {
    EXPECT_THROW(ExerciseEvent("no_such_exercise", "no_equipment"), KeyError);
    set("body_gestures/exercises/no_equipment/squat/count_to_activate", 0);
    // The smallest accepted count is 1; zero is refused at construction, not at the first
    // repetition.
    EXPECT_THROW(ExerciseEvent("squat", "no_equipment"), ValueError);
    set("body_gestures/exercises/no_equipment/squat/count_to_activate", 1);
    set("body_gestures/exercises/no_equipment/squat/states/squat_down/activated", false);
    ExerciseEvent idle("squat", "no_equipment");  // no activated state: never active
    EXPECT_TRUE(idle.get_all_used_gestures().empty());
}

const std::vector<std::string> kTriggerTriggers{"set_extremity_circles", "triggered", "held", "released", "clear"};

// A circle has no release window: the released call comes in the very frame the circle is left,
// for a key_down action too. The count rises on leaving, so a touch reports the hits completed
// before it and the release includes the current one.
TEST_F(WalkingEventTest, ExtremityTriggerCountsHitsAndHoldsEveryInterval) {
    set("body_gestures/extremity_triggers/start_key/action", "key_down");
    ExtremityTriggerEvent event("start_key");
    EXPECT_EQ(event.get_all_used_gestures(), NameSet{"start_key_extremity"});
    BodyEventDriver d(event);
    d.bind(kTriggerTriggers);
    event.set_up();
    frames(d, 10, {"start_key_extremity"});  // 1-10: the next hold would be due just after frame 10
    frame(d, {});                            // 11
    frame(d, {"start_key_extremity"});       // 12: a one-frame hit
    frame(d, {});                            // 13
    const std::vector<BodyCall> expected{
        {0, "set_extremity_circles", {}},
        {1, "triggered", {"start_key", "key_down", 0, "enter"}},
        {6, "held", {"key_down", "enter"}},  // 0.5 s exactly (frame 5) is not enough
        {11, "released", {"start_key", "key_down", 1, "enter"}},
        {12, "triggered", {"start_key", "key_down", 1, "enter"}},
        {13, "released", {"start_key", "key_down", 2, "enter"}},
    };
    EXPECT_EQ(d.calls, expected);
    EXPECT_FALSE(event.get_state());

    frame(d, {"start_key_extremity"});
    const auto before = d.calls.size();
    event.force_deactivate();  // reached: released with the count unchanged, then clear
    EXPECT_EQ(std::vector<BodyCall>(d.calls.begin() + static_cast<std::ptrdiff_t>(before), d.calls.end()),
              (std::vector<BodyCall>{{14, "released", {"start_key", "key_down", 2, "enter"}}, {14, "clear", {}}}));
}

// Both ends of the range, 0 and 3600, are accepted. A JSON boolean is refused, not read as 1, and
// so is text.
TEST_F(WalkingEventTest, SharedIntervalReadersCheckRangeAndType) {
    struct Case {
        const char* key;
        double (*read)();
        Json value;
        bool valid;
    };
    const Case cases[] = {
        {"events/exercise_events/hold_key_down_interval", hold_key_down_interval_setting, 0.0, true},
        {"events/exercise_events/hold_key_down_interval", hold_key_down_interval_setting, 0.75, true},
        {"events/exercise_events/hold_key_down_interval", hold_key_down_interval_setting, 3600, true},
        {"events/exercise_events/hold_key_down_interval", hold_key_down_interval_setting, -0.5, false},
        {"events/exercise_events/hold_key_down_interval", hold_key_down_interval_setting, 3601, false},
        {"events/exercise_events/hold_key_down_interval", hold_key_down_interval_setting, "short", false},
        {"events/exercise_events/exercise_release_interval", exercise_release_interval_setting, 2, true},
        {"events/exercise_events/exercise_release_interval", exercise_release_interval_setting, -1, false},
        {"events/exercise_events/exercise_release_interval", exercise_release_interval_setting, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        set(c.key, c.value);
        if (c.valid) {
            EXPECT_EQ(c.read(), c.value.get<double>());
            continue;
        }
        // The message must name the full settings path in quotes and repeat the refused value as
        // JSON, so that a user can find the entry.
        const std::string what = test::error_text<ValueError>([&] { c.read(); });
        EXPECT_NE(what.find(std::string("\"") + c.key + "\" in "), std::string::npos) << what;
        EXPECT_NE(what.find("must be a number from 0 to 3600, got " + c.value.dump()), std::string::npos) << what;
    }
    // The events read them when they are made.
    set("events/exercise_events/hold_key_down_interval", -1);
    // The stored -1 must surface from the constructor itself, before triggers are bound or a frame
    // is played.
    EXPECT_THROW({ ExtremityWalkingEvent event; }, ValueError);
}

}  // namespace
}  // namespace gestrel
