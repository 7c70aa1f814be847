// Frame scripts of the click-press, exclusive click-press, touch press and in-air keyboard click events.
#include <gtest/gtest.h>

#include <memory>

#include "core/clock.hpp"
#include "gesture_events/click_press_event.hpp"
#include "gesture_events/keyboard_click_event.hpp"
#include "gesture_events/mode_change_guard.hpp"
#include "gesture_events/single_hand_exclusive_click_press_event.hpp"
#include "gesture_events/touch_press_event.hpp"
#include "hand_event_test_support.hpp"

namespace gestrel::test {
namespace {

using Log = std::vector<std::string>;

// The two pinches differ just in the hand. Tests that map "Right" to the watched hand use the left
// one to show that the other hand is either ignored or, where it is mapped as "off_hand", takes
// part in the rules.
const Held kRightPinch{"Right", "index_pinch"};
const Held kLeftPinch{"Left", "index_pinch"};

// Frames holding the same gestures, run after run: {held, how many frames}.
std::vector<std::vector<Held>> runs(std::initializer_list<std::pair<std::vector<Held>, int>> parts) {
    // Each part is appended as count copies, so frame numbers in the scripts are running sums:
    // {pinch, 2}, {none, 15}, {pinch, 2} puts the second pinch on frames 18 and 19. A count of 0
    // adds no frames. The result holds its own copies, so a caller may loop directly over the
    // returned temporary.
    std::vector<std::vector<Held>> frames;
    for (const auto& [held, count] : parts) frames.insert(frames.end(), count, held);
    return frames;
}

// Hand positions read the settings: every test runs on a private data folder.
class ClickPressEventTest : public HandEventTest {};
class SingleHandExclusiveClickPressEventTest : public HandEventTest {};

// One row of TriggerSequencesPerBinding. The expected entries read "frame:trigger", with frames
// counted from 1. A removal at the end is logged one past the last scripted frame, so two held
// frames followed by a removal give "3:release".
struct ClickCase {
    const char* name;
    std::vector<std::string> bound;
    std::vector<std::vector<Held>> frames;  // the frames' held gestures
    // When set, the event is removed after the last frame, and the check that it is no longer
    // active is skipped.
    bool remove_at_end;
    Log expected;
};

// Checks which triggers a holding calls for each set of bound names. When both "click" and "press"
// are bound, the start calls "click" alone, but the end still calls "release".
TEST_F(ClickPressEventTest, TriggerSequencesPerBinding) {
    // The pinch covers frames 1 and 2, so its end is first seen on frame 3. Frame 4 is a second
    // empty frame that would show up a release given twice.
    const std::vector<std::vector<Held>> hold_two = {{kRightPinch}, {kRightPinch}, {}, {}};
    // In the row with two holdings, the pinch on frame 1 ends on frame 2 and a new one covers
    // frames 3 and 4. A single frame in between is enough for a second press here, because this
    // event is built without flicker frames and the hand stays in view.
    const std::vector<ClickCase> cases = {
        {"click only: one click at the start, nothing at the end", {"click"}, hold_two, false, {"1:click"}},
        {"press and release", {"press", "release"}, hold_two, false, {"1:press", "3:release"}},
        {"click wins over press, release still comes",
         {"click", "press", "release"},
         hold_two,
         false,
         {"1:click", "3:release"}},
        {"a one-frame holding gives both on consecutive frames",
         {"press", "release"},
         {{kRightPinch}, {}},
         false,
         {"1:press", "2:release"}},
        {"two holdings",
         {"press", "release"},
         {{kRightPinch}, {}, {kRightPinch}, {kRightPinch}, {}},
         false,
         {"1:press", "2:release", "3:press", "5:release"}},
        {"nothing bound: no calls", {}, hold_two, false, {}},
        {"removed while held: one release",
         {"press", "release"},
         {{kRightPinch}, {kRightPinch}},
         true,
         {"1:press", "3:release"}},
        {"removed while idle: nothing", {"press", "release"}, {{kRightPinch}, {}}, true, {"1:press", "2:release"}},
        {"the other hand is not watched", {"press", "release"}, {{kLeftPinch}, {kLeftPinch}, {}}, false, {}},
    };
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new event and driver for each row keep a start left over from one row out of the next,
        // and restart the frame count at 1.
        ClickPressEvent event("index_pinch");
        EventDriver driver(event);
        // Triggers and body parts are bound before the switch-in, so the first scripted frame
        // already meets a complete event.
        driver.bind(c.bound, {{"Right", "hand"}});
        driver.switch_in();
        for (const auto& frame : c.frames) driver.frame(frame);
        if (c.remove_at_end) driver.remove();
        EXPECT_EQ(driver.log(), c.expected);
        if (!c.remove_at_end) {
            EXPECT_FALSE(driver.active());
        }
    }
}

// A held start outlives a short tracking gap and is let go when the gap runs out, when the hand is seen
// without the gesture, or at removal. Frames: 'P' the right hand pinches, '-' no hand in view, 'o' the
// hand in view with its fingers apart.
TEST_F(ClickPressEventTest, AHeldStartOutlivesAShortGapWithoutTheHand) {
    // The rows below are written for a bridge of exactly four frames, so a changed constant stops
    // the build here instead of failing rows in a confusing way. The row for a whole bridge loses
    // the hand on frames 2 to 5 and goes on at frame 6. The row where the hand leaves loses it
    // from frame 3, bridges frames 3 to 6 and releases on frame 7.
    static_assert(ClickPressEvent::kFramesBridged == 4);
    struct Case {
        const char* name;
        std::vector<std::string> bound;
        std::string frames;
        bool remove_at_end;
        Log expected;
    };
    // A lost hand and an open hand are different evidence. In "P-oPo" the bridge has three frames
    // left when the hand is seen open on frame 3, yet the release comes at once and the pinch on
    // frame 4 is a new press. In "P-P--Po" the gaps last one and two frames and neither ends the
    // holding.
    const std::vector<Case> cases = {
        {"a one-frame gap in a held pinch: one press, one release at the end",
         {"press", "release"},
         "PP-PPo",
         false,
         {"1:press", "6:release"}},
        {"a two-frame gap", {"press", "release"}, "PP--PPo", false, {"1:press", "7:release"}},
        {"two gaps in one holding", {"press", "release"}, "P-P--Po", false, {"1:press", "7:release"}},
        {"a gap of the whole bridge", {"press", "release"}, "P----Po", false, {"1:press", "7:release"}},
        {"the hand leaves: released on the first frame past the bridge",
         {"press", "release"},
         "PP----------",
         false,
         {"1:press", "7:release"}},
        {"the hand comes back open: released at once",
         {"press", "release"},
         "P-oPo",
         false,
         {"1:press", "3:release", "4:press", "5:release"}},
        {"the fingers part with the hand in view: released at once",
         {"press", "release"},
         "PPo",
         false,
         {"1:press", "3:release"}},
        {"a click is not given twice over a gap", {"click", "release"}, "P--Po", false, {"1:click", "5:release"}},
        {"removed during a gap: released", {"press", "release"}, "PP--", true, {"1:press", "5:release"}},
        {"no hand before the pinch: an ordinary start", {"press", "release"}, "--Po", false, {"3:press", "4:release"}},
    };
    // The final active check matters for the rows with gaps: once the release has been sent, a
    // bridged start must not linger in the event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClickPressEvent event("index_pinch");
        EventDriver driver(event);
        driver.bind(c.bound, {{"Right", "hand"}});
        driver.switch_in();
        for (char f : c.frames) {
            // Both 'o' and '-' pass no gestures. What sets them apart is the last argument, which
            // names the hand that is out of view. The argument before it says that the event is
            // switched in.
            if (f == 'P') driver.frame({kRightPinch});
            if (f == 'o') driver.frame({});
            if (f == '-') driver.frame({}, true, {"Right"});
        }
        // Removal during a gap cannot wait for the bridge to run out. In "PP--" the hand is still
        // missing after frame 4, and the release is logged at once as frame 5.
        if (c.remove_at_end) driver.remove();
        EXPECT_EQ(driver.log(), c.expected);
        if (!c.remove_at_end) {
            EXPECT_FALSE(driver.active());
        }
    }
}

