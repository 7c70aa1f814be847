// Frame scripts of the scroll, zoom and hand active events.
#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "gesture_events/hand_active_event.hpp"
#include "gesture_events/scroll_event.hpp"
#include "gesture_events/zoom_event.hpp"
#include "hand_event_test_support.hpp"

namespace gestrel::test {
namespace {

using Log = std::vector<std::string>;

// A hand of palm height 0.25 whose middle fingertip lies `offset` palm heights below its upper joint
// (negative: above) and whose index fingertip is `apart` palm heights from the middle fingertip.
Points scroll_hand(double offset, double apart) {
    // Lengths are in palm heights and scaled by 0.25, the palm height set here, so offset -0.5
    // puts the fingertip at y 0.125, above the joint at 0.25 because y grows downwards.
    Points p = hand_with_palm_height(0.25);
    p.insert_or_assign("middle_upperj", Coordinates(0.5, 0.25, 0.0));
    p.insert_or_assign("middle_tip", Coordinates(0.5, 0.25 + offset * 0.25, 0.0));
    p.insert_or_assign("index_tip", Coordinates(0.5 - apart * 0.25, 0.25 + offset * 0.25, 0.0));
    return p;
}

class ScrollEventTest : public HandEventTest {
protected:
    // Plays the hands as one holding of "scroll" on the right hand, then its end.
    std::vector<Call> play(const std::vector<Points>& hands) {
        // The event is built after the caller has changed the settings, because its constructor
        // reads them. It is declared before the driver, which keeps a reference to it, and so
        // outlives it.
        ScrollEvent event;
        EventDriver driver(event);
        driver.bind({"scroll"}, {{"Right", "hand"}});
        driver.switch_in();
        for (const Points& p : hands) driver.frame({{"Right", "scroll", p}});
        // An empty frame ends the gesture. A call made here or on removal would land in the
        // returned list and break the caller's size check.
        driver.frame({});
        driver.remove();
        return driver.calls;
    }
};

// The speed is the fingertip's height below the joint, in palm heights, plus 0.15: offset 0 gives
// 0.15, -0.5 gives -0.35 and -0.15 gives 0. The movement threshold applies to the speed's size and
// lets an equal value through, whereas the finger distance must be strictly below its threshold.
TEST_F(ScrollEventTest, SpeedThresholdsAndFrameCount) {
    struct Case {
        const char* name;
        double together, movement, frames_for_switch;
        std::vector<Points> hands;
        std::vector<std::pair<int, double>> expected;  // frame, speed
    };
    const Points level = scroll_hand(0.0, 0.25);
    const Points half_above = scroll_hand(-0.5, 0.25);
    // Where the fingers part, two frames are required and the call comes on frame 3, so the count
    // runs on while they are apart; a restart would leave it at 1 on frame 3 and give no call.
    const std::vector<Case> cases = {
        {"level with the joint: +0.15 every frame", 0.5, 0.01, 1, {level, level}, {{1, 0.15}, {2, 0.15}}},
        {"half a palm height above: -0.35", 0.5, 0.01, 1, {half_above}, {{1, -0.35}}},
        {"fires first on the fifth frame",
         0.5,
         0.01,
         5,
         {level, level, level, level, level, level},
         {{5, 0.15}, {6, 0.15}}},
        {"a frames count of 0 fires at once", 0.5, 0.01, 0, {level}, {{1, 0.15}}},
        {"distance exactly at the threshold counts as apart", 1.0, 0.01, 1, {scroll_hand(0.0, 1.0)}, {}},
        {"fingers part for one frame: that frame only",
         0.5,
         0.01,
         2,
         {level, scroll_hand(0.0, 0.75), level},
         {{3, 0.15}}},
        {"speed equal to the movement threshold fires", 0.5, 0.15, 1, {level}, {{1, 0.15}}},
        {"speed below the movement threshold never fires", 0.5, 0.2, 1, {level, level, level}, {}},
        {"0.15 above the joint: speed 0, no call", 0.5, 0.01, 1, {scroll_hand(-0.15, 0.25)}, {}},
        {"0.15 above the joint with threshold 0: call with 0", 0.5, 0.0, 1, {scroll_hand(-0.15, 0.25)}, {{1, 0.0}}},
    };
    // The three settings are written for each case because the configuration is reset between
    // tests, not between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/scroll/index_middle_distance_threshold", c.together);
        set("events/scroll/movement_threshold", c.movement);
        set("events/scroll/frames_for_switch", c.frames_for_switch);
        std::vector<Call> calls = play(c.hands);
        // Fatal, because the loop below indexes both lists with the same i; a failure ends the
        // test and skips the remaining cases.
        ASSERT_EQ(calls.size(), c.expected.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].frame, c.expected[i].first);
            ASSERT_EQ(calls[i].args.size(), 1u);
            EXPECT_NEAR(calls[i].args[0].get<double>(), c.expected[i].second, 1e-12);
        }
    }
}

