// Frame scripts of the idle state change, palm height change, hand depth click and pen drag events.
#include <gtest/gtest.h>

#include "gesture_events/hand_depth_click_event.hpp"
#include "gesture_events/idle_state_change_event.hpp"
#include "gesture_events/palm_height_change_event.hpp"
#include "gesture_events/pen_drag_event.hpp"
#include "hand_event_test_support.hpp"

namespace gestrel::test {
namespace {

using Log = std::vector<std::string>;

// Names a bodypart and a gesture without hand points, which is enough for an event that looks at
// whether the gesture holds.
const Held kFacing{"Right", "facing_camera"};

// "F" facing the camera, "." not, per frame.
std::vector<std::vector<Held>> facing(const std::string& script) {
    std::vector<std::vector<Held>> frames;
    // A '.' still yields a frame, one with no gesture in it. "F..F" therefore plays as four
    // frames, and the empty ones count towards the stretch.
    for (char c : script) frames.push_back(c == 'F' ? std::vector<Held>{kFacing} : std::vector<Held>{});
    return frames;
}

// Frame numbers in the log run on from the frames played before the switch. With "F" before and
// "......" after, the script covers frames 2 to 7: a count of 3 is full at frame 4, starts anew
// and is full again at frame 7.
TEST_F(HandEventTest, IdleStateChangeCountsUnbrokenStretches) {
    struct Case {
        const char* name;
        int frames_for_switch;
        bool currently_idle;
        std::string before_switch;  // frames played before the event is switched in
        std::string script;
        Log expected;
    };
    // A palm held across the switch has to be gone long enough to count as a new one. In the
    // 15-frame case frames 2 and 3 still show it, 4 to 18 are empty and 19 to 21 face the camera,
    // so a count of 3 gives active at 21. With a gap of three frames (4 to 6) the palm of frames 7
    // to 10 is still the old holding and wakes nothing.
    const std::vector<Case> cases = {
        {"turned away 6 frames: idle on the third and sixth", 3, false, "F", "......", {"4:idle", "7:idle"}},
        {"broken stretches never reach the count", 3, false, "F", "..F..F", {}},
        {"idle instance: active after 3 facing frames, never idle", 3, true, "", "FFF...", {"3:active"}},
        {"count of 1: every contrary frame", 1, false, "F", "..F.", {"2:idle", "3:idle", "5:idle"}},
        {"count of 0: never", 0, false, "F", "......", {}},
        {"no hand at switch-in counts at once", 2, false, "", "..", {"2:idle"}},
        {"idle instance: a palm held at the switch wakes nothing", 3, true, "F", "FFFFFF", {}},
        {"idle instance: held at the switch, turned away 3 frames and back: the same palm, nothing",
         3,
         true,
         "F",
         "FF...FFFF",
         {}},
        {"idle instance: held at the switch, turned away 15 frames and back: active",
         3,
         true,
         "F",
         "FF...............FFF",
         {"21:active"}},
        {"idle instance: the rest before the switch is no holding: the first palm wakes",
         3,
         true,
         ".",
         "FFF",
         {"4:active"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/idle_state_change/frames_for_switch", c.frames_for_switch);
        // Built anew for each case, so no count and no remembered palm carries over from the case
        // before.
        IdleStateChangeEvent event(c.currently_idle);
        EventDriver driver(event);
        driver.bind({"active", "idle"}, {{"Right", "hand"}});
        // These frames go by before the event is switched in. They move the frame number on and
        // leave behind the hand state that the event finds at the switch, which is what the cases
        // with a held palm depend on.
        for (const auto& frame : facing(c.before_switch)) driver.frame(frame, false);
        driver.switch_in();
        for (const auto& frame : facing(c.script)) driver.frame(frame);
        // Removed before the comparison, so a call made on removal would show up as an extra
        // entry; no case expects one.
        driver.remove();
        EXPECT_EQ(driver.log(), c.expected);
    }
}

TEST_F(HandEventTest, IdleStateChangeTwoHandsEitherEndCountsAsIdle) {
    set("events/idle_state_change/frames_for_switch", 1);
    IdleStateChangeEvent event(false);
    EventDriver driver(event);
    driver.bind({"idle"}, {{"Right", "hand"}, {"Left", "hand"}});
    // Both hands face the camera in frame 1, before the switch. Frame 2 lacks the left one, and
    // with a count of 1 that single frame is enough for idle.
    driver.frame({kFacing, {"Left", "facing_camera"}}, false);
    driver.switch_in();
    driver.frame({kFacing});  // the left hand turns away: the end of either hand clears the entry
    EXPECT_EQ(driver.log(), (Log{"2:idle"}));
}

class PalmHeightTest : public HandEventTest {
protected:
    // The base set-up has to run first, because the values set here go on top of it. Three level
    // bounds go with three spacings; the bounds 0.125 and 0.25 are exact in binary, so a height
    // equal to a bound can be tested without rounding.
    void SetUp() override {
        HandEventTest::SetUp();
        set("events/palm_height_change/levels", Json::array({0, 0.125, 0.25}));
        set("handlers/aoi/spacing_levels", Json::array({0.3, 0.45, 0.6}));
    }
    // Plays one facing frame per palm height.
    Log play(std::optional<int> active_level, int frames_for_switch, const std::vector<double>& heights) {
        set("events/palm_height_change/frames_for_switch", frames_for_switch);
        // The count is set above, before the event is built, so that it is in place whenever the
        // event reads it.
        PalmHeightChangeEvent event(active_level);
        EventDriver driver(event);
        driver.bind({"level_change"}, {{"Right", "hand"}});
        driver.switch_in();
        for (double h : heights) driver.frame({{"Right", "facing_camera", hand_with_palm_height(h)}});
        // Returns without removing the event, so the logs of these cases have no closing entry for
        // the removal.
        return driver.log();
    }
};

// The level is the index of the last bound that the height has reached: 0.124 is still level 0,
// 0.125 is already level 1, and a height above the last bound, such as 0.4, stays at level 2.
TEST_F(PalmHeightTest, LevelRule) {
    PalmHeightChangeEvent event;
    const std::vector<std::pair<double, int>> cases = {{0.0, 0}, {0.124, 0}, {0.125, 1}, {0.25, 2}, {0.4, 2}};
    for (const auto& [h, level] : cases) EXPECT_EQ(event.level_of(h), level) << h;
}

TEST_F(PalmHeightTest, ReportsAfterConsecutiveFrames) {
    struct Case {
        const char* name;
        std::optional<int> active;
        int n;
        std::vector<double> heights;
        Log expected;
    };
    // One height inside each level of the table: 0.05 is level 0, 0.15 level 1 and 0.3 level 2.
    const double l1 = 0.15, l2 = 0.3, l0 = 0.05;
    // The entry at frame 0 is the report made before any frame is played. In the first case two
    // frames at level 2 are undone by the level 1 frame, so the three that count are 4, 5 and 6.
    // Without an active level, level 0 is reported at frame 2 after two frames; from then on it is
    // the active one, so frames 3 and 4 add nothing.
    const std::vector<Case> cases = {
        {"a frame at the active level restarts the count",
         1,
         3,
         {l2, l2, l1, l2, l2, l2},
         {"0:level_change(1)", "6:level_change(2)"}},
        {"each change of level restarts (levels 2, 0, 2, 2)",
         1,
         2,
         {l2, l0, l2, l2},
         {"0:level_change(1)", "4:level_change(2)"}},
        {"no active level: set-up reports 0, holding 0 reports it once more",
         std::nullopt,
         2,
         {l0, l0, l0, l0},
         {"0:level_change(0)", "2:level_change(0)"}},
        {"count of 1 reports on the first frame",
         0,
         1,
         {l1, l1, l2},
         {"0:level_change(0)", "1:level_change(1)", "3:level_change(2)"}},
        {"count of 0 never reports from update", 0, 0, {l1, l1, l2}, {"0:level_change(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(c.active, c.n, c.heights), c.expected);
    }
}

TEST_F(PalmHeightTest, TurningAwayRestartsTheCountAndRemovalReportsNoLevel) {
    set("events/palm_height_change/frames_for_switch", 3);
    PalmHeightChangeEvent event(0);
    EventDriver driver(event);
    driver.bind({"level_change"}, {{"Right", "hand"}});
    driver.switch_in();
    const Held at1{"Right", "facing_camera", hand_with_palm_height(0.15)};
    // Two frames at level 1, a gap, then three more. If the count survived the gap it would be
    // full at frame 4; the report at frame 6 shows that it began again at frame 4.
    for (auto frame : std::vector<std::vector<Held>>{{at1}, {at1}, {}, {at1}, {at1}, {at1}}) driver.frame(frame);
    driver.remove();
    // The entry of frame 7 is the removal after six frames. It has no brackets because the
    // function is called without a level there.
    EXPECT_EQ(driver.log(), (Log{"0:level_change(0)", "6:level_change(1)", "7:level_change"}));
}

TEST_F(PalmHeightTest, SettingsTheAreaCannotTakeAreRefused) {
    struct Case {
        const char* name;
        Json levels;
        Json spacings;
        std::optional<int> active;
    };
    // Each row breaks one rule between the level table, the spacing table and the starting level.
    // In the row with a starting level of 2 the table has two entries, so 1 is the highest index
    // it could take.
    const std::vector<Case> cases = {
        {"empty table", Json::array(), Json::array({0.3, 0.45, 0.6}), std::nullopt},
        {"a palm below the first bound would be level -1", Json::array({0.1, 0.2}), Json::array({0.3, 0.45}),
         std::nullopt},
        {"not a list", 3, Json::array({0.3, 0.45, 0.6}), std::nullopt},
        {"not ascending", Json::array({0, 0.2, 0.1}), Json::array({0.3, 0.45, 0.6}), std::nullopt},
        {"more levels than spacings", Json::array({0, 0.1, 0.2, 0.3}), Json::array({0.3, 0.45, 0.6}), std::nullopt},
        {"starting level outside the table", Json::array({0, 0.1}), Json::array({0.3, 0.45}), 2},
        {"spacings not a list", Json::array({0, 0.1}), 0.3, std::nullopt},
        {"a spacing the area cannot take", Json::array({0, 0.1}), Json::array({0.3, 1.5}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/palm_height_change/levels", c.levels);
        set("handlers/aoi/spacing_levels", c.spacings);
        // The refusal comes from the constructor, so bad settings are noticed before any function
        // is bound or any frame is played.
        EXPECT_THROW(PalmHeightChangeEvent{c.active}, ValueError);
    }
    set("events/palm_height_change/levels", Json::array({0, 0.1}));
    set("handlers/aoi/spacing_levels", Json::array({0.3, 0.45, 0.6}));
    // Two levels with three spacings are accepted: spare spacings do no harm, while a level
    // without a spacing is refused. Level 1 is the last index of this table.
    EXPECT_NO_THROW(PalmHeightChangeEvent{1});
}

TEST_F(PalmHeightTest, LevelChangeMustBeBoundAndCallableWithoutALevel) {
    PalmHeightChangeEvent event;
    EXPECT_THROW(event.set_trigger_functions({}), RuntimeError);
    // The parameter has no default, so this function could not be called on removal, when no level
    // is passed. Binding refuses it right away with a TypeError.
    TriggerFunction needs_level = trigger_lambda("set_level", [](int) {});
    EXPECT_THROW(event.set_trigger_functions({{"level_change", needs_level}}), TypeError);
    // The null default makes the argument optional, which covers both ways the event calls the
    // function: with a level and without one.
    TriggerFunction optional_level = trigger_lambda("set_level", [](std::optional<int>) {}, {arg("level", nullptr)});
    EXPECT_NO_THROW(event.set_trigger_functions({{"level_change", optional_level}}));
}

class DepthClickTest : public HandEventTest {
protected:
    // One facing frame per (palm height, clock reading).
    Log play(double min_distance, double max_duration, const std::vector<std::pair<double, double>>& frames,
             bool bind_move = true) {
        set("events/hand_depth_click/min_distance", min_distance);
        set("events/hand_depth_click/max_duration", max_duration);
        // The event reads the time through a reference to this variable, so it is declared before
        // the event and outlives it.
        double now = 0.0;
        HandDepthClickEvent event([&now] { return now; });
        EventDriver driver(event);
        driver.bind(bind_move ? std::vector<std::string>{"click", "move"} : std::vector<std::string>{"click"},
                    {{"Right", "hand"}});
        driver.switch_in();
        for (const auto& [h, t] : frames) {
            // The clock is set before the frame is played, so the event sees this time while it
            // handles this frame.
            now = t;
            Points p = hand_with_palm_height(h);
            // The x of the palm centre is set to the palm height, so a logged move(0.52,0.5) tells
            // that the pointer went to where the palm was in the frame with height 0.52.
            p.insert_or_assign("palm_center", Coordinates(h, 0.5, 0.0));  // marks the frame in "move"
            driver.frame(h < 0 ? std::vector<Held>{} : std::vector<Held>{{"Right", "facing_camera", p}});
        }
        driver.remove();
        return driver.log();
    }
};

TEST_F(DepthClickTest, PushesJudgedAtTheirFirstFallingFrame) {
    struct Case {
        const char* name;
        double min_distance, max_duration;
        std::vector<std::pair<double, double>> frames;  // palm height (negative: hand turned away), time
        bool bind_move;
        Log expected;
    };
    // The push starts at its first rising frame, 0.52 at 0.25 s, and is judged at the first
    // falling one, 0.58 at 0.75 s. The change is 0.06 / 0.52, about 0.115, and the duration 0.5 s;
    // the peak of 0.60 does not enter into it.
    const std::vector<std::pair<double, double>> push = {{0.50, 0.0}, {0.52, 0.25}, {0.60, 0.5}, {0.58, 0.75}};
    // Both limits are strict. A change of 0.125 / 0.5 = 0.25 does not pass a minimum of 0.25, and
    // 0.5 s does not pass a maximum of 0.5. In the case where a push starts anew, the second one
    // runs from 0.53 to 0.55, about 0.038 and below 0.05; measured from the old start 0.52 it
    // would be about 0.058 and would click.
    const std::vector<Case> cases = {
        {"rise 0.06/0.52 above 0.1: move to the start, then click",
         0.1,
         1.0,
         push,
         true,
         {"4:move(0.52,0.5)", "4:click"}},
        {"rise below 0.12: nothing", 0.12, 1.0, push, true, {}},
        {"without move bound: click alone", 0.1, 1.0, push, false, {"4:click"}},
        {"too slow: nothing", 0.1, 0.25, push, true, {}},
        {"time exactly the maximum: nothing", 0.1, 0.5, push, true, {}},
        {"change exactly the minimum: nothing",
         0.25,
         1.0,
         {{0.25, 0}, {0.5, 0.1}, {0.75, 0.2}, {0.625, 0.3}},
         true,
         {}},
        {"falls below its start: negative change", 0.0, 1.0, {{0.5, 0}, {0.52, 0.1}, {0.4, 0.2}}, true, {}},
        {"equal heights neither start nor end",
         0.05,
         1.0,
         {{0.5, 0}, {0.5, 0.1}, {0.6, 0.2}, {0.6, 0.3}, {0.7, 0.4}, {0.65, 0.5}},
         true,
         {"6:move(0.6,0.5)", "6:click"}},
        {"one falling frame ends a push; the next rise starts anew",
         0.05,
         1.0,
         {{0.5, 0}, {0.52, 0.1}, {0.51, 0.2}, {0.53, 0.3}, {0.6, 0.4}, {0.55, 0.5}},
         true,
         {}},
        {"turned away mid-push, completed after return",
         0.1,
         1.0,
         {{0.5, 0}, {0.52, 0.1}, {-1, 0.2}, {0.7, 0.3}, {0.65, 0.4}},
         true,
         {"5:move(0.52,0.5)", "5:click"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(c.min_distance, c.max_duration, c.frames, c.bind_move), c.expected);
    }
}

TEST_F(DepthClickTest, UnboundClickIsRefused) {
    HandDepthClickEvent event;
    TriggerFunctions only_move;
    EventDriver driver(event);
    // Only "move" is bound here. It may be missing, as the cases without it show, but "click" may
    // not.
    only_move["move"] = driver.logger("move");
    EXPECT_THROW(event.set_trigger_functions(only_move), RuntimeError);
}

class PenDragTest : public HandEventTest {
protected:
    // Has to be called before the event under test is built, since an event keeps the values it
    // was built with.
    void pen(double min, double max, double range, bool pressure = true) {
        set("handlers/pen/min_depth", min);
        set("handlers/pen/max_depth", max);
        set("handlers/pen/depth_range", range);
        set("handlers/pen/pressure_enabled", pressure);
    }
};

TEST_F(PenDragTest, PressureRule) {
    pen(0.25, 0.75, 0.5);
    PenDragEvent event("fist");
    // Pressure is (height - min) / range * 1024, cut to a whole number and held between 0 and
    // 1024. For 0.375 that is 0.125 / 0.5 * 1024 = 256; for 0.7499 it is about 1023.8, which gives
    // 1023.
    const std::vector<std::pair<double, int>> cases = {{0.2, 0},       {0.25, 0},    {0.375, 256}, {0.5, 512},
                                                       {0.7499, 1023}, {0.75, 1024}, {0.9, 1024}};
    for (const auto& [h, p] : cases) EXPECT_EQ(event._calculate_pressure(h), p) << h;
    pen(0.25, 0.5, 0.125);  // a range that disagrees with the bounds stays on the scale
    // By the formula, 0.2 / 0.125 * 1024 would be about 1638, although 0.45 lies below the maximum
    // depth. The result has to be capped as well as the height.
    EXPECT_EQ(PenDragEvent("fist")._calculate_pressure(0.45), 1024);
}

TEST_F(PenDragTest, DepthRangeOfZeroOrLessIsRefused) {
    for (double range : {0.0, -0.5}) {
        pen(0.75, 0.25, range);
        EXPECT_THROW(PenDragEvent("fist"), ValueError) << range;
    }
    pen(0.75, 0.25, 0.5);
    // One key is taken out of a copy of the section and the whole section is then written back.
    // The range is positive here, so the error expected comes from the missing key.
    Json pen_settings = Config::get_data("handlers/pen");
    pen_settings.erase("pressure_enabled");
    set("handlers/pen", pen_settings);
    EXPECT_THROW(PenDragEvent("fist"), KeyError);
}

// A fist held when hand_pen is switched in draws nothing until it is let go for 15 frames and made again.
TEST_F(PenDragTest, AHoldingAtTheSwitchDrawsOnlyWhenMadeAgain) {
    pen(0.25, 0.75, 0.5, false);
    const Held fist{"Right", "fist"};
    PenDragEvent event("fist");
    EventDriver driver(event);
    driver.bind({"press", "update", "release"}, {{"Right", "hand"}});
    driver.frame({fist}, false);
    driver.switch_in();
    std::vector<std::vector<Held>> frames{{fist}, {fist}, {}, {fist}, {}};  // a flicker: the same holding
    // Together with the empty frame that ends the list above, the fist is away for 16 frames,
    // enough for the next one to be a new holding.
    frames.insert(frames.end(), 15, std::vector<Held>{});
    frames.push_back({fist});
    frames.push_back({});
    for (const auto& frame : frames) driver.frame(frame);
    // The argument takes the one frame before the switch off the numbers: the new fist is frame 22
    // of all frames played and 21 since the switch.
    EXPECT_EQ(driver.log(1), (std::vector<std::string>{"21:press", "21:update", "22:release"}));
}

TEST_F(PenDragTest, TriggerSequences) {
    struct Case {
        const char* name;
        bool pressure;
        std::vector<std::string> bound;
        std::vector<double> heights;  // one holding; then its end (and removal when remove is set)
        bool remove;
        Log expected;
    };
    const std::vector<std::string> all = {"press", "update", "update_pressure", "release"};
    // Within a frame the order is press, update, update_pressure. At a height of 0.5 the pressure
    // is 0.25 / 0.5 * 1024 = 512, at 0.375 it is 256. The release is logged in the first frame
    // without the fist, or under the next frame number when the event is removed.
    const std::vector<Case> cases = {
        {"one-frame holding", true, all, {0.5}, false, {"1:press", "1:update", "1:update_pressure(512)", "2:release"}},
        {"pressure each held frame, changed or not",
         true,
         all,
         {0.5, 0.5, 0.375},
         false,
         {"1:press", "1:update", "1:update_pressure(512)", "2:update", "2:update_pressure(512)", "3:update",
          "3:update_pressure(256)", "4:release"}},
        {"pressure off", false, all, {0.5, 0.5}, false, {"1:press", "1:update", "2:update", "3:release"}},
        {"removed while pressed: one release", true, {"press", "release"}, {0.5, 0.5}, true, {"1:press", "3:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pen(0.25, 0.75, 0.5, c.pressure);
        PenDragEvent event("fist");
        EventDriver driver(event);
        driver.bind(c.bound, {{"Right", "hand"}});
        driver.switch_in();
        for (double h : c.heights) driver.frame({{"Right", "fist", hand_with_palm_height(h)}});
        if (c.remove) {
            driver.remove();
        } else {
            // No hand is named as out of view here, so the missing fist counts as opened and the
            // release comes in this very frame, with no bridging.
            driver.frame({});
            driver.remove();  // idle: nothing
        }
        EXPECT_EQ(driver.log(), c.expected);
    }
}

// A pen held down outlives a short gap without the hand: no update or pressure while it lasts (the pen
// stays where it was), the same stroke goes on when the gesture is found again. Frames: 'P' the fist at
// palm height 0.5, '-' the hand out of view, 'o' the hand seen without the fist.
TEST_F(PenDragTest, APenHeldDownOutlivesAShortGapWithoutTheHand) {
    // The scripts below spell out gaps for a bridge of four frames. In "PP----------" frames 3 to
    // 6 are bridged and frame 7 releases. With another length the expected frame numbers would be
    // wrong, so the build stops here first.
    static_assert(TrackingGapBridge::kFramesBridged == 4);
    struct Case {
        const char* name;
        std::string frames;
        bool remove_at_end;
        Log expected;
    };
    // The two entries a held frame adds at palm height 0.5. Frames inside a gap have no such pair
    // in the expected logs, which is how the cases check that the pen rests there.
    const auto held = [](int frame) {
        return Log{std::to_string(frame) + ":update", std::to_string(frame) + ":update_pressure(512)"};
    };
    const auto log = [](std::initializer_list<Log> parts) {
        Log out;
        for (const Log& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"a one-frame gap: one press, one release at the end", "PP-PPo", false,
         log({{"1:press"}, held(1), held(2), held(4), held(5), {"6:release"}})},
        {"a two-frame gap", "PP--Po", false, log({{"1:press"}, held(1), held(2), held(5), {"6:release"}})},
        {"a gap of the whole bridge", "P----Po", false, log({{"1:press"}, held(1), held(6), {"7:release"}})},
        {"the hand leaves: released on the first frame past the bridge", "PP----------", false,
         log({{"1:press"}, held(1), held(2), {"7:release"}})},
        {"the hand comes back without the fist: released at once", "P-oPo", false,
         log({{"1:press"}, held(1), {"3:release", "4:press"}, held(4), {"5:release"}})},
        {"the fist opens in view: released at once", "PPo", false, log({{"1:press"}, held(1), held(2), {"3:release"}})},
        {"removed during a gap: released", "PP--", true, log({{"1:press"}, held(1), held(2), {"5:release"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pen(0.25, 0.75, 0.5);
        PenDragEvent event("fist");
        EventDriver driver(event);
        driver.bind({"press", "update", "update_pressure", "release"}, {{"Right", "hand"}});
        driver.switch_in();
        for (char f : c.frames) {
            if (f == 'P') driver.frame({{"Right", "fist", hand_with_palm_height(0.5)}});
            if (f == 'o') driver.frame({});
            // The third argument names the hand as out of view. That is what sets this frame apart
            // from 'o', where the hand is seen and the fist is known to be open.
            if (f == '-') driver.frame({}, true, {"Right"});
        }
        if (c.remove_at_end) driver.remove();
        EXPECT_EQ(driver.log(), c.expected);
        // After a script that ends by itself the event must have let go of its state too, not
        // merely have logged a release.
        if (!c.remove_at_end) {
            EXPECT_FALSE(driver.active());
            EXPECT_FALSE(event.pen_held());
        }
    }
}

TEST_F(PenDragTest, SettingsAreReadWhenTheEventIsBuilt) {
    pen(0.25, 0.75, 0.5);
    PenDragEvent before("fist");
    pen(0.5, 1.0, 0.5);
    PenDragEvent after("fist");
    // Height 0.5 lies halfway up the first range (0.25 to 0.75) and at the very bottom of the
    // second (0.5 to 1.0). The first event still gives 512 after the settings have changed, so it
    // does not read them again.
    EXPECT_EQ(before._calculate_pressure(0.5), 512);
    EXPECT_EQ(after._calculate_pressure(0.5), 0);
}

}  // namespace
}  // namespace gestrel::test