// With flicker frames (hand_aim_shoot's fist), a press also outlives that many frames with the hand seen
// without the gesture: a fist that drops out for a frame or three and comes back is the same fist, and the
// release comes that many frames after the hand opens. A fist made and opened three times a second still
// fires each time. Frames as above.
TEST_F(ClickPressEventTest, WithFlickerFramesAPressOutlivesAFlickerOfTheGesture) {
    struct Case {
        const char* name;
        std::string frames;
        Log expected;
    };
    // With three flicker frames the release falls on the fourth open frame in a row. In the first
    // row the fist drops out on frame 3 and returns on frame 4, which cancels that count. It opens
    // for good on frame 6, so frames 6 to 8 are waited out and frame 9 releases. In the row with
    // the lost hand, one open frame and four frames out of view come to five without a release,
    // more than either allowance alone.
    const std::vector<Case> cases = {
        {"a one-frame flicker: one press", "PPoPPoooo", {"1:press", "9:release"}},
        {"a three-frame flicker: one press", "PPoooPPoooo", {"1:press", "11:release"}},
        {"opened for four frames: released on the fourth, a new press after it",
         "PPooooPPoooo",
         {"1:press", "6:release", "7:press", "12:release"}},
        {"a flicker then the hand lost: the tracking gap goes on", "PPo----Poooo", {"1:press", "12:release"}},
        {"made and opened three times a second: a shot each time",
         "PPPPPoooooPPPPPoooooPPPPPooooo",
         {"1:press", "9:release", "11:press", "19:release", "21:press", "29:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the number of flicker frames. The other tests of this class leave
        // it out, and there an open hand in view releases on its first frame.
        ClickPressEvent event("fist", {}, 3);
        const Held fist{"Left", "fist"};
        EventDriver driver(event);
        driver.bind({"press", "release"}, {{"Left", "hand"}});
        driver.switch_in();
        for (char f : c.frames) {
            if (f == 'P') driver.frame({fist});
            if (f == 'o') driver.frame({});
            if (f == '-') driver.frame({}, true, {"Left"});
        }
        // In the fast row each cycle lasts ten frames, five closed and five open. The release on
        // frame 9 comes two frames before the next fist on frame 11, so three cycles give three
        // separate presses.
        EXPECT_EQ(driver.log(), c.expected);
        EXPECT_FALSE(driver.active());
    }
}

// A gesture already held when the event is switched in, or when the module begins to watch it, is not
// the user's press in this mode: nothing until it ends and is made again, after its hand was seen
// without it for mode_change_guard::kFramesSeenWithout frames (a shorter opening is a flicker of the
// same holding). The off hand's gesture held at the switch still blocks.
TEST_F(ClickPressEventTest, AGestureHeldAtTheSwitchStartsNothingUntilItIsMadeAgain) {
    // The rows for 14 and 15 open frames sit on either side of this limit. With the pinch on
    // frames 1 and 2, an opening of 15 frames covers 3 to 17 and the new pinch presses on frame
    // 18. One frame less and the second pinch still counts as the old holding.
    static_assert(mode_change_guard::kFramesSeenWithout == 15, "the scripts below open the hand for 15 frames");
    // This pinch is delivered after the switch-in but marked as older than the watching. It shows
    // that the flag alone holds back the start, without a frame before the switch.
    Held watched_late = kRightPinch;
    watched_late.began_before_watched = true;
    struct Case {
        const char* name;
        bool exclusive;
        std::vector<Held> held_at_switch;
        std::vector<std::vector<Held>> frames;
        Log expected;
    };
    // In the last row the left pinch is older than the switch and still blocks on frame 1. The
    // right pinch is made on that same frame, after the switch, so it is a real start that is
    // merely delayed: it presses on frame 2, when the left hand lets go. No 15-frame opening is
    // asked of it.
    const std::vector<Case> cases = {
        {"held through the switch, opened for 15 frames and closed again: one press",
         false,
         {kRightPinch},
         runs({{{kRightPinch}, 2}, {{}, 15}, {{kRightPinch}, 2}, {{}, 1}}),
         {"18:press", "20:release"}},
        {"held through the switch, opened for 1 frame and closed again: the same holding, nothing",
         false,
         {kRightPinch},
         runs({{{kRightPinch}, 2}, {{}, 1}, {{kRightPinch}, 2}, {{}, 1}}),
         {}},
        {"held through the switch, opened for 14 frames and closed again: nothing",
         false,
         {kRightPinch},
         runs({{{kRightPinch}, 2}, {{}, 14}, {{kRightPinch}, 2}, {{}, 1}}),
         {}},
        {"held through the switch and let go: nothing", false, {kRightPinch}, {{kRightPinch}, {}, {}}, {}},
        {"made on the frame it began to be watched: nothing until made again",
         false,
         {},
         runs({{{watched_late}, 2}, {{}, 15}, {{kRightPinch}, 1}, {{}, 1}}),
         {"18:press", "19:release"}},
        {"made after the switch: an ordinary start", false, {}, {{}, {kRightPinch}, {}}, {"2:press", "3:release"}},
        {"exclusive: held at the switch while the off hand is free: nothing until made again",
         true,
         {kRightPinch},
         runs({{{kRightPinch}, 1}, {{}, 15}, {{kRightPinch}, 1}, {{}, 1}}),
         {"17:press", "18:release"}},
        {"exclusive: the off hand held at the switch still blocks",
         true,
         {kLeftPinch},
         {{kLeftPinch, kRightPinch}, {kRightPinch}, {}},
         {"2:press", "3:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exclusive event is handled through the base class, so both kinds run through the
        // same driver and the same rows. Only the body-part mapping differs: the exclusive one
        // also needs an "off_hand" entry, and binding it without one throws.
        std::unique_ptr<ClickPressEvent> event;
        if (c.exclusive) {
            event = std::make_unique<SingleHandExclusiveClickPressEvent>("index_pinch");
        } else {
            event = std::make_unique<ClickPressEvent>("index_pinch");
        }
        EventDriver driver(*event);
        if (c.exclusive) {
            driver.bind({"press", "release"}, {{"Right", "hand"}, {"Left", "off_hand"}});
        } else {
            driver.bind({"press", "release"}, {{"Right", "hand"}});
        }
        // This frame reaches the event while it is not switched in, which is how it learns that
        // the gesture was there beforehand. Rows without such a gesture skip the frame, because it
        // would otherwise shift their numbering.
        if (!c.held_at_switch.empty()) driver.frame(c.held_at_switch, /*switched_in=*/false);
        driver.switch_in();
        for (const auto& frame : c.frames) driver.frame(frame);
        // The offset takes out the frame driven before the switch, so the expected numbers count
        // from the switch in both kinds of row.
        EXPECT_EQ(driver.log(c.held_at_switch.empty() ? 0 : 1), c.expected);
        EXPECT_FALSE(driver.active());
    }
}

// A click bound to a mode change (hand_next_mode's pointing) fires once per holding: a holding made
// again before its hand was seen without it for 15 frames is the same one flickering. The clock runs at
// 30 frames a second.
TEST_F(ClickPressEventTest, AModeChangeClickFiresOncePerHolding) {
    const Held pointing{"Left", "pointing"};
    struct Case {
        const char* name;
        std::vector<std::vector<Held>> frames;
        std::vector<int> switches;  // frames
    };
    // In the flickering row the openings last 1, 7 and 3 frames. They are not added together, and
    // each is shorter than 15, so the one switch on frame 1 stands. In the last row the opening
    // covers frames 21 to 35 and the new holding switches on frame 36, well beyond the 0.4 second
    // lock-out.
    const std::vector<Case> cases = {
        {"held three seconds", runs({{{pointing}, 90}}), {1}},
        {"flickering off for 1 to 7 frames",
         runs({{{pointing}, 3}, {{}, 1}, {{pointing}, 2}, {{}, 7}, {{pointing}, 4}, {{}, 3}, {{pointing}, 5}}),
         {1}},
        {"let go for 14 frames: still the same holding", runs({{{pointing}, 20}, {{}, 14}, {{pointing}, 20}}), {1}},
        {"let go for 15 frames and made again: a second switch",
         runs({{{pointing}, 20}, {{}, 15}, {{pointing}, 20}}),
         {1, 36}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard's memory of switches lies outside the event, so a new event does not clear it.
        // Each row starts its clock again from frame 0, and a switch remembered from the row
        // before would distort the timing.
        mode_change_guard::reset();
        ClickPressEvent event("pointing");
        EventDriver driver(event);
        std::vector<int> switches;
        // The trigger is built by hand instead of through the driver's bind, so that the test gets
        // a function named as a mode change and notes the frame on which it really runs.
        const TriggerFunction next_mode("IterativeModeChange", {},
                                        [&](const TriggerArgs&) { switches.push_back(driver.frame_number()); });
        event.set_trigger_functions({{"click", next_mode}});
        event.set_bodypart_names({{"Left", "hand"}});
        // Time follows the frame count, which makes the result independent of how fast the test
        // runs: frame 1 is 1/30 s and frame 36 is 1.2 s.
        set_clock([&] { return driver.frame_number() / 30.0; });
        driver.switch_in();
        for (const auto& frame : c.frames) driver.frame(frame);
        // The clock function refers to this row's driver, so it has to be taken away before the
        // driver is destroyed at the end of the loop body.
        set_clock({});
        EXPECT_EQ(switches, c.switches);
    }
    // Clears the guard after the last row as well, so that no switch made on the scripted clock is
    // carried into a later test.
    mode_change_guard::reset();
}

// Two mode-change events on the same hand: the second one's switch within the lock-out of the first
// one's is refused (a pointing that turns into a fist as it flickers); after it, it switches.
TEST_F(ClickPressEventTest, AHandsSecondSwitchWithinTheLockOutIsRefused) {
    const Held pointing{"Left", "pointing"};
    const Held fist{"Left", "fist"};
    // At 30 frames a second, 0.4 s is 12 frames after the first switch on frame 1, so the lock-out
    // reaches to frame 13. The rows place the fist on frame 4 and on frame 14.
    static_assert(mode_change_guard::kLockoutSeconds == 0.4, "the scripts below count 12 frames at 30 a second");
    struct Case {
        const char* name;
        std::vector<std::vector<Held>> frames;
        std::vector<std::string> switches;  // "frame:event"
    };
    // In the first row the fist is held from frame 4 to frame 23, long after the lock-out has
    // ended, and still never switches. A refused start is dropped, not kept for later. In the
    // second row the fist begins on frame 14, which is 13/30 s or about 0.43 s after the first
    // switch.
    const std::vector<Case> cases = {
        {"a fist 0.1 s after the pointing's switch: refused", runs({{{pointing}, 3}, {{fist}, 20}}), {"1:pointing"}},
        {"a fist 0.43 s after it: a second switch",
         runs({{{pointing}, 3}, {{}, 10}, {{fist}, 20}}),
         {"1:pointing", "14:fist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_change_guard::reset();
        ClickPressEvent by_pointing("pointing");
        ClickPressEvent by_fist("fist");
        // Each event has its own driver, but the clock and the recorded frame numbers are read
        // from the first one. Both drivers must therefore be given the same number of frames.
        EventDriver driver(by_pointing);
        EventDriver fist_driver(by_fist);
        std::vector<std::string> switches;
        for (auto [event, name] : {std::pair{&by_pointing, "pointing"}, std::pair{&by_fist, "fist"}}) {
            // The name is captured by value because it belongs to one pass of this loop, while the
            // callback runs later, when the frames are driven. The driver and the list of switches
            // are captured by reference and outlive those calls.
            event->set_trigger_functions(
                {{"click", TriggerFunction("IterativeModeChange", {}, [&, name](const TriggerArgs&) {
                      switches.push_back(std::to_string(driver.frame_number()) + ":" + name);
                  })}});
            event->set_bodypart_names({{"Left", "hand"}});
        }
        set_clock([&] { return driver.frame_number() / 30.0; });
        driver.switch_in();
        fist_driver.switch_in();
        for (const auto& frame : c.frames) {
            // The pointing event's driver goes first, which moves the shared frame number on. The
            // fist event then handles the same frame under the same number and the same time.
            driver.frame(frame);
            fist_driver.frame(frame);
        }
        set_clock({});
        EXPECT_EQ(switches, c.switches);
    }
    mode_change_guard::reset();
}

// The two hands share a single start. The left pinch that joins on frame 2 adds no press, the
// right hand's end on frame 3 releases although the left still holds, and the left hand's own end
// on frame 5 adds no second release.
TEST_F(ClickPressEventTest, TwoHandsMappedToHandReleaseWithTheFirstEnd) {
    ClickPressEvent event("index_pinch");
    EventDriver driver(event);
    driver.bind({"press", "release"}, {{"Right", "hand"}, {"Left", "hand"}});
    driver.switch_in();
    driver.frame({kRightPinch});
    driver.frame({kRightPinch, kLeftPinch});
    driver.frame({kLeftPinch});  // the right hand's end clears the entry
    driver.frame({kLeftPinch});
    driver.frame({});
    EXPECT_EQ(driver.log(), (Log{"1:press", "3:release"}));
}

// Faulty bindings are refused when they are bound, not at the first gesture. An unknown trigger
// name throws, as does a mapping that lacks a body-part type the event needs: "hand" for the plain
// event, and "off_hand" as well for the exclusive one.
TEST_F(ClickPressEventTest, UnknownTriggerOrMissingBodypartTypeIsRefused) {
    ClickPressEvent event("index_pinch");
    EventDriver driver(event);
    EXPECT_THROW(driver.bind({"double_click"}, {{"Right", "hand"}}), RuntimeError);
    EXPECT_THROW(driver.bind({"click"}, {{"Right", "dom_hand"}}), RuntimeError);
    SingleHandExclusiveClickPressEvent exclusive("index_pinch");
    EventDriver exclusive_driver(exclusive);
    EXPECT_THROW(exclusive_driver.bind({"click"}, {{"Right", "hand"}}), RuntimeError);
}

TEST_F(SingleHandExclusiveClickPressEventTest, OffHandHoldsTheStartAndEnd) {
    struct Case {
        const char* name;
        std::string gesture;
        std::vector<std::vector<Held>> frames;
        Log expected;
    };
    const Held right_fist{"Right", "fist"};
    const Held left_fist{"Left", "fist"};
    // While the off hand holds the same gesture, both the start and the end of the watched hand
    // are put off. In the first row the right hand lets go on frame 3, but the release waits until
    // the left does so on frame 5. In the second row the right pinch of frame 2 presses on frame
    // 3. In the fist row the left hand pinches on frame 3 and does not block, since only the
    // event's own gesture counts.
    const std::vector<Case> cases = {
        {"off hand joins and leaves after the watched hand: release when the off hand lets go",
         "index_pinch",
         {{kRightPinch}, {kRightPinch, kLeftPinch}, {kLeftPinch}, {kLeftPinch}, {}},
         {"1:press", "5:release"}},
        {"off hand first: nothing until it lets go, then the start",
         "index_pinch",
         {{kLeftPinch}, {kLeftPinch, kRightPinch}, {kRightPinch}, {kRightPinch}, {}},
         {"3:press", "5:release"}},
        {"both let go together while held: release",
         "index_pinch",
         {{kRightPinch}, {kRightPinch, kLeftPinch}, {}},
         {"1:press", "3:release"}},
        {"watched hand still holds when the off hand lets go: holding goes on",
         "index_pinch",
         {{kRightPinch}, {kRightPinch, kLeftPinch}, {kRightPinch}, {kRightPinch}, {}},
         {"1:press", "5:release"}},
        {"another gesture type: the off-hand rule applies to it",
         "fist",
         {{left_fist}, {left_fist, right_fist}, {right_fist, kLeftPinch}, {}},
         {"3:press", "4:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SingleHandExclusiveClickPressEvent event(c.gesture);
        EventDriver driver(event);
        driver.bind({"press", "release"}, {{"Right", "hand"}, {"Left", "off_hand"}});
        driver.switch_in();
        for (const auto& frame : c.frames) driver.frame(frame);
        EXPECT_EQ(driver.log(), c.expected);
    }
}

// The off hand's block must not swallow the release that a held start is owed.
TEST_F(SingleHandExclusiveClickPressEventTest, RemovedWhileOffHandBlocksStillReleasesAHeldStart) {
    SingleHandExclusiveClickPressEvent event("index_pinch");
    EventDriver driver(event);
    driver.bind({"click", "release"}, {{"Right", "hand"}, {"Left", "off_hand"}});
    driver.switch_in();
    driver.frame({kRightPinch});
    driver.frame({kRightPinch, kLeftPinch});
    // With the off hand blocking, the event reports itself as not active although its click has
    // not been released yet. An inactive event may therefore still have something to let go, and
    // the removal sends it as frame 3.
    EXPECT_FALSE(driver.active());
    driver.remove();
    EXPECT_EQ(driver.log(), (Log{"1:click", "3:release"}));
}

class TouchPressEventTest : public HandEventTest {};

// While the dominant hand holds, "press" is called on each frame with the off hand's index tip, or
// with null when that hand does not pinch. "click" comes once, before the first press. On frame 5
// the dominant hand opens, and the release follows at once even though the off hand still pinches.
TEST_F(TouchPressEventTest, PressCarriesTheOffHandsIndexTipWhileItHolds) {
    const Held dom{"Right", "index_pinch"};
    // The coordinates are fractions that a double stores exactly, so the logged text matches digit
    // for digit. The third value is the depth, which the press leaves out.
    const Held off2{"Left", "index_pinch", with(open_hand(), "index_tip", {0.25, 0.75, 0.5})};
    const Held off3{"Left", "index_pinch", with(open_hand(), "index_tip", {0.125, 0.5, 0.5})};
    TouchPressEvent event("index_pinch");
    EventDriver driver(event);
    driver.bind({"click", "press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
    driver.switch_in();
    driver.frame({dom});
    driver.frame({dom, off2});
    driver.frame({dom, off3});
    driver.frame({dom});
    driver.frame({off3});  // dominant hand lets go while the off hand holds
    driver.frame({off3});
    driver.frame({});
    EXPECT_EQ(driver.log(), (Log{"1:click", "1:press(null)", "2:press([0.25,0.75])", "3:press([0.125,0.5])",
                                 "4:press(null)", "5:release"}));
}

TEST_F(TouchPressEventTest, BindingsSwitchInAndRemoval) {
    struct Case {
        const char* name;
        std::vector<std::string> bound;
        bool held_before_switch;
        bool remove_while_held;
        Log expected;
    };
    // With click alone bound, two held frames give a single click. In the row held before the
    // switch, the same two frames give nothing, not even a release when the pinch ends, because no
    // touch was ever started.
    const std::vector<Case> cases = {
        {"only click: one click per holding", {"click"}, false, false, {"1:click"}},
        {"press and release: nothing extra on the first frame",
         {"press", "release"},
         false,
         false,
         {"1:press(null)", "2:press(null)", "3:release"}},
        {"held before the switch: not this mode's touch, nothing until made again",
         {"click", "press", "release"},
         true,
         false,
         {}},
        {"removed while held: one release",
         {"click", "press", "release"},
         false,
         true,
         {"1:click", "1:press(null)", "2:press(null)", "3:release"}},
    };
    const Held dom{"Right", "index_pinch"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TouchPressEvent event("index_pinch");
        EventDriver driver(event);
        driver.bind(c.bound, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        if (c.held_before_switch) {
            driver.frame({dom}, false);
            driver.switch_in();
        } else {
            driver.switch_in();
        }
        // Taken after the switch-in, this is 1 when a frame was driven before it and 0 otherwise,
        // so the log below covers the frames of this mode alone.
        const int first = driver.frame_number();
        driver.frame({dom});
        driver.frame({dom});
        if (c.remove_while_held) {
            driver.remove();
        } else {
            driver.frame({});
        }
        EXPECT_EQ(driver.log(first), c.expected);
    }
}

// A held touch outlives a short gap without the dominant hand: no press while it lasts (the touch stays
// where it was), the same touch goes on when the pinch is found again. Frames: 'P' the dominant hand
// pinches, 'B' both hands pinch, '-' the dominant hand is out of view, 'L' it is out of view while the
// off hand pinches, 'o' it is seen open.
TEST_F(TouchPressEventTest, AHeldTouchOutlivesAShortGapWithoutTheDominantHand) {
    // The touch event uses the same four-frame limit as the click event, and the rows depend on
    // it. In "P----Po" the hand is lost on frames 2 to 5 and the touch goes on with a press on
    // frame 6, without a second click.
    static_assert(TrackingGapBridge::kFramesBridged == 4);
    const Held dom{"Right", "index_pinch"};
    const Held off{"Left", "index_pinch", with(open_hand(), "index_tip", {0.25, 0.75, 0.5})};
    struct Case {
        const char* name;
        std::string frames;
        bool remove_at_end;
        Log expected;
    };
    // The missing frame numbers are the point of these rows. In "PP-PPo" there is no press on
    // frame 3, and frame 4 continues with a press but no click. In "BLBo" the off hand's tip is
    // known on frame 2, yet no press is sent, because the dominant hand is out of view.
    const std::vector<Case> cases = {
        {"a one-frame gap: one touch, one release at the end",
         "PP-PPo",
         false,
         {"1:click", "1:press(null)", "2:press(null)", "4:press(null)", "5:press(null)", "6:release"}},
        {"a two-frame gap",
         "PP--Po",
         false,
         {"1:click", "1:press(null)", "2:press(null)", "5:press(null)", "6:release"}},
        {"a gap of the whole bridge", "P----Po", false, {"1:click", "1:press(null)", "6:press(null)", "7:release"}},
        {"the hand leaves: released on the first frame past the bridge",
         "PP----------",
         false,
         {"1:click", "1:press(null)", "2:press(null)", "7:release"}},
        {"the hand comes back open: released at once",
         "P-oPo",
         false,
         {"1:click", "1:press(null)", "3:release", "4:click", "4:press(null)", "5:release"}},
        {"the fingers part in view: released at once",
         "PPo",
         false,
         {"1:click", "1:press(null)", "2:press(null)", "3:release"}},
        {"the off hand holding through the gap adds no press",
         "BLBo",
         false,
         {"1:click", "1:press([0.25,0.75])", "3:press([0.25,0.75])", "4:release"}},
        {"removed during a gap: released", "PP--", true, {"1:click", "1:press(null)", "2:press(null)", "5:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TouchPressEvent event("index_pinch");
        EventDriver driver(event);
        driver.bind({"click", "press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        driver.switch_in();
        for (char f : c.frames) {
            if (f == 'P') driver.frame({dom});
            if (f == 'B') driver.frame({dom, off});
            if (f == 'o') driver.frame({});
            if (f == '-') driver.frame({}, true, {"Right"});
            if (f == 'L') driver.frame({off}, true, {"Right"});
        }
        if (c.remove_at_end) driver.remove();
        EXPECT_EQ(driver.log(), c.expected);
        if (!c.remove_at_end) {
            EXPECT_FALSE(driver.active());
            // The touch state is checked apart from the active state, so a release that was sent
            // while the touch stayed marked as held would fail here.
            EXPECT_FALSE(event.touch_held());
        }
    }
}

// A pinch held when hand_touch is switched in touches nothing; opened for a flicker and closed again it
// is still that holding; opened for 15 frames and closed again, it is this mode's touch.
TEST_F(TouchPressEventTest, APinchHeldAtTheSwitchTouchesOnlyWhenMadeAgain) {
    const Held dom{"Right", "index_pinch"};
    struct Case {
        const char* name;
        std::vector<std::vector<Held>> frames;
        Log expected;
    };
    // Frame numbers count from the switch. In the last row the pinch covers frames 1 and 2, the
    // opening 3 to 17, and the new touch clicks and presses on frame 18. In the row before it, the
    // opening of two frames is too short, so the second pinch stays silent.
    const std::vector<Case> cases = {
        {"held on and let go", runs({{{dom}, 5}, {{}, 1}}), {}},
        {"opened for 2 frames and closed again", runs({{{dom}, 2}, {{}, 2}, {{dom}, 2}, {{}, 1}}), {}},
        {"opened for 15 frames and closed again",
         runs({{{dom}, 2}, {{}, 15}, {{dom}, 1}, {{}, 1}}),
         {"18:click", "18:press(null)", "19:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TouchPressEvent event("index_pinch");
        EventDriver driver(event);
        driver.bind({"click", "press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        driver.frame({dom}, false);
        driver.switch_in();
        for (const auto& frame : c.frames) driver.frame(frame);
        EXPECT_EQ(driver.log(1), c.expected);
    }
}

// The in-air keyboard's finger gestures: one held when the keyboard is switched in types nothing until it
// is made again after its hand was seen without it for 15 frames; one made after the switch clicks at once.
TEST_F(TouchPressEventTest, AKeyboardPinchHeldAtTheSwitchClicksOnlyWhenMadeAgain) {
    struct Case {
        const char* name;
        bool held_at_switch;
        // A value of -1 means that the finger is not pinched again.
        int open_frames;  // then pinched again for 2 frames, then opened
        Log expected;     // "frame:trigger", frames counted from the switch
    };
    // Unlike the other click events, this one calls "click" on each frame that the gesture holds,
    // hence clicks on both 18 and 19. In the last row the first four frames are empty, so the
    // pinch made after the switch starts on frame 5.
    const std::vector<Case> cases = {
        {"held through the switch and let go", true, -1, {}},
        {"held through the switch, opened for 2 frames and pinched again", true, 2, {}},
        {"held through the switch, opened for 15 frames and pinched again",
         true,
         15,
         {"18:click", "19:click", "20:release"}},
        {"made after the switch", false, 2, {"5:click", "6:click", "7:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardClickEvent event;
        // The event chooses its own gestures, so the test borrows the first of them. Without this
        // check, an empty set would be dereferenced on the next line.
        ASSERT_FALSE(event.get_all_used_gestures().empty());
        const Held finger{"Right", *event.get_all_used_gestures().begin()};
        EventDriver driver(event);
        driver.bind({"click", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        // The vector type is spelled out because bare braced lists cannot be the operands of a
        // conditional expression. The frame is driven in both cases, even when empty, so the
        // numbering below can take off one throughout.
        driver.frame(c.held_at_switch ? std::vector<Held>{finger} : std::vector<Held>{}, false);
        driver.switch_in();
        // Plays two pinched frames and then the opening, which lasts at least one frame, so a
        // count of -1 still shows the finger letting go. Without a gesture held at the switch, the
        // same number of frames is driven empty.
        for (const auto& frame : runs({{{finger}, 2}, {{}, std::max(c.open_frames, 1)}})) {
            driver.frame(c.held_at_switch ? frame : std::vector<Held>{});
        }
        if (c.open_frames >= 0) {
            for (const auto& frame : runs({{{finger}, 2}, {{}, 1}})) driver.frame(frame);
        }
        Log log;
        // The log is put together by hand to keep the frame and trigger name and leave out the
        // call's arguments. Taking off one removes the frame before the switch.
        for (const Call& call : driver.calls) log.push_back(std::to_string(call.frame - 1) + ":" + call.trigger);
        EXPECT_EQ(log, c.expected);
    }
}

// The off hand only supplies a position. Without the dominant hand it starts no touch, so neither
// its own end nor the removal calls a release.
TEST_F(TouchPressEventTest, OffHandAloneCallsNothing) {
    TouchPressEvent event("index_pinch");
    EventDriver driver(event);
    driver.bind({"click", "press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
    driver.switch_in();
    driver.frame({{"Left", "index_pinch"}});
    driver.frame({{"Left", "index_pinch"}});
    driver.frame({});
    driver.remove();
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_FALSE(driver.active());
}

}  // namespace
}  // namespace gestrel::test