TEST_F(ScrollEventTest, NewHoldingCountsFromOneAgain) {
    set("events/scroll/index_middle_distance_threshold", 0.5);
    set("events/scroll/frames_for_switch", 2);
    ScrollEvent event;
    EventDriver driver(event);
    driver.bind({"scroll"}, {{"Right", "hand"}});
    driver.switch_in();
    const Held h{"Right", "scroll", scroll_hand(0.0, 0.25)};
    // With two frames required, frame 2 fires. The empty frame 3 ends the holding, so frame 4
    // counts as 1 and stays silent, and frame 5 fires; a count carried over would log frame 4 as
    // well.
    for (auto frame : std::vector<std::vector<Held>>{{h}, {h}, {}, {h}, {h}}) driver.frame(frame);
    EXPECT_EQ(driver.log(), (Log{"2:scroll(0.15)", "5:scroll(0.15)"}));
}

TEST_F(ScrollEventTest, MissingSettingOrUnboundTriggerIsRefusedAtCreation) {
    ScrollEvent event;
    // An absent name and a name bound to an empty function are both refused at binding, before a
    // frame is played.
    EXPECT_THROW(event.set_trigger_functions({}), RuntimeError);
    EXPECT_THROW(event.set_trigger_functions({{"scroll", TriggerFunction()}}), RuntimeError);
    // One key is removed from a copy of the section and the whole is written back, so the
    // constructor below meets a missing key rather than a bad value.
    Json scroll = Config::get_data("events/scroll");
    scroll.erase("movement_threshold");
    set("events/scroll", scroll);
    EXPECT_THROW(ScrollEvent(), KeyError);
}

// Two pinching hands of palm heights h1 (right) and h2 (left) whose index fingertips are d apart.
std::vector<Held> pinches(double d, double h1 = 0.25, double h2 = 0.25) {
    // Both index fingertips lie at y 0.5, so their distance is the horizontal d; h1 and h2 move
    // the wrists and change the scale alone.
    Points right = with(hand_with_palm_height(h1), "index_tip", {0.25, 0.5, 0.0});
    Points left = with(hand_with_palm_height(h2), "index_tip", {0.25 + d, 0.5, 0.0});
    return {{"Right", "index_pinch", right}, {"Left", "index_pinch", left}};
}

