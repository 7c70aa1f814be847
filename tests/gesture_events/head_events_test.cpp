// The head events driven frame by frame with scripted gestures, and the nose box handler they call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "core/clock.hpp"
#include "gesture_event_handlers/nose_box.hpp"
#include "gesture_event_handlers/nose_box_settings.hpp"
#include "gesture_event_handlers/pointer_test_support.hpp"
#include "gesture_events/hand_event_test_support.hpp"
#include "gesture_events/mouth_trigger_event.hpp"
#include "gesture_events/nose_box_speech_events.hpp"
#include "gesture_events/nose_point_filter.hpp"
#include "gesture_events/nose_scroll_zoom_events.hpp"
#include "gesture_events/nose_tracking_events.hpp"
#include "support/error_text.hpp"

namespace gestrel {
namespace {

using test::Held;

// A head position holding only the nose point, and the detector's nose height from the rest where given.
class NosePosition : public Position {
public:
    // Without a rest height the landmark is reported as absent, which is a different case from one
    // that is present but marked as not known yet.
    NosePosition(double x, double y, std::optional<Coordinates> rest_height = std::nullopt)
        : _nose(x, y), _rest_height(rest_height) {}
    // Reports no primitive at all: in these tests the gestures come from the names in Held, and
    // the position serves for its landmarks alone.
    PrimitiveState get_primitive(const std::string&) const override { return std::nullopt; }
    std::optional<Coordinates> get_landmark(const std::string& name) const override {
        if (name == "nose_point") return _nose;
        if (name == "rest_height") return _rest_height;
        return std::nullopt;
    }
    const NameSet& get_primitives_names() const override { return _names; }

private:
    Coordinates _nose;
    std::optional<Coordinates> _rest_height;
    NameSet _names;
};

Held head(const std::string& gesture, double x = 0.5, double y = 0.5) {
    return Held{"head", gesture, {}, std::make_shared<NosePosition>(x, y)};
}
// The speech position puts its nose point at (0, 0). An event that took the nose from the speech
// instead of the head would give itself away by that point.
Held speech(const std::string& phrase) { return Held{"speech", phrase, {}, std::make_shared<NosePosition>(0, 0)}; }

const BodypartNames kHead{{"head", "head"}};
const BodypartNames kSpeechAndHead{{"head", "head"}, {"speech", "speech"}};

// Builds an event from its JSON arguments. finish() comes after the constructor has taken what it
// knows, so an argument nobody took can be refused there; a stray "gesture" argument ends in a
// TypeError.
template <class E>
std::unique_ptr<E> make(const Json& args = Json::object()) {
    EventArgs a(typeid(E).name(), args);
    auto event = std::make_unique<E>(a);
    a.finish();
    return event;
}

class HeadEventTest : public test::HandEventTest {};

// ---- expression buttons ----

TEST_F(HeadEventTest, ExpressionButtonFrameScripts) {
    struct Case {
        const char* name;
        int trigger_count;
        std::vector<std::string> bound;
        std::vector<int> held;  // 1: the gesture holds in that frame
        std::vector<std::string> expected;
    };
    // The count adds up held frames, not unbroken ones: in {1, 1, 0, 0, 1, 0} the third held frame
    // is frame 5, and the click comes there. Where both "click" and "press" are bound, the click
    // alone is logged. A release needs the count to have been reached, even when it is the one
    // function bound.
    const std::vector<Case> cases = {
        {"count 1 clicks in the first frame", 1, {"click", "press", "release"}, {1, 1, 0}, {"1:click", "3:release"}},
        {"count 3 clicks once in the third frame",
         3,
         {"click", "release"},
         {1, 1, 1, 1, 1, 0, 0},
         {"3:click", "6:release"}},
        {"a short expression clicks nothing", 3, {"click", "release"}, {1, 1, 0, 0}, {}},
        {"the count carries over a pause", 3, {"click", "release"}, {1, 1, 0, 0, 1, 0}, {"5:click", "6:release"}},
        {"press without a click function", 2, {"press", "release"}, {1, 1, 1, 0}, {"2:press", "4:release"}},
        {"release alone", 2, {"release"}, {1, 1, 0}, {"3:release"}},
        {"a new click needs a new expression",
         1,
         {"click", "release"},
         {1, 1, 0, 1, 0},
         {"1:click", "3:release", "4:click", "5:release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/mouth_events/trigger_count", c.trigger_count);
        auto event = make<SmilingEvent>();
        test::EventDriver driver(*event);
        driver.bind(c.bound, kHead);
        driver.switch_in();
        for (int h : c.held) driver.frame(h ? std::vector<Held>{head("smiling_gesture")} : std::vector<Held>{});
        EXPECT_EQ(driver.log(), c.expected);
        // Every script ends with a frame without the gesture, so no click may be left held.
        EXPECT_FALSE(event->click_held());
    }
}

TEST_F(HeadEventTest, ExpressionButtonRemovedWhileHeldReleasesOnce) {
    set("events/mouth_events/trigger_count", 2);
    auto event = make<OpenMouthEvent>(Json{{"key", "x"}});
    test::EventDriver driver(*event);
    driver.bind({"press", "release"}, kHead);
    driver.switch_in();
    driver.frame({head("open_mouth_gesture")});
    driver.frame({head("open_mouth_gesture")});
    driver.remove();
    // The second removal must not release again; the single release belongs to the first one,
    // logged as frame 3 after two frames.
    driver.remove();
    EXPECT_EQ(driver.log(), (std::vector<std::string>{"2:press", "3:release"}));
    // Removal with nothing held calls nothing.
    auto idle = make<OpenMouthEvent>();
    test::EventDriver idle_driver(*idle);
    idle_driver.bind({"press", "release"}, kHead);
    idle_driver.switch_in();
    // One held frame against a count of 2: nothing has been pressed yet, so the removal has
    // nothing to release.
    idle_driver.frame({head("open_mouth_gesture")});
    idle_driver.remove();
    EXPECT_TRUE(idle_driver.log().empty());
}

TEST_F(HeadEventTest, ExpressionEventsFollowTheirOwnGestureAndRefuseBadCounts) {
    const std::vector<std::pair<std::shared_ptr<MouthTriggerEvent>, std::string>> events = {
        {make<SmilingEvent>(), "smiling_gesture"},
        {make<FishFaceEvent>(), "fish_face_gesture"},
        {make<OpenMouthEvent>(), "open_mouth_gesture"},
        {make<RaiseEyeBrowEvent>(), "raise_eye_brow_gesture"},
        {make<RotationLeftEvent>(), "left_rotation_gesture"},
        {make<RotationRightEvent>(), "right_rotation_gesture"},
    };
    for (const auto& [event, gesture] : events) {
        EXPECT_EQ(event->get_all_used_gestures(), NameSet{gesture});
    }
    // Zero, a negative count and a fraction are refused when the event is built; 2.5 is not
    // rounded to a count.
    for (const Json& bad : {Json(0), Json(-1), Json(2.5)}) {
        SCOPED_TRACE(bad.dump());
        set("events/mouth_events/trigger_count", bad);
        EXPECT_THROW(make<SmilingEvent>(), ValueError);
    }
    set("events/mouth_events/trigger_count", 2);
    // The count is valid again at this point, so the TypeError can only come from the argument the
    // event does not take.
    EXPECT_THROW(make<SmilingEvent>(Json{{"gesture", "x"}}), TypeError);
}

// ---- nose pointer ----

// The program's clock at a camera's pace while a test runs.
class FrameClock {
public:
    FrameClock() {
        // The installed function holds a pointer to this object, so the object must stay in place
        // for as long as the clock is in use.
        set_clock([this] { return t; });
    }
    // Takes the function out again before t goes away; otherwise later readings would go through a
    // dead object.
    ~FrameClock() { set_clock({}); }
    void tick(double seconds = 1.0 / 30) { t += seconds; }
    double t = 100.0;
};

TEST_F(HeadEventTest, AbsoluteNosePointerMovesEveryFrameWithAFaceFromWhereTheNoseFirstWas) {
    FrameClock clock;
    auto event = make<NoseTrackingEvent>();
    test::EventDriver driver(*event);
    driver.bind({"move", "level_change"}, kHead);
    driver.switch_in();
    // A frame without a face, before the first nose point. It must not fix the centre and must not
    // call anything, which the count of ten calls below confirms.
    driver.frame({});
    clock.tick();
    // The first nose point is the centre of the mapped area, wherever the face sits in the image.
    driver.frame({head("nose_position_gesture", 0.45, 0.68)});
    // A deliberate move of the nose: followed within a few frames.
    for (int i = 0; i < 8; ++i) {
        // The clock moves on before each frame. The smoothing works with elapsed time, so frames
        // that share one time would not bring the pointer any nearer.
        clock.tick();
        driver.frame({head("nose_position_gesture", 0.55, 0.6)});
    }
    clock.tick();
    driver.frame({});
    driver.remove();
    // Nine moves, one for each frame with a face, and one closing level_change. The two frames
    // without a face add no move.
    ASSERT_EQ(driver.calls.size(), 10u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(driver.calls[i].trigger, "move");
    EXPECT_EQ(driver.calls[9].trigger, "level_change");
    // The first point, (0.45, 0.68), comes out as the middle of the area. What follows is the
    // shift from there: 0.55 - 0.45 = +0.1 in x and 0.6 - 0.68 = -0.08 in y.
    EXPECT_DOUBLE_EQ(driver.calls[0].args[0].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(driver.calls[0].args[1].get<double>(), 0.5);
    // After 8 frames (0.27 s) the pointer is within 2 % of the move's length of its target.
    EXPECT_NEAR(driver.calls[8].args[0].get<double>(), 0.5 + 0.1, 0.002);
    EXPECT_NEAR(driver.calls[8].args[1].get<double>(), 0.5 - 0.08, 0.002);
    // Every trigger must be bound.
    auto unbound = make<NoseTrackingEvent>();
    // With "level_change" missing, binding fails at once instead of at the moment the event would
    // need to call it.
    EXPECT_THROW(test::EventDriver(*unbound).bind({"move"}, kHead), RuntimeError);
}

// ---- the nose point filter ----

TEST(NosePointFilterTest, AStillNoseHoldsAndADeliberateMoveArrives) {
    // One pixel of a 640-pixel frame; on the shipped mapping about 7 desktop pixels.
    const double pixel = 1.0 / 640;
    {
        SCOPED_TRACE("a still nose with a pixel of noise either way");
        NosePointFilter filter;
        // A fixed seed and a simple generator whose 32-bit overflow is well defined give the same
        // noise on every run, so the bound below cannot fail by chance.
        std::uint32_t state = 12345;
        double worst = 0;
        for (int i = 0; i < 300; ++i) {
            state = state * 1664525u + 1013904223u;
            // The low bits of such a generator repeat after a short while, so eight of them are
            // dropped. The remainder 0, 1 or 2 less 1.0 gives -1, 0 or +1. The state is advanced
            // again for y, so the two axes get separate noise.
            const double noise = ((state >> 8) % 3 - 1.0) * pixel;  // -1, 0 or +1 pixel
            state = state * 1664525u + 1013904223u;
            const double noise_y = ((state >> 8) % 3 - 1.0) * pixel;
            const auto [x, y] = filter(0.5 + noise, 0.6 + noise_y, i / 30.0);
            // The first 30 frames, one second, are left out of the verdict to let the filter
            // settle from its first noisy point.
            if (i >= 30) worst = std::max({worst, std::abs(x - 0.5), std::abs(y - 0.6)});
        }
        // Under 0.7 of a pixel: on the shipped mapping the pointer stays within about 5 desktop pixels.
        EXPECT_LT(worst, 0.7 * pixel);
    }
    struct Move {
        const char* name;
        double speed;  // camera fractions per second
    };
    // At 30 frames per second the slow move covers about 2 pixels a frame and the quick one about
    // 13, so one lies near the level of the noise and the other far above it.
    for (const Move& m : std::vector<Move>{{"a slow move", 0.1}, {"a quick move", 0.6}}) {
        SCOPED_TRACE(m.name);
        NosePointFilter filter;
        double lag = 0, target = 0;
        int i = 0;
        for (; i <= 15; ++i) {
            target = 0.4 + m.speed * i / 30.0;
            lag = target - filter(target, 0.5, i / 30.0).first;
        }
        // While moving, the pointer is less than 0.15 s behind the nose; some lag there is.
        EXPECT_LT(lag / m.speed, 0.15);
        EXPECT_GT(lag, 0.0);
        // A quarter of a second after the nose stops, the pointer is within 1.5 pixels of the camera's
        // frame; after a second, within the dead band.
        double x = 0;
        int k = 1;
        // i is 16 after the loop above, so the times keep rising from 17 / 30. k is not reset
        // between the two loops for the same reason: the second one carries on at frame 9 after
        // the stop.
        for (; k <= 8; ++k) x = filter(target, 0.5, (i + k) / 30.0).first;
        EXPECT_NEAR(x, target, 1.5 * pixel);
        for (; k <= 30; ++k) x = filter(target, 0.5, (i + k) / 30.0).first;
        // The filter may come to rest a dead band short of the target, so an exact match is not
        // asked for.
        EXPECT_NEAR(x, target, NosePointFilter::kDeadband + 0.1 * pixel);
    }
    {
        SCOPED_TRACE("a face found again after a gap starts afresh, without sweeping");
        NosePointFilter filter;
        filter(0.2, 0.2, 0.0);
        filter(0.2, 0.2, 1.0 / 30);
        // Nearly a second after the last point the filter takes the new one as it is. Smoothing
        // from (0.2, 0.2) would have drawn the pointer across the screen.
        const auto [x, y] = filter(0.7, 0.4, 1.0);
        EXPECT_DOUBLE_EQ(x, 0.7);
        EXPECT_DOUBLE_EQ(y, 0.4);
        // A second point of the same time changes nothing and gives no number that is not one.
        const auto [x2, y2] = filter(0.9, 0.9, 1.0);
        EXPECT_DOUBLE_EQ(x2, 0.7);
        EXPECT_DOUBLE_EQ(y2, 0.4);
    }
}

TEST_F(HeadEventTest, NoseBoxPointerStepsGrowBeyondTheEdgeAndDrawTheBox) {
    set("events/nose_tracking/scaling_factor", 400);
    set("events/nose_tracking/nose_box_percentage_size", 0.04);
    set("events/nose_tracking/nose_box_centre_X", 0.5);
    set("events/nose_tracking/nose_box_centre_Y", 0.5);
    auto event = make<NoseDirectionTrackingEventNoseBox>();
    test::EventDriver driver(*event);
    driver.bind({"move", "nose_box", "remove_nose_box"}, kHead);
    driver.switch_in();
    // The nose is 0.02 from the centre and the half-size is 0.04. A move is sent all the same,
    // with a step of zero, and the box is drawn after it.
    driver.frame({head("nose_position_gesture", 0.52, 0.5)});  // inside: (0, 0)
    // Nose toward smaller x and y: the pointer goes left and up, 400 * (0.1 - 0.04) = 24 per frame.
    driver.frame({head("nose_position_gesture", 0.4, 0.4), head("nose_right_gesture", 0.4, 0.4),
                  head("nose_up_gesture", 0.4, 0.4)});
    // Re-centred box: measured from the new centre at once.
    set("events/nose_tracking/nose_box_centre_X", 0.3);
    // Measured from the new centre 0.3 the nose is at +0.1, which gives +24. From the old centre
    // 0.5 the same point would have gone the other way. No vertical gesture holds, so the y step
    // stays zero.
    driver.frame({head("nose_position_gesture", 0.4, 0.5), head("nose_left_gesture", 0.4, 0.5)});
    ASSERT_EQ(driver.calls.size(), 6u);
    // Each frame adds a move and then a nose_box call, so the moves stand at the even indexes 0, 2
    // and 4.
    const auto move = [&](std::size_t i) {
        return std::pair<double, double>(driver.calls[i].args[0].get<double>(), driver.calls[i].args[1].get<double>());
    };
    EXPECT_EQ(driver.calls[0].trigger, "move");
    EXPECT_EQ(move(0), std::make_pair(0.0, 0.0));
    EXPECT_EQ(driver.calls[1].trigger, "nose_box");
    // The drawing gets the nose point as it is in the image, not the step worked out from it.
    EXPECT_EQ(driver.calls[1].args[0], Json::array({0.52, 0.5}));
    EXPECT_NEAR(move(2).first, -24.0, 1e-9);
    EXPECT_NEAR(move(2).second, -24.0, 1e-9);
    EXPECT_NEAR(move(4).first, 400 * (0.1 - 0.04), 1e-9);
    EXPECT_EQ(move(4).second, 0.0);
    driver.remove();
    EXPECT_EQ(driver.calls.back().trigger, "remove_nose_box");
}

TEST_F(HeadEventTest, RelativeStepsNeverPointAgainstTheHeldDirection) {
    // Built with the half-size 0.1; the box then shrinks to 0.02 (calibration), so the primitive holds
    // at a distance of 0.05 although the event's own size is larger.
    set("events/nose_tracking/scaling_factor", 400);
    set("events/nose_tracking/nose_box_percentage_size", 0.1);
    set("events/nose_tracking/nose_box_centre_X", 0.6);
    set("events/nose_tracking/nose_box_centre_Y", 0.5);
    for (bool with_box : {true, false}) {
        SCOPED_TRACE(with_box);
        std::unique_ptr<SimpleGestureEvent> event;
        if (with_box) {
            event = make<NoseDirectionTrackingEventNoseBox>();
        } else {
            event = make<NoseDirectionTrackingEvent>();
        }
        test::EventDriver driver(*event);
        driver.bind(with_box ? std::vector<std::string>{"move", "nose_box", "remove_nose_box"}
                             : std::vector<std::string>{"move"},
                    kHead);
        driver.switch_in();
        // The nose is 0.05 from the centre, inside the event's own edge of 0.1. Plain subtraction
        // would give 400 * (0.05 - 0.1) = -20, a step back towards the centre while the nose
        // points left; the step is held at zero instead.
        driver.frame({head("nose_position_gesture", 0.65, 0.5), head("nose_left_gesture", 0.65, 0.5)});
        // Beyond the event's own edge: measured from the configured centre 0.6, not 0.5.
        driver.frame({head("nose_position_gesture", 0.75, 0.5), head("nose_left_gesture", 0.75, 0.5)});
        ASSERT_GE(driver.calls.size(), 2u);
        EXPECT_EQ(driver.calls[0].args[0].get<double>(), 0.0);
        // With the box there is a nose_box call between the two moves, so the second move is at
        // index 2 instead of 1. It is 400 * 0.05 = 20; measured from 0.5 it would have been 60.
        const test::Call& second = driver.calls[with_box ? 2 : 1];
        EXPECT_NEAR(second.args[0].get<double>(), 400 * (0.15 - 0.1), 1e-9);
    }
}

TEST_F(HeadEventTest, DirectionOnlyEventRunsOnlyWhileTheNoseIsOutside) {
    set("events/nose_tracking/scaling_factor", 100);
    set("events/nose_tracking/nose_box_percentage_size", 0.05);
    auto event = make<NoseDirectionTrackingEvent>();
    test::EventDriver driver(*event);
    driver.bind({"move"}, kHead);
    driver.switch_in();
    // The position gesture alone does not start this event: it runs on the direction gestures,
    // unlike the variant that draws a box.
    driver.frame({head("nose_position_gesture", 0.5, 0.5)});
    EXPECT_FALSE(driver.active());
    driver.frame({head("nose_down_gesture", 0.5, 0.75), head("nose_right_gesture", 0.25, 0.75)});
    driver.frame({});
    ASSERT_EQ(driver.calls.size(), 1u);
    // x is 0.25 left of the middle and y 0.25 below it. Less the half-size of 0.05, times 100,
    // that is a step of 20 on each axis, leftward in x and downward in y.
    EXPECT_NEAR(driver.calls[0].args[0].get<double>(), -100 * (0.25 - 0.05), 1e-9);
    EXPECT_NEAR(driver.calls[0].args[1].get<double>(), 100 * (0.25 - 0.05), 1e-9);
}

// ---- scroll and zoom ----

TEST_F(HeadEventTest, ScrollWaitsThenScrollsOutsideTheDeadZone) {
    struct Case {
        const char* name;
        int frames_for_switch;
        double change_direction;
        std::vector<double> nose_y;  // per frame while "nose_scroll_down_gesture" holds
        std::vector<std::string> expected;
    };
    // The amount is the distance from the box centre times change_direction. With the centre at
    // 0.5, heights 0.549 and 0.451 are 0.049 away and scroll nothing, while 0.55 and 0.4 do. The
    // last height gives -0.1 although the "down" gesture holds: the sign comes from the nose, not
    // from the name of the gesture.
    const std::vector<Case> cases = {
        {"waits three frames", 3, 1, {0.7, 0.7, 0.7, 0.7}, {"3:scroll(0.2)", "4:scroll(0.2)"}},
        {"0 scrolls at once", 0, 1, {0.7}, {"1:scroll(0.2)"}},
        {"dead zone", 1, 1, {0.549, 0.55, 0.451, 0.4}, {"2:scroll(0.05)", "4:scroll(-0.1)"}},
        {"reversed", 1, -1, {0.7}, {"1:scroll(-0.2)"}},
        {"never with factor 0", 1, 0, {0.9, 0.1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/nose_scroll/frames_for_switch", c.frames_for_switch);
        set("events/nose_scroll/change_direction", c.change_direction);
        set("events/nose_tracking/nose_box_centre_Y", 0.5);
        auto event = make<NoseScrollEvent>();
        test::EventDriver driver(*event);
        driver.bind({"scroll"}, kHead);
        driver.switch_in();
        for (double y : c.nose_y) driver.frame({head("nose_scroll_down_gesture", 0.5, y)});
        // Stops the case on a wrong number of calls, as the loop below indexes the calls by the
        // expected entries.
        ASSERT_EQ(driver.calls.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const std::string& e = c.expected[i];
            // Entries have the form "3:scroll(0.2)": the part before the colon is the frame, and
            // the number after the bracket is read up to the closing one. It is compared as a
            // number because 0.7 - 0.5 is not exactly 0.2.
            EXPECT_EQ(driver.calls[i].frame, std::stoi(e.substr(0, e.find(':'))));
            EXPECT_NEAR(driver.calls[i].args[0].get<double>(), std::stod(e.substr(e.find('(') + 1)), 1e-9);
        }
    }
}

TEST_F(HeadEventTest, ScrollFollowsARecentredBoxAndRestartsItsWaitOnTheOtherGesture) {
    set("events/nose_scroll/frames_for_switch", 2);
    set("events/nose_scroll/change_direction", 1);
    set("events/nose_tracking/nose_box_centre_Y", 0.5);
    auto event = make<NoseScrollEvent>();
    test::EventDriver driver(*event);
    driver.bind({"scroll"}, kHead);
    driver.switch_in();
    driver.frame({head("nose_scroll_up_gesture", 0.5, 0.3)});
    driver.frame({head("nose_scroll_up_gesture", 0.5, 0.3)});  // -0.2
    set("events/nose_tracking/nose_box_centre_Y", 0.4);
    // The new centre applies in the very next frame, 0.3 - 0.4 = -0.1, and moving the box does not
    // restart the wait.
    driver.frame({head("nose_scroll_up_gesture", 0.5, 0.3)});    // -0.1
    driver.frame({head("nose_scroll_down_gesture", 0.5, 0.6)});  // new gesture: waits
    driver.frame({head("nose_scroll_down_gesture", 0.5, 0.6)});  // 0.2
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_NEAR(driver.calls[0].args[0].get<double>(), -0.2, 1e-9);
    EXPECT_NEAR(driver.calls[1].args[0].get<double>(), -0.1, 1e-9);
    // Frame 4 is missing from the calls: it is the first frame of the other gesture, and a count
    // of 2 lets the scroll begin at frame 5.
    EXPECT_EQ(driver.calls[2].frame, 5);
    EXPECT_NEAR(driver.calls[2].args[0].get<double>(), 0.2, 1e-9);
}

// With the detector's nose height from the head's rest, the scroll is measured from the rest, wherever the
// box is; before a rest is known it scrolls nothing.
TEST_F(HeadEventTest, ScrollMeasuresFromTheHeadsRestWhereTheDetectorGaveIt) {
    struct Case {
        const char* name;
        double nose_y, rest_height;
        bool known;
        std::vector<double> expected;
    };
    // The box centre is 0.5 throughout, so a fallback to it would show: a nose at 0.7 would scroll
    // by 0.2, and the unknown rest with the nose at 0.9 by 0.4. Here the first two cases and the
    // last give nothing, and the others give the height from the rest.
    const std::vector<Case> cases = {
        {"resting low, far from the box centre: nothing", 0.7, 0.0, true, {}},
        {"within the dead zone of the rest", 0.7, 0.049, true, {}},
        {"lowered from the rest", 0.7, 0.08, true, {0.08, 0.08}},
        {"raised from the rest, below the box centre all along", 0.7, -0.1, true, {-0.1, -0.1}},
        {"no rest known yet", 0.9, 0.3, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/nose_scroll/frames_for_switch", 1);
        set("events/nose_scroll/change_direction", 1);
        set("events/nose_tracking/nose_box_centre_Y", 0.5);
        auto event = make<NoseScrollEvent>();
        test::EventDriver driver(*event);
        driver.bind({"scroll"}, kHead);
        driver.switch_in();
        // The first coordinate of the landmark is the height from the rest, the second tells
        // whether a rest is known: 1 for yes, 0 for no.
        const auto position =
            std::make_shared<NosePosition>(0.5, c.nose_y, Coordinates(c.rest_height, c.known ? 1.0 : 0.0));
        for (int i = 0; i < 2; ++i) driver.frame({Held{"head", "nose_scroll_down_gesture", {}, position}});
        ASSERT_EQ(driver.calls.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(driver.calls[i].args[0].get<double>(), c.expected[i], 1e-9);
        }
    }
}

TEST_F(HeadEventTest, ZoomWaitsAtLeastTwoFramesAndMeasuresFromTheBoxCentre) {
    // Pairs of configured count and first zooming frame. Counts of 0 and 1 are raised to 2, while
    // 5 is taken as it stands.
    for (const auto& [configured, first_call] : std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {5, 5}}) {
        SCOPED_TRACE(configured);
        set("events/zoom/frames_for_switch", configured);
        set("events/nose_tracking/nose_box_centre_X", 0.5);
        auto event = make<NoseZoomEvent>();
        EXPECT_EQ(event->frames_for_switch(), first_call);
        test::EventDriver driver(*event);
        driver.bind({"zoom"}, kHead);
        driver.switch_in();
        for (int i = 0; i < 6; ++i) driver.frame({head("nose_zoom_in_gesture", 0.3, 0.5)});
        ASSERT_FALSE(driver.calls.empty());
        EXPECT_EQ(driver.calls[0].frame, first_call);
        EXPECT_NEAR(driver.calls[0].args[0].get<double>(), -0.2, 1e-9);
    }
    // With the box moved right, a nose left of it zooms in (negative), never the other way.
    set("events/zoom/frames_for_switch", 2);
    set("events/nose_tracking/nose_box_centre_X", 0.7);
    auto event = make<NoseZoomEvent>();
    test::EventDriver driver(*event);
    driver.bind({"zoom"}, kHead);
    driver.switch_in();
    driver.frame({head("nose_zoom_in_gesture", 0.6, 0.5)});
    driver.frame({head("nose_zoom_in_gesture", 0.6, 0.5)});
    // Two frames with a count of 2 give one call. Its value is 0.6 - 0.7 = -0.1; measured from 0.5
    // it would be +0.1 and zoom the other way.
    ASSERT_EQ(driver.calls.size(), 1u);
    EXPECT_NEAR(driver.calls[0].args[0].get<double>(), -0.1, 1e-9);
}

// ---- nose box handler and spoken calibration ----

class NoseBoxTest : public HeadEventTest {
protected:
    // Starts each test uncalibrated: both bounds at [0, 0], which means not set, and the size and
    // factor that a reset is expected to bring back.
    void SetUp() override {
        HeadEventTest::SetUp();
        set("events/nose_tracking/nose_box_percentage_size", 0.04);
        set("events/nose_tracking/scaling_factor", 400);
        set("events/nose_tracking/nose_box_centre_X", 0.5);
        set("events/nose_tracking/nose_box_centre_Y", 0.5);
        set("events/nose_tracking/nose_box_up_left_bound", Json::array({0, 0}));
        set("events/nose_tracking/nose_box_bot_right_bound", Json::array({0, 0}));
        set("events/nose_tracking/bound_sensitivity", 1);
    }
    static double get(const char* key) {
        return Config::get_data(std::string("events/nose_tracking/") + key).get<double>();
    }
    // Searches from the newest update backwards, because box drawings and text updates share one
    // list and the last entry may be of the other kind. An empty string means that no text was
    // ever shown.
    std::string last_text() const {
        for (auto it = display.updates.rbegin(); it != display.updates.rend(); ++it) {
            if (it->first == "nose_bound_element") return it->second["direction"].get<std::string>();
        }
        return "";
    }
    // Gives a JSON null when no box was drawn, so a comparison fails with a readable value instead
    // of reading past the list.
    Json last_box() const {
        for (auto it = display.updates.rbegin(); it != display.updates.rend(); ++it) {
            if (it->first == "nose_box_display_element") return it->second;
        }
        return nullptr;
    }
    test::RecordingDisplay display;
};

TEST_F(NoseBoxTest, HandlerDrawsHidesAndRecentres) {
    NoseBox box(display);
    // The constructor already draws the box, with no nose point as none has been seen yet.
    EXPECT_EQ(last_box(), (Json{{"nose_box_size", 0.04}, {"nose_point", nullptr}, {"nose_box_centre", {0.5, 0.5}}}));
    box.update_nose_box(std::vector<double>{0.4, 0.6});
    EXPECT_EQ(last_box()["nose_point"], Json::array({0.4, 0.6}));
    box.remove_nose_box();
    // Hiding is a drawing with all three values null, so the display needs no separate call to
    // take the box away.
    EXPECT_EQ(last_box(), (Json{{"nose_box_size", nullptr}, {"nose_point", nullptr}, {"nose_box_centre", nullptr}}));
    box.update_nose_box_centre({0.6, 0.4});
    EXPECT_EQ(get("nose_box_centre_X"), 0.6);
    EXPECT_EQ(get("nose_box_centre_Y"), 0.4);
    EXPECT_EQ(get("nose_box_percentage_size"), 0.04);
    EXPECT_EQ(last_box()["nose_box_centre"], nullptr);  // moves at the next drawing
    box.update_nose_box();
    EXPECT_EQ(last_box()["nose_box_centre"], Json::array({0.6, 0.4}));
    // A centre needs both coordinates; a single one is refused.
    EXPECT_THROW(box.update_nose_box_centre({0.6}), ValueError);
    // A calibration step without change only shows the text and redraws.
    box.update_nose_box_boundaries(false, {0, 0}, 1);
    EXPECT_EQ(last_text(), "none");
    EXPECT_EQ(get("nose_box_percentage_size"), 0.04);
    EXPECT_EQ(get("scaling_factor"), 400);
}

std::string phrase_of(const std::string& direction) {
    std::string phrase = "nose ";
    phrase.append(direction);
    return phrase;
}

// Says the phrases of a left, a right and a reset event at given nose points, through the real handler.
class SpokenCalibration {
public:
    // The functions bound here keep a pointer to this object, so it must not be copied or moved
    // once built. Left, right and reset are added in this order, which say() relies on for its
    // indexes.
    explicit SpokenCalibration(test::RecordingDisplay& display) : _box(display) {
        for (const char* direction : {"left", "right", "reset"}) {
            const std::string phrase = phrase_of(direction);
            auto event = make<BoundariesNoseBoxEvent>(Json{{"phrase", phrase}, {"direction", direction}});
            auto driver = std::make_unique<test::EventDriver>(*event);
            TriggerFunctions funcs;
            funcs[phrase] =
                TriggerFunction(phrase, {arg("change"), arg("nose_box_centre"), arg("nose_box_adjustment")},
                                [this, phrase](const TriggerArgs& a) {
                                    // The call is noted before it is passed to the handler, so it
                                    // stays on record even if the handler throws.
                                    calls.push_back(phrase + " " + Json(a).dump());
                                    _box.update_nose_box_boundaries(a[0].get<bool>(), a[1].get<std::vector<double>>(),
                                                                    a[2].get<double>());
                                });
            // Bound directly instead of through the driver, so that the phrase reaches the real
            // handler with its three arguments.
            event->set_trigger_functions(funcs);
            event->set_bodypart_names(kSpeechAndHead);
            driver->switch_in();
            _events.push_back(std::move(event));
            // The driver refers to the event, not to the pointer that owns it, so moving both into
            // the vectors leaves that reference valid.
            _drivers.push_back(std::move(driver));
        }
    }
    // One frame with the phrase heard, one without (the speech gesture lasts one frame).
    void say(const char* direction, double x, double y) {
        // Turns the direction into the order of the constructor; whatever is not "left" or "right"
        // is taken as the reset.
        const std::size_t i = std::string(direction) == "left" ? 0 : std::string(direction) == "right" ? 1 : 2;
        // All three drivers get the frame with the nose point, but the phrase goes to one of them,
        // so the other two events see a face and hear nothing.
        for (std::size_t k = 0; k < _drivers.size(); ++k) {
            std::vector<Held> held{head("nose_position_gesture", x, y)};
            if (k == i) held.push_back(speech(phrase_of(direction)));
            _drivers[k]->frame(held);
        }
        // This frame ends the phrase. Without it a second say() with the same direction would look
        // like one long recognition and would not count as new.
        for (auto& d : _drivers) d->frame({head("nose_position_gesture", x, y)});
    }
    std::vector<std::string> calls;

private:
    NoseBox _box;
    std::vector<std::unique_ptr<BoundariesNoseBoxEvent>> _events;
    std::vector<std::unique_ptr<test::EventDriver>> _drivers;
};

TEST_F(NoseBoxTest, SpokenBoundsCentreAndScaleTheBoxFromWhereTheCalibrationBegan) {
    SpokenCalibration c(display);
    c.say("right", 0.75, 0.625);
    EXPECT_EQ(Config::get_data("events/nose_tracking/nose_box_bot_right_bound"), Json::array({0.75, 0.625}));
    // One bound alone gives no box yet: the handler is told that nothing changes, with a filler
    // centre and an adjustment of 1.
    EXPECT_EQ(c.calls, (std::vector<std::string>{"nose right [false,[0,0],1]"}));
    EXPECT_EQ(last_text(), "right");
    c.say("left", 0.25, 0.375);
    // The centre is the middle of the two bounds, (0.25 + 0.75) / 2 and (0.375 + 0.625) / 2. The
    // adjustment is the width, 0.75 - 0.25 = 0.5, times the sensitivity of 1; it turns 0.04 into
    // 0.02 and 400 into 200.
    EXPECT_EQ(c.calls.back(), "nose left [true,[0.5,0.5],0.5]");
    EXPECT_DOUBLE_EQ(get("nose_box_percentage_size"), 0.02);
    EXPECT_DOUBLE_EQ(get("scaling_factor"), 200);
    EXPECT_EQ(last_text(), "both");
    EXPECT_DOUBLE_EQ(last_box()["nose_box_size"].get<double>(), 0.02);
    // A second calibration scales the values the calibration began with, not the shrunk ones.
    c.say("left", 0.15, 0.375);
    // The width is now 0.75 - 0.15 = 0.6. Applied to the starting size it gives 0.024; applied to
    // the shrunk 0.02 it would give 0.012, and each further calibration would shrink the box
    // again.
    EXPECT_NEAR(get("nose_box_percentage_size"), 0.04 * 0.6, 1e-12);
    EXPECT_NEAR(get("scaling_factor"), 400 * 0.6, 1e-9);
    EXPECT_NEAR(get("nose_box_centre_X"), 0.45, 1e-12);
    // Bounds at one horizontal position, or a pixel or two apart, would all but freeze the pointer:
    // refused, nothing changes.
    const Json before = Config::get_data("events/nose_tracking");
    // The right bound is at 0.75, so the widths are 0, 0.001, 0.0025 and 0.0475. The whole section
    // is compared, which also shows that the refused point does not replace the left bound stored
    // before.
    for (const double x : {0.75, 0.749, 0.7475, 0.7025}) {
        SCOPED_TRACE(x);
        c.say("left", x, 0.2);
        EXPECT_EQ(Config::get_data("events/nose_tracking"), before);
    }
    // A width of 0.05 is accepted, just above the 0.0475 refused last.
    c.say("left", 0.70, 0.2);
    EXPECT_NEAR(get("nose_box_percentage_size"), NoseBox::kResetSize * NoseBox::kMinAdjustment, 1e-12)
        << "the smallest adjustment taken";
    // Reset: bounds cleared, size and factor restored, centred on the nose, text gone.
    c.say("reset", 0.3, 0.6);
    EXPECT_EQ(Config::get_data("events/nose_tracking/nose_box_up_left_bound"), Json::array({0, 0}));
    EXPECT_EQ(Config::get_data("events/nose_tracking/nose_box_bot_right_bound"), Json::array({0, 0}));
    EXPECT_EQ(get("nose_box_percentage_size"), 0.04);
    EXPECT_EQ(get("scaling_factor"), 400);
    EXPECT_EQ(get("nose_box_centre_X"), 0.3);
    EXPECT_EQ(get("nose_box_centre_Y"), 0.6);
    EXPECT_EQ(last_text(), "none");
}

TEST_F(NoseBoxTest, ACalibrationInALaterRunDoesNotCompoundWithTheSavedOne) {
    {
        SpokenCalibration first_run(display);
        first_run.say("right", 0.75, 0.625);
        first_run.say("left", 0.25, 0.375);
    }
    ASSERT_DOUBLE_EQ(get("nose_box_percentage_size"), 0.02);
    ASSERT_DOUBLE_EQ(get("scaling_factor"), 200);
    // The next run: a new handler, the bounds and the shrunk values as the stop saved them.
    SpokenCalibration next_run(display);
    // Saying "left" alone is enough, because the right bound 0.75 is read from the settings. The
    // width of 0.6 has to scale 0.04 and 400 although 0.02 and 200 are what the settings now hold.
    next_run.say("left", 0.15, 0.375);
    EXPECT_NEAR(get("nose_box_percentage_size"), 0.04 * 0.6, 1e-12);
    EXPECT_NEAR(get("scaling_factor"), 400 * 0.6, 1e-9);
    // The handler refuses a collapsing adjustment from any caller.
    NoseBox box(display);
    // An adjustment of 0.001 is turned down as a whole: the size stays, and the centre (0.3, 0.3)
    // sent along with it is not stored either.
    box.update_nose_box_boundaries(true, {0.3, 0.3}, 0.001);
    EXPECT_NEAR(get("nose_box_percentage_size"), 0.04 * 0.6, 1e-12);
    EXPECT_NEAR(get("nose_box_centre_X"), 0.45, 1e-12);
}

TEST_F(NoseBoxTest, ANosePointOutsideTheImageStoresACentreInsideIt) {
    NoseBox box(display);
    box.update_nose_box_centre({-0.05, 1.2});
    EXPECT_EQ(get("nose_box_centre_X"), 0.0);
    EXPECT_EQ(get("nose_box_centre_Y"), 1.0);
    SpokenCalibration c(display);
    c.say("right", 1.3, 1.1);
    // The middle of 0.9 and 1.3 is 1.1, which is stored as 1.0. The limit applies to the finished
    // centre: cutting the bounds to the image first would have given 0.95.
    c.say("left", 0.9, 1.25);
    EXPECT_EQ(get("nose_box_centre_X"), 1.0);
    EXPECT_EQ(get("nose_box_centre_Y"), 1.0);
    c.say("reset", -0.2, 0.4);
    EXPECT_EQ(get("nose_box_centre_X"), 0.0);
    EXPECT_EQ(get("nose_box_centre_Y"), 0.4);
    // What the head positions read is in range again.
    EXPECT_NO_THROW(Config::number("events/nose_tracking/nose_box_centre_X", 0.0, 1.0));
    EXPECT_NO_THROW(Config::number("events/nose_tracking/nose_box_centre_Y", 0.0, 1.0));
}

TEST_F(NoseBoxTest, HighSensitivityCapsTheAdjustmentAndOneBoundTwiceOnlyReplacesIt) {
    set("events/nose_tracking/bound_sensitivity", 4);
    SpokenCalibration c(display);
    c.say("left", 0.2, 0.3);
    // The second "left" replaces the first and still leaves one bound, so the centre stays and the
    // text names the left side.
    c.say("left", 0.25, 0.375);
    EXPECT_EQ(Config::get_data("events/nose_tracking/nose_box_up_left_bound"), Json::array({0.25, 0.375}));
    EXPECT_EQ(get("nose_box_centre_X"), 0.5);
    EXPECT_EQ(last_text(), "left");
    c.say("right", 0.75, 0.625);
    // The width of 0.5 times the sensitivity of 4 would be 2, but the adjustment stops at 1.0, so
    // a calibration does not enlarge the box or the factor.
    EXPECT_EQ(c.calls.back(), "nose right [true,[0.5,0.5],1.0]");
    EXPECT_EQ(get("nose_box_percentage_size"), 0.04);
    EXPECT_EQ(get("scaling_factor"), 400);
}

TEST_F(NoseBoxTest, SharedReadersCheckRangeAndType) {
    struct Case {
        const char* key;
        Json value;
        double (*read)();
        const char* error;  // empty: read back as value
    };
    // The range includes both ends, 0 and 1. A wrong type gets the same message as a number out of
    // range, with the value quoted as JSON.
    const Case cases[] = {
        {kNoseBoxCentreXKey, 0.0, nose_box_centre_x_setting, ""},
        {kNoseBoxCentreXKey, 1.0, nose_box_centre_x_setting, ""},
        {kNoseBoxCentreXKey, 1.5, nose_box_centre_x_setting, "must be a number from 0 to 1, got 1.5"},
        {kNoseBoxCentreYKey, 0.25, nose_box_centre_y_setting, ""},
        {kNoseBoxCentreYKey, -0.1, nose_box_centre_y_setting, "must be a number from 0 to 1, got -0.1"},
        {kNoseBoxCentreYKey, "middle", nose_box_centre_y_setting, "must be a number from 0 to 1, got \"middle\""},
        {kNoseBoxSizeKey, 0.04, nose_box_size_setting, ""},
        {kNoseBoxSizeKey, 2, nose_box_size_setting, "must be a number from 0 to 1, got 2"},
        {kNoseBoxSizeKey, nullptr, nose_box_size_setting, "must be a number from 0 to 1, got null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        set(c.key, c.value);
        if (*c.error == '\0') {
            EXPECT_EQ(c.read(), c.value.get<double>());
            continue;
        }
        const std::string what = test::error_text<ValueError>([&] { c.read(); });
        // The message has to name the key in quotes, so that whoever reads it can find the
        // setting.
        EXPECT_NE(what.find(std::string("\"") + c.key + "\""), std::string::npos) << what;
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
        set(c.key, 0.5);
    }
}

TEST_F(NoseBoxTest, BoundReaderTakesTwoNumbersAndRefusesAnythingElse) {
    set(kNoseBoxUpLeftKey, Json::array({0.25, 0.5}));
    const NoseBoxBound b = nose_box_bound_setting(kNoseBoxUpLeftKey);
    EXPECT_EQ(b.x, 0.25);
    EXPECT_EQ(b.y, 0.5);
    EXPECT_TRUE(b.set());
    set(kNoseBoxUpLeftKey, Json::array({0, 0}));
    EXPECT_FALSE(nose_box_bound_setting(kNoseBoxUpLeftKey).set());
    set(kNoseBoxUpLeftKey, Json::array({0, 0.1}));
    // One coordinate other than zero is enough for a bound to count as set; [0, 0] alone stands
    // for not set.
    EXPECT_TRUE(nose_box_bound_setting(kNoseBoxUpLeftKey).set());
    // Too few and too many numbers, text in place of a number, a bare number, null and an object:
    // all of them have to end in the same message.
    const Json bad[] = {Json::array({0.5}),    Json::array({0.1, 0.2, 0.3}),
                        Json::array({"0", 0}), Json(0.5),
                        Json(nullptr),         Json::object()};
    for (const Json& value : bad) {
        SCOPED_TRACE(value.dump());
        set(kNoseBoxBotRightKey, value);
        EXPECT_EQ(test::error_text<ValueError>([&] { nose_box_bound_setting(kNoseBoxBotRightKey); }),
                  std::string(kNoseBoxBotRightKey) + " must be a list of two numbers [x, y], got " + value.dump());
    }
}

TEST_F(NoseBoxTest, HandlerAndSpokenCalibrationRefuseTheSameMalformedBound) {
    NoseBox box(display);
    set(kNoseBoxUpLeftKey, Json::array({0.5}));
    // The bound is checked even though the call says that nothing changes.
    EXPECT_THROW(box.update_nose_box_boundaries(false, {0, 0}, 1), ValueError);
    // The phrase is "right" while the malformed bound is the left one: to calibrate, both have to
    // be read.
    EXPECT_THROW(SpokenCalibration(display).say("right", 0.6, 0.5), ValueError);
}

TEST_F(HeadEventTest, MoveNoseBoxPlacesOnceAtStartAndOncePerPhrase) {
    auto event = make<MoveNoseBoxEvent>(Json{{"phrase", "centre box"}});
    test::EventDriver driver(*event);
    driver.bind({"centre box"}, kSpeechAndHead);
    driver.switch_in();
    // The placement due at start-up stays pending, as there is no nose point to place the box on.
    // Frame 2 makes up for it, and its phrase does not add a second call.
    driver.frame({speech("centre box")});                                           // no face: nothing
    driver.frame({head("nose_position_gesture", 0.4, 0.5), speech("centre box")});  // start-up + phrase: once
    driver.frame({head("nose_position_gesture", 0.4, 0.5), speech("centre box")});  // same recognition held on
    driver.frame({head("nose_position_gesture", 0.4, 0.5)});
    driver.frame({head("nose_position_gesture", 0.6, 0.3), speech("centre box")});  // a new recognition
    driver.frame({head("nose_position_gesture", 0.6, 0.3)});
    EXPECT_EQ(driver.log(), (std::vector<std::string>{"2:centre box([0.4,0.5])", "5:centre box([0.6,0.3])"}));
    // The start-up placement is used up by the first one carried out, so later frames with a face
    // do not move the box without the phrase.
    EXPECT_FALSE(event->setup_nose_box_at_startup);
    // "up" is none of the directions the calibration works with, and an empty phrase could not be
    // told from silence; both are refused when the event is built.
    EXPECT_THROW(make<BoundariesNoseBoxEvent>(Json{{"phrase", "x"}, {"direction", "up"}}), ValueError);
    EXPECT_THROW(make<MoveNoseBoxEvent>(Json{{"phrase", ""}}), ValueError);
}

}  // namespace
}  // namespace gestrel