class ZoomEventTest : public HandEventTest {
protected:
    // Can be called repeatedly in one test. The event is built after the settings are written,
    // since its constructor reads them, and then gets a new driver; the earlier driver's calls are
    // gone and references to it dangle.
    EventDriver& make(double frames_for_switch, double threshold, bool swap = false) {
        set("events/zoom/frames_for_switch", frames_for_switch);
        set("events/zoom/movement_threshold", threshold);
        event = std::make_unique<ZoomEvent>();
        driver = std::make_unique<EventDriver>(*event);
        if (swap) {
            driver->bind({"zoom"}, {{"Left", "dom_hand"}, {"Right", "off_hand"}});
        } else {
            driver->bind({"zoom"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        }
        return *driver;
    }
    std::vector<std::pair<int, double>> zooms() const {
        std::vector<std::pair<int, double>> out;
        for (const Call& c : driver->calls) out.emplace_back(c.frame, c.args.at(0).get<double>());
        return out;
    }
    // Declared before the driver, which refers to it, so that it is destroyed after it.
    std::unique_ptr<ZoomEvent> event;
    std::unique_ptr<EventDriver> driver;
};

TEST_F(ZoomEventTest, HandsDistanceInMeanPalmHeights) {
    struct Case {
        double d, h1, h2, expected;
    };
    // The second row tells the mean from a single hand's height: 0.3 / ((0.3 + 0.1) / 2) = 1.5,
    // where the right hand alone would give 1.0 and the left 3.0.
    for (const Case& c : std::vector<Case>{{0.3, 0.15, 0.15, 2.0}, {0.3, 0.3, 0.1, 1.5}, {0.5, 0.25, 0.25, 2.0}}) {
        EventDriver& d = make(2, 0.01);
        d.switch_in();
        d.frame(pinches(c.d, c.h1, c.h2));
        EXPECT_NEAR(event->_get_hands_dist(), c.expected, 1e-12) << c.d << " " << c.h1 << " " << c.h2;
    }
}

TEST_F(ZoomEventTest, FramesForSwitchIsOneSharedWholeNumberOfAtLeastTwo) {
    struct Case {
        Json value;
        int expected;  // 0: refused
    };
    // 0 and 1 are accepted but raised to 2, as a speed needs the distance of the frame before. 4.0
    // passes as a whole number despite its floating type, and 1000 is the largest value accepted.
    const Case cases[] = {{0, 2}, {1, 2}, {3, 3}, {4.0, 4}, {1000, 1000}, {1001, 0}, {-1, 0}, {2.5, 0}, {"three", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        set("events/zoom/frames_for_switch", c.value);
        if (c.expected > 0) {
            EXPECT_EQ(zoom_frames_for_switch_setting(), c.expected);
            EXPECT_EQ(ZoomEvent().frames_for_switch(), c.expected);
            continue;
        }
        // Caught by hand because the text is checked too: it has to name the setting and quote the
        // refused value as JSON, so a string appears with its quotes.
        try {
            zoom_frames_for_switch_setting();
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("\"events/zoom/frames_for_switch\" in "), std::string::npos) << what;
            EXPECT_NE(what.find("must be a whole number from 0 to 1000, got " + c.value.dump()), std::string::npos)
                << what;
        }
        EXPECT_THROW({ ZoomEvent zoom; }, ValueError);
    }
}

// The speed is this frame's hands distance minus that of the frame before. Fingertips 0.25, 0.5,
// 0.5 and 0.375 apart give distances 1.0, 2.0, 2.0 and 1.5, so the changes are 1.0, 0 and -0.5,
// and the zero on frame 3 gives no call.
TEST_F(ZoomEventTest, SpeedsPerFrame) {
    struct Case {
        const char* name;
        double frames_for_switch, threshold;
        bool swap;
        std::vector<std::vector<Held>> frames;
        // In the threshold row the distances change by 0.5, 0.5 and 1.0, and just the last fires:
        // the comparison is strict, unlike the scroll event's. In the last row frame 4 stores 1.0
        // afresh; comparing it with frame 2's 2.0 would give -1.0.
        std::vector<std::pair<int, double>> expected;
    };
    // Palm heights 0.25: the hands distance is 4 x the fingertip distance.
    const std::vector<Case> cases = {
        {"frames 0 acts as 2: first frame only stores",
         0,
         0.01,
         false,
         {pinches(0.25), pinches(0.5), pinches(0.5), pinches(0.375)},
         {{2, 1.0}, {4, -0.5}}},
        {"swapped hands give the same speeds",
         0,
         0.01,
         true,
         {pinches(0.25), pinches(0.5), pinches(0.5), pinches(0.375)},
         {{2, 1.0}, {4, -0.5}}},
        {"frames 4: first call on the fourth frame",
         4,
         0.01,
         false,
         {pinches(0.25), pinches(0.5), pinches(0.5), pinches(0.375), pinches(0.25)},
         {{4, -0.5}, {5, -0.5}}},
        {"a change equal to the threshold does not zoom",
         2,
         0.5,
         false,
         {pinches(0.25), pinches(0.375), pinches(0.5), pinches(0.75)},
         {{4, 1.0}}},
        {"hands nearer with the same fingertips: negative",
         2,
         0.01,
         false,
         {pinches(0.5, 0.25, 0.25), pinches(0.5, 0.5, 0.5)},
         {{2, -1.0}}},
        {"one pinch ends: nothing; its return first only stores",
         2,
         0.01,
         false,
         {pinches(0.25), pinches(0.5), {pinches(0.5)[0]}, pinches(0.25), pinches(0.5)},
         {{2, 1.0}, {5, 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventDriver& d = make(c.frames_for_switch, c.threshold, c.swap);
        d.switch_in();
        for (const auto& frame : c.frames) d.frame(frame);
        d.frame({});
        d.remove();
        const auto got = zooms();
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first);
            EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-12);
        }
    }
}

TEST_F(ZoomEventTest, SwitchedInDuringATwoHandPinchFirstOnlyStoresTheDistance) {
    EventDriver& d = make(2, 0.01);
    // With false the pinches begin and age, and the frame number advances, but the event gets no
    // notice and no update.
    d.frame(pinches(0.25), false);
    d.frame(pinches(0.5), false);
    d.frame(pinches(0.5), false);
    d.switch_in();
    EXPECT_TRUE(d.active());
    // The distance drops from 2.0 to 1.0 here, so a value kept from frame 3 would show up as a
    // zoom of -1.0.
    d.frame(pinches(0.25));  // held 4 frames, but no distance of the frame before: stores only
    d.frame(pinches(0.5));
    EXPECT_EQ(d.log(), (Log{"5:zoom(1.0)"}));
}

TEST_F(ZoomEventTest, UnboundZoomIsRefused) {
    ZoomEvent event;
    EXPECT_THROW(event.set_trigger_functions({}), RuntimeError);
}

TEST_F(HandEventTest, HandActiveMovesWithThePalmCentreEveryFrame) {
    HandActiveEvent event;
    EventDriver driver(event);
    // The trigger functions are set before the body-part names, so this throws with no names set;
    // the next call binds both.
    EXPECT_THROW(driver.bind({}, {{"Right", "hand"}}), RuntimeError);
    // Both hands share one name and so one entry. On frame 4 the left hand, which starts later,
    // supplies the position, and 0.75 is logged.
    driver.bind({"move"}, {{"Right", "hand"}, {"Left", "hand"}});
    driver.switch_in();
    const auto at = [](double x, double y) { return with(open_hand(), "palm_center", {x, y, 0.5}); };
    driver.frame({{"Right", "facing_camera", at(0.25, 0.5)}});
    driver.frame({{"Right", "facing_camera", at(0.25, 0.5)}});
    driver.frame({{"Right", "facing_camera", at(-0.125, 1.25)}});  // passed as it is, not clamped
    driver.frame({{"Right", "facing_camera", at(0.5, 0.5)}, {"Left", "facing_camera", at(0.75, 0.75)}});
    // The left hand is still held, yet the event goes inactive and frame 5 logs no move.
    driver.frame({{"Left", "facing_camera", at(0.75, 0.75)}});  // the right hand's end clears the entry
    driver.frame({});
    driver.remove();
    EXPECT_EQ(driver.log(), (Log{"1:move(0.25,0.5)", "2:move(0.25,0.5)", "3:move(-0.125,1.25)", "4:move(0.75,0.75)"}));
    // Removal does not refresh the driver's flag, so false here comes from the deactivation
    // notices of the frames before.
    EXPECT_FALSE(driver.active());
}

// The palm centre's x is a tenth of the frame number, so a logged position tells its frame. Open
// and pinching hands are held as the same gesture, so the pinch has to be told from the landmarks,
// not from a notice.
TEST_F(HandEventTest, HandActiveHoldsThePointerOnTheFramesAPinchStartsOrEnds) {
    // The open hand's index (or middle) tip brought onto its thumb's tip: a beak, pinched on its own.
    const auto pinching = [](const char* finger, double x) {
        Points p = with(open_hand(), "palm_center", {x, 0.5, 0.0});
        p.insert_or_assign("wrist", Coordinates{0.5, 0.8, 0.0});
        p.insert_or_assign(std::string(finger) + "_tip", Coordinates{0.45, 0.45, 0.0});
        p.insert_or_assign(std::string(finger) + "_upperj", Coordinates{0.43, 0.53, 0.0});
        p.insert_or_assign(std::string(finger) + "_lowerj", Coordinates{0.42, 0.56, 0.0});
        p.insert_or_assign("thumb_tip", Coordinates{0.45, 0.48, 0.0});
        p.insert_or_assign("thumb_upperj", Coordinates{0.33, 0.55, 0.0});
        return p;
    };
    const auto open = [](double x) { return with(open_hand(), "palm_center", {x, 0.5, 0.0}); };
    HandActiveEvent event;
    EventDriver driver(event);
    driver.bind({"move"}, {{"Right", "hand"}});
    driver.switch_in();
    driver.frame({{"Right", "facing_camera", pinching("index", 0.1)}});  // the first frame: no change known
    driver.frame({{"Right", "facing_camera", open(0.2)}});               // the index lets go: held
    driver.frame({{"Right", "facing_camera", open(0.3)}});
    driver.frame({{"Right", "facing_camera", pinching("index", 0.4)}});  // pinched: held
    driver.frame({{"Right", "facing_camera", pinching("index", 0.5)}});
    // The hand is pinched before and after, but by another finger, which counts as a change: 0.6
    // is missing from the log and 0.7 is there.
    driver.frame({{"Right", "facing_camera", pinching("middle", 0.6)}});  // the index lets go, the middle pinches
    driver.frame({{"Right", "facing_camera", pinching("middle", 0.7)}});
    // Ends the holding while its last position was a pinch. If that state survived, the open hand
    // on frame 9 would count as letting go and 0.8 would not be logged.
    driver.frame({});
    driver.frame({{"Right", "facing_camera", open(0.8)}});  // back in view: nothing known of before
    driver.remove();
    EXPECT_EQ(driver.log(),
              (Log{"1:move(0.1,0.5)", "3:move(0.3,0.5)", "5:move(0.5,0.5)", "7:move(0.7,0.5)", "9:move(0.8,0.5)"}));
}

}  // namespace
}  // namespace gestrel::test
