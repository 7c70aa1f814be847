// The virtual game controller against the recording desktop, and frame scripts of the game hand
// events (joystick button and wrist, two-hand driving, aiming, swipe, slash, web-shooter).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "gesture_event_handlers/gaming_joystick.hpp"
#include "gesture_events/gun_move_event.hpp"
#include "gesture_events/hand_drive_event.hpp"
#include "gesture_events/joystick_event.hpp"
#include "gesture_events/mr_swipe_event.hpp"
#include "gesture_events/samurai_swipe_event.hpp"
#include "gesture_events/spiderman_thwip.hpp"
#include "hand_event_test_support.hpp"
#include "platform/recording_desktop.hpp"

namespace gestrel::test {
namespace {

using Log = std::vector<std::string>;
using platform::XusbReport;

// ---- the controller --------------------------------------------------------------------------

class JoystickTest : public ::testing::Test {
protected:
    // Installs the recording desktop before a test creates a pad, so that reports land in rec.
    // set_desktop hands back the one it replaces, which is kept for TearDown. The bus must connect
    // here because the tests create pads without connecting it themselves.
    void SetUp() override {
        rec = std::make_shared<platform::RecordingDesktop>();
        previous = platform::set_desktop(rec);
        ASSERT_EQ(rec->controller_bus_connect(), platform::ControllerError::none);
    }
    // Puts the earlier desktop back, so that a later test in the same process does not run against
    // this fixture's recorder.
    void TearDown() override { platform::set_desktop(previous); }
    std::vector<XusbReport> reports() const { return rec->controller_reports(); }

    std::shared_ptr<platform::RecordingDesktop> rec;
    std::shared_ptr<platform::Desktop> previous;
};

// An expected report with only button bits set. Sticks and triggers keep their rest values, so
// comparing whole reports also catches an axis that moved by accident.
XusbReport buttons(std::uint16_t bits) {
    XusbReport r;
    r.wButtons = bits;
    return r;
}

TEST_F(JoystickTest, ButtonsSticksAndTriggersReachTheDriverAsSpecified) {
    GamingJoystick pad;
    ASSERT_EQ(reports(), std::vector<XusbReport>{XusbReport{}}) << "creation sends the all-rest report once";

    // Unknown names press nothing but still send a report: one from creation plus these two makes
    // the three counted below.
    pad.press_action("A");   // names are case-sensitive
    pad.press_action("lb");  // not a button name
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(reports().back(), XusbReport{});

    // Two presses and a single release must leave the button up. Code that counted presses would
    // still show it held here.
    pad.press_action("a");
    pad.press_action("a");
    pad.release_action("a");
    EXPECT_EQ(reports().back(), XusbReport{}) << "presses are not counted";

    // Held buttons combine as bits, 0x0001 for up and 0x0004 for left, so the second press must
    // keep the first.
    pad.press_action("up");
    pad.press_action("left");
    EXPECT_EQ(reports().back(), buttons(0x0001 | 0x0004));
    pad.release_action("up");
    pad.release_action("left");

    // A trigger value is only stored and travels with the next report. The zero stick move below
    // exists to force that report out, and it must then carry the 200.
    const auto before = reports().size();
    pad.joystick_left_trigger(200);
    EXPECT_EQ(reports().size(), before) << "a trigger alone sends nothing";
    pad.joystick_left_move(0, 0);
    XusbReport expected;
    expected.bLeftTrigger = 200;
    EXPECT_EQ(reports().back(), expected);

    // The expected report is reused, so this also checks that the left trigger is still 200 when
    // the right stick moves.
    pad.joystick_right_move(32767, -32767);
    expected.sThumbRX = 32767;
    expected.sThumbRY = -32767;
    EXPECT_EQ(reports().back(), expected) << "the left stick stays untouched";

    // Both values exceed a signed 16-bit axis. A plain narrowing of 40000 would give -25536 and
    // throw the stick to the opposite side. The limits are uneven: 32767 upwards, -32768
    // downwards.
    pad.joystick_left_move(40000, -40000);  // out of range: clamped, never wrapped round
    EXPECT_EQ(reports().back().sThumbLX, 32767);
    EXPECT_EQ(reports().back().sThumbLY, -32768);
}

// The inner scopes matter: each pad must be destroyed before the recorder is read, because the
// final rest report and the unplugging come from the destructor.
TEST_F(JoystickTest, DestructionLetsEverythingGoThenUnplugs) {
    {
        GamingJoystick pad;
        pad.press_action("b");
        pad.joystick_right_trigger(90);
        pad.joystick_left_move(1000, 2000);
    }
    EXPECT_EQ(reports().back(), XusbReport{});
    {
        // Triggers zeroed but never sent: the driver still shows the pressed trigger.
        GamingJoystick pad;
        // The trigger goes out with the press and the release of "a", but the later zero is only
        // stored. The pad's own values are then at rest while the last report sent still says 120,
        // so the destructor cannot skip its report just because its own values are zero.
        pad.joystick_left_trigger(120);
        pad.press_action("a");
        pad.release_action("a");
        pad.joystick_left_trigger(0);
        ASSERT_EQ(reports().back().bLeftTrigger, 120);
    }
    EXPECT_EQ(reports().back(), XusbReport{});
    const auto calls = rec->calls();
    ASSERT_FALSE(calls.empty());
    // Unplugging must come last. The rest report has to reach the target while it is still plugged
    // in.
    EXPECT_EQ(calls.back().name, "controller_target_remove");
}

TEST_F(JoystickTest, FailuresAreErrorsWithTheBusText) {
    // The failure is armed before construction, because the attachment check happens inside the
    // constructor.
    rec->fail_next("controller_target_is_attached", 1);
    try {
        GamingJoystick pad;
        FAIL() << "an unattached target must fail";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "The virtual game controller could not be plugged in through /dev/uinput.");
    }
    // This pad is built outside a try block, so the test relies on the armed failure having been
    // used up by the first pad.
    GamingJoystick pad;
    // Armed only after the pad exists. Creation sends a report of its own, and a failure armed
    // earlier would hit that one outside the try block.
    rec->fail_next("controller_target_update",
                   static_cast<std::uint32_t>(platform::ControllerError::bus_access_failed));
    try {
        pad.press_action("x");
        FAIL() << "a failed update must fail";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "VIGEM_ERROR_BUS_ACCESS_FAILED");
    }
}

// ---- joystick events ----------------------------------------------------------------------------

TEST_F(HandEventTest, JoystickButtonPressHoldsOneButtonPerHold) {
    // One scripted run. Each character of the script is one step, and the number before the colon
    // in an expected entry is the step at which the call was made, counted from 1.
    struct Case {
        const char* name;
        std::vector<std::string> bound;
        std::string script;  // "G" gesture held, "." not, "R" event removed
        Log expected;
    };
    // In ".GGG.." the press falls on step 2, where the hold begins, and the release on step 5, the
    // first step without the gesture. A removal takes a step number too, so "GGR" releases at 3.
    // In "G.R" the release was already sent at 2 and must not be repeated.
    const std::vector<Case> cases = {
        {"one-frame hold", {"press", "release"}, "G.", {"1:press(\"a\")", "2:release(\"a\")"}},
        {"long hold: one press, one release", {"press", "release"}, ".GGG..", {"2:press(\"a\")", "5:release(\"a\")"}},
        {"only release bound", {"release"}, "GG.G.", {"3:release(\"a\")", "5:release(\"a\")"}},
        {"removed while held releases", {"press", "release"}, "GGR", {"1:press(\"a\")", "3:release(\"a\")"}},
        {"removed while not held sends nothing", {"press", "release"}, "G.R", {"1:press(\"a\")", "2:release(\"a\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh event and driver for each case, so that neither a held button nor the step count
        // carries over.
        JoystickButtonPressEvent event("a", "fist");
        EventDriver driver(event);
        driver.bind(c.bound, {{"Right", "hand"}});
        driver.switch_in();
        EXPECT_TRUE(driver.active()) << "the state is always true";
        for (char f : c.script) {
            if (f == 'R') {
                driver.remove();
            } else {
                driver.frame(f == 'G' ? std::vector<Held>{{"Right", "fist"}} : std::vector<Held>{});
            }
        }
        EXPECT_EQ(driver.log(), c.expected);
    }
}

// The open hand with its knuckle placed so that the tilts are (fb, lr).
Points tilted(double fb, double lr) {
    // Wrist at the origin and a power-of-two height, so the tilts come out exactly as given.
    Points p = open_hand();
    // Dividing the knuckle's x and z by its y gives the tilts back. For lr = 0.25, x is -0.125 and
    // -0.125 / -0.5 is exactly 0.25. The rounding cases need this exactness, since a tiny error
    // would move a value off the halfway point.
    const double dy = -0.5;
    p.insert_or_assign("wrist", Coordinates(0.0, 0.0, 0.0));
    p.insert_or_assign("middle_base", Coordinates(lr * dy, dy, fb * dy));
    return p;
}

TEST_F(HandEventTest, JoystickWristMapsTiltsToSticksAndTriggers) {
    // One tilt held for three frames, with the calls expected from it. An empty list means that
    // the tilt must send nothing at all.
    struct Case {
        const char* name;
        std::string analog, mode, sw;
        double ratio;  // every ratio
        double fb, lr;
        Log expected;  // calls on the third frame of the hold
    };
    // Stick values are tilt / ratio * 32767, with left/right negated: 0.0876 / 0.5 * 32767 =
    // 5740.8 gives 5741, and lr = 0.25 gives -16383.5, which rounds to the even -16384. Triggers
    // use 255: 0.3 / 0.6 * 255 = 127.5 gives 128. The pressed trigger is sent first and the other
    // is then set to 0, so the order in the list counts.
    const std::vector<Case> cases = {
        {"inside the stick dead zone", "sticks", "default", "on", 0.5, 0.0875, 0, {}},
        {"just past it", "sticks", "default", "on", 0.5, 0.0876, 0, {"3:stick_move(0,5741)"}},
        {"left/right opens the gate for both axes",
         "sticks",
         "default",
         "on",
         0.5,
         0.05,
         0.1,
         {"3:stick_move(-6553,3277)"}},
        {"halfway rounds to even", "sticks", "default", "on", 0.5, 0, 0.25, {"3:stick_move(-16384,0)"}},
        {"forward clipped", "sticks", "default", "on", 0.5, 0.8, 0, {"3:stick_move(0,32767)"}},
        {"backward", "sticks", "default", "on", 0.5, -0.2, 0, {"3:stick_move(0,-13107)"}},
        {"switch off", "sticks", "default", "off", 0.5, 0.5, 0.5, {}},
        {"trigger default, outwards",
         "triggers",
         "default",
         "on",
         0.6,
         0,
         0.3,
         {"3:joystick_left_trig(128)", "3:joystick_right_trig(0)"}},
        {"trigger swap, leaning right is outwards",
         "triggers",
         "swap",
         "on",
         0.6,
         0,
         -0.3,
         {"3:joystick_left_trig(128)", "3:joystick_right_trig(0)"}},
        {"trigger default, inwards",
         "triggers",
         "default",
         "on",
         0.6,
         0,
         -0.3,
         {"3:joystick_right_trig(128)", "3:joystick_left_trig(0)"}},
        {"trigger dead zone ignores forward tilt", "triggers", "default", "on", 0.6, 0.9, 0.15, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("events/joystick/settings/frames_for_switch", 3);
        // All six ratios are given the same value, so these cases cannot tell which ratio is used
        // for which direction. The settings are written before the event is constructed.
        for (const char* r :
             {"stick_left", "stick_right", "stick_forward", "stick_backward", "trigger_outwards", "trigger_inwards"}) {
            set(std::string("events/joystick/ratios/") + r, c.ratio);
        }
        JoystickWristEvent event(c.analog, "open_palm", c.sw, c.mode);
        EventDriver driver(event);
        driver.bind({"stick_move", "joystick_left_trig", "joystick_right_trig"}, {{"Right", "hand"}});
        driver.switch_in();
        // Three frames match frames_for_switch, so only the last one may send. Calls on frame 1 or
        // 2 would show up as extra entries in the log.
        for (int i = 0; i < 3; ++i) driver.frame({{"Right", "open_palm", tilted(c.fb, c.lr)}});
        EXPECT_EQ(driver.log(), c.expected);
    }
}

// The second argument is the ratio for positive values and the third the one for negative values.
// The result is value / ratio * limit, rounded and kept within plus or minus the limit.
TEST(JoystickScale, RoundsHalfToEvenAndClipsPerSide) {
    // Rounding halves away from zero would give 3 here, and truncating would give 3 for the next
    // line. Only half-to-even satisfies both.
    EXPECT_EQ(JoystickWristEvent::scale(0.5, 1.0, 1.0, 5), 2) << "2.5 goes to the even neighbour";
    EXPECT_EQ(JoystickWristEvent::scale(0.7, 1.0, 1.0, 5), 4) << "3.5 goes to the even neighbour";
    EXPECT_EQ(JoystickWristEvent::scale(-0.5, 1.0, 1.0, 5), -2);
    EXPECT_EQ(JoystickWristEvent::scale(3.0, 1.0, 0.1, 255), 255) << "positive side uses its own ratio";
    // -0.05 / 0.1 * 255 = -127.5, which goes to the even -128. With the positive ratio of 1.0 it
    // would be about -13.
    EXPECT_EQ(JoystickWristEvent::scale(-0.05, 1.0, 0.1, 255), -128);
    EXPECT_EQ(JoystickWristEvent::scale(-3.0, 1.0, 1.0, 255), -255);
}

// The wait before the first stick call has a floor of two frames, so settings 0 and 1 behave like
// 2.
TEST_F(HandEventTest, JoystickWristWaitsForTheHoldAndRestsWhenRemoved) {
    for (int setting : {0, 1, 5}) {
        SCOPED_TRACE(setting);
        set("events/joystick/settings/frames_for_switch", setting);
        JoystickWristEvent event("sticks", "open_palm", "on", "default");
        EventDriver driver(event);
        driver.bind({"stick_move"}, {{"Right", "hand"}});
        driver.switch_in();
        for (int i = 0; i < 6; ++i) driver.frame({{"Right", "open_palm", tilted(0.5, 0)}});
        driver.frame({});  // the gesture ends: the stick stays where it was
        // Six frames of the pose give calls from frame first to frame 6: five calls for settings 0
        // and 1, two for setting 5. The empty seventh frame adds none, which the size check
        // confirms.
        const int first = std::max(2, setting);
        // An assertion that stops the test, because front() on an empty vector is undefined
        // behaviour.
        ASSERT_FALSE(driver.calls.empty());
        EXPECT_EQ(driver.calls.front().frame, first);
        EXPECT_EQ(driver.calls.size(), static_cast<std::size_t>(6 - first + 1));
        // Removal counts as step 8, after six pose frames and one empty frame. The stick was left
        // deflected at the end of the gesture, so without this call it would stay pushed over.
        driver.remove();
        EXPECT_EQ(driver.log().back(), "8:stick_move(0,0)") << "removal centres a deflected stick";
    }
    // Triggers pressed when the mode changes are released; a degenerate hand moves nothing.
    set("events/joystick/settings/frames_for_switch", 2);
    JoystickWristEvent event("triggers", "open_palm", "on", "default");
    EventDriver driver(event);
    driver.bind({"joystick_left_trig", "joystick_right_trig"}, {{"Right", "hand"}});
    driver.switch_in();
    // With wrist and knuckle at the same height, the divisor of both tilts is zero, so there is no
    // usable tilt. Two such frames are enough to pass the wait, so the silence comes from the
    // hand's shape and not from the hold count.
    Points flat = open_hand();
    flat.insert_or_assign("middle_base", Coordinates(0.6, 0.8, 0.0));  // same height as the wrist
    driver.frame({{"Right", "open_palm", flat}});
    driver.frame({{"Right", "open_palm", flat}});
    EXPECT_TRUE(driver.calls.empty());
    // This frame sends at once, which shows that the flat frames counted towards the hold. Had
    // they reset it, this would be frame 1 of 2 and send nothing. The tilt of 2.0 is clipped to
    // the full 255.
    driver.frame({{"Right", "open_palm", tilted(0, 2.0)}});
    driver.remove();
    EXPECT_EQ(driver.log(), (Log{"3:joystick_left_trig(255)", "3:joystick_right_trig(0)", "4:joystick_left_trig(0)",
                                 "4:joystick_right_trig(0)"}));
}

// Both mistakes must surface early: a missing output at bind time, and a ratio of zero, which
// would be a divisor, in the constructor.
TEST_F(HandEventTest, JoystickWristRefusesUnboundOutputsAndBadRatios) {
    JoystickWristEvent sticks("sticks", "open_palm", "on", "default");
    EventDriver driver(sticks);
    EXPECT_THROW(driver.bind({"joystick_left_trig"}, {{"Right", "hand"}}), RuntimeError);
    set("events/joystick/ratios/stick_left", 0);
    EXPECT_THROW(JoystickWristEvent("sticks", "open_palm", "on", "default"), ValueError);
}

// ---- two-hand driving ----------------------------------------------------------------------------

Points knuckle_at(double x, double y) { return with(open_hand(), "middle_base", Coordinates(x, y, 0.0)); }

// Fixes the roles for the driving tests: Left is the off hand and Right the dominant hand,
// matching the names given to bind.
std::vector<Held> drive(const Points& off, const Points& dom) {
    return {{"Left", "hand_drive", off}, {"Right", "hand_drive", dom}};
}

TEST_F(HandEventTest, HandDriveRotationJudgesTiltTimesDistance) {
    // Within this test, this name hides the buttons() helper used for the controller reports.
    const Json buttons = {{"Left", "a"}, {"Right", "d"}};
    // The 5 is the threshold for angle times distance. The first pair below has an angle of 14.04
    // and hands 0.447 apart, so 6.28 and a turn. The second has the same slope and angle, but the
    // hands are only 0.335 apart, so 4.71 and no turn. The hand with the larger y names the
    // direction.
    HandDriveRotateEvent event(buttons, 5);
    EXPECT_NEAR(HandDriveRotateEvent::calculate_angles({0.3, 0.6, 0}, {0.7, 0.4, 0}), 14.04, 0.01);
    EXPECT_EQ(event.check_direction({0.3, 0.6, 0}, {0.7, 0.4, 0}), "Left");
    EXPECT_EQ(event.check_direction({0.35, 0.4, 0}, {0.65, 0.55, 0}), std::nullopt) << "product 4.71";
    EXPECT_EQ(event.check_direction({0.3, 0.5, 0}, {0.7, 0.5, 0}), std::nullopt) << "level hands";
    // Coinciding hands have neither a slope nor a distance, and must give no direction instead of
    // an invalid number.
    EXPECT_EQ(event.check_direction({0.5, 0.5, 0}, {0.5, 0.5, 0}), std::nullopt) << "one point";
    EXPECT_EQ(event.check_direction({0.3, 0.4, 0}, {0.7, 0.6, 0}), "Right");

    EventDriver driver(event);
    driver.bind({"press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
    driver.switch_in();
    const auto left = drive(knuckle_at(0.3, 0.6), knuckle_at(0.7, 0.4));
    const auto right = drive(knuckle_at(0.3, 0.4), knuckle_at(0.7, 0.6));
    driver.frame(left);
    driver.frame(left);
    // The two buttons are handled Left first whichever way the turn changes. Switching to Right
    // therefore releases before pressing, while switching back presses first, so both keys are
    // down for a moment.
    driver.frame(right);                                            // "release" Left, then "press" Right, in map order
    driver.frame(left);                                             // "press" Left before "release" Right
    driver.frame({{"Right", "hand_drive", knuckle_at(0.7, 0.6)}});  // one hand drops: release once
    // Step 6 must leave no entry: the release already went out at step 5, when the first hand
    // dropped.
    driver.frame({});
    driver.frame(left);
    driver.remove();  // the mode changes while Left is held
    EXPECT_EQ(driver.log(), (Log{"1:press(\"a\")", "3:release(\"a\")", "3:press(\"d\")", "4:press(\"a\")",
                                 "4:release(\"d\")", "5:release(\"a\")", "7:press(\"a\")", "8:release(\"a\")"}));
}

TEST_F(HandEventTest, HandDriveForwardBackwardAndUpDown) {
    // Thumb distance / knuckle distance: the open hand's knuckles are 0.2 apart.
    auto thumb = [](double gap) { return with(open_hand(), "thumb_tip", Coordinates(0.40, 0.36 + gap, 0.0)); };
    const Json buttons = {{"Up", "w"}, {"Down", "s"}};
    {
        HandDriveForwardBackwardEvent event(buttons, 0.3);
        EventDriver driver(event);
        driver.bind({"press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        driver.switch_in();
        driver.frame(drive(thumb(0.2), thumb(0.05)));   // dom thumb: 0.25 < 0.3 -> Up
        driver.frame(drive(thumb(0.05), thumb(0.05)));  // both: Down wins ("Up" released after, map order)
        driver.frame(drive(thumb(0.08), thumb(0.2)));   // neither below 0.3: released
        // The thumb gap is zero as well, so a careless division would be 0 / 0, and a test on the
        // gap alone would press Down. The fourth frame must add nothing to the log.
        Points no_knuckles = thumb(0.0);
        no_knuckles.insert_or_assign("pinky_base", no_knuckles.at("index_base"));
        driver.frame(drive(no_knuckles, thumb(0.2)));  // zero knuckle width never counts
        // Up is handled before Down, so the change at step 2 logs the release of "w" ahead of the
        // press of "s".
        EXPECT_EQ(driver.log(), (Log{"1:press(\"w\")", "2:release(\"w\")", "2:press(\"s\")", "3:release(\"s\")"}));
    }
    {
        // Places the pinky tip dx to the side of its upper joint at the same height, so only the
        // sign of dx decides. The off hand means Down when its tip lies right of the joint, the
        // dominant hand Up when its tip lies left. Both comparisons are strict.
        auto pinky = [](double dx) {
            Points p = open_hand();
            const Coordinates j = p.at("pinky_upperj");
            return with(p, "pinky_tip", Coordinates(j.x() + dx, j.y(), 0.0));
        };
        HandDriveUpDownEvent event(buttons);
        EventDriver driver(event);
        driver.bind({"press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
        driver.switch_in();
        driver.frame(drive(pinky(0.05), pinky(0.05)));   // off tip right of its joint: Down
        driver.frame(drive(pinky(0.0), pinky(-0.05)));   // off level, dom tip left: Up
        driver.frame(drive(pinky(-0.05), pinky(0.05)));  // neither
        driver.frame(drive(pinky(0.0), pinky(0.0)));     // level on both hands counts for neither
        EXPECT_EQ(driver.log(), (Log{"1:press(\"s\")", "2:press(\"w\")", "2:release(\"s\")", "3:release(\"w\")"}));
    }
    // Binding press without release must be refused, since a key could then go down with no way to
    // let it up.
    HandDriveUpDownEvent unbound(buttons);
    EventDriver driver(unbound);
    EXPECT_THROW(driver.bind({"press"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}}), RuntimeError);
}

// ---- aiming, swipe, slash, web-shooter -----------------------------------------------------------

TEST_F(HandEventTest, GunMoveFollowsThePalmEveryFrame) {
    GunMoveEvent event;
    EventDriver driver(event);
    driver.bind({"move"}, {{"Right", "hand"}});
    driver.switch_in();
    // The coordinates lie outside 0 to 1 on purpose: they must be passed on unclamped, with z
    // dropped. The second identical frame shows that a palm at rest is still reported.
    const Points outside = with(open_hand(), "palm_center", Coordinates(-0.1, 1.2, 0.3));
    driver.frame({{"Right", "gun_move", outside}});
    driver.frame({{"Right", "gun_move", outside}});
    driver.frame({});
    EXPECT_EQ(driver.log(), (Log{"1:move(-0.1,1.2)", "2:move(-0.1,1.2)"}));
    GunMoveEvent unbound;
    EventDriver unbound_driver(unbound);
    EXPECT_THROW(unbound_driver.bind({}, {{"Right", "hand"}}), RuntimeError);
}

Points tip_at(double x, double y) { return with(open_hand(), "middle_tip", Coordinates(x, y, 0.0)); }

TEST_F(HandEventTest, MRSwipeStartsInTheCentreThenPressesAndRepeats) {
    // A path of the middle fingertip, one point per frame, with the calls expected from it. The
    // centre band runs from 0.35 to 0.65.
    struct Case {
        const char* name;
        bool horizontal;
        double sensitivity;
        std::vector<std::pair<double, double>> tips;
        Log expected;
    };
    // The first step out of the band calls press with the direction as its argument, and later
    // frames call the direction's own trigger. With sensitivity 1, a press at 3 skips frame 4 and
    // repeats from 5; with 0 it repeats on the next frame. Both x and y must be in the band to
    // start, but afterwards only the chosen axis counts, as the last vertical point shows.
    const std::vector<Case> cases = {
        {"outside first, then centre, then right held",
         true,
         1,
         {{0.9, 0.5}, {0.5, 0.5}, {0.9, 0.5}, {0.9, 0.5}, {0.9, 0.5}, {0.9, 0.5}},
         {"3:press(\"right\")", "5:right", "6:right"}},
        {"x in band but y outside never starts", true, 0, {{0.5, 0.9}, {0.9, 0.9}}, {}},
        {"edges: max is in the band, min is the left side",
         true,
         0,
         {{0.5, 0.5}, {0.65, 0.5}, {0.35, 0.5}},
         {"3:press(\"left\")"}},
        {"straight across restarts the count",
         true,
         0,
         {{0.5, 0.5}, {0.1, 0.5}, {0.9, 0.5}, {0.9, 0.5}},
         {"2:press(\"left\")", "3:press(\"right\")", "4:right"}},
        {"back to the band and out again presses again",
         true,
         5,
         {{0.5, 0.5}, {0.1, 0.5}, {0.5, 0.5}, {0.1, 0.5}},
         {"2:press(\"left\")", "4:press(\"left\")"}},
        {"vertical: larger y is up",
         false,
         0,
         {{0.5, 0.5}, {0.5, 0.9}, {0.1, 0.2}},
         {"2:press(\"up\")", "3:press(\"down\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MRSwipeEvent event(c.horizontal, c.sensitivity, 0.35, 0.65);
        EventDriver driver(event);
        driver.bind({"press", "left", "right", "up", "down"}, {{"Right", "hand"}});
        driver.switch_in();
        for (const auto& [x, y] : c.tips) driver.frame({{"Right", "mr_swipe", tip_at(x, y)}});
        EXPECT_EQ(driver.log(), c.expected);
    }
    // A new gesture must pass through the centre again.
    MRSwipeEvent event(true, 0, 0.35, 0.65);
    EventDriver driver(event);
    driver.bind({"press", "left", "right"}, {{"Right", "hand"}});
    driver.switch_in();
    driver.frame({{"Right", "mr_swipe", tip_at(0.5, 0.5)}});
    driver.frame({});
    driver.frame({{"Right", "mr_swipe", tip_at(0.9, 0.5)}});
    EXPECT_TRUE(driver.calls.empty());
}

// Thumb-index spread over pinky length (the open hand's pinky is 0.2 long).
Points spread(double s) {
    Points p = open_hand();
    const Coordinates i = p.at("index_tip");
    return with(p, "thumb_tip", Coordinates(i.x() - s, i.y(), 0.0));
}

TEST_F(HandEventTest, SamuraiSwipeMovesThenPressesOnSpread) {
    SamuraiSwipeEvent event(0.5);
    EventDriver driver(event);
    driver.bind({"move", "press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
    driver.switch_in();                                       // no gesture at switch-in: nothing
    // The off hand drives only while the dominant hand makes no gesture. On the next frame the
    // dominant hand takes over, and its narrow spread releases the press although the off hand is
    // still spread.
    driver.frame({{"Left", "samurai_swipe", spread(0.15)}});  // off hand drives; 0.75 > 0.5
    driver.frame(
        {{"Left", "samurai_swipe", spread(0.15)}, {"Right", "samurai_swipe", spread(0.1)}});  // dom drives: 0.48
    driver.frame({{"Right", "samurai_swipe", spread(0.15)}});
    driver.remove();
    const Log log = driver.log();
    // The move comes before the press within a frame, so the press happens at the new position.
    // Frame 2 moves first and releases second.
    const Log expected = {"1:move(0.5,0.18)", "1:press", "2:move(0.5,0.18)", "2:release",
                          "3:move(0.5,0.18)", "3:press", "4:release"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(event.current_hand(), "dom_hand");

    // The hand leaves with the press held: one release, and none when the event goes.
    SamuraiSwipeEvent leaving(0.5);
    EventDriver d3(leaving);
    d3.bind({"move", "press", "release"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
    d3.switch_in();
    d3.frame({{"Right", "samurai_swipe", spread(0.15)}});
    d3.frame({});
    d3.frame({});
    d3.remove();
    EXPECT_EQ(d3.log(), (Log{"1:move(0.5,0.18)", "1:press", "2:release"}));

    // A hand of zero length never presses.
    SamuraiSwipeEvent degenerate(0.5);
    EventDriver d2(degenerate);
    d2.bind({"move", "press"}, {{"Right", "dom_hand"}, {"Left", "off_hand"}});
    d2.switch_in();
    // Tip and base of the pinky coincide, so its length as a divisor is zero. The press is
    // suppressed, but the pointer must still follow the hand.
    Points p = spread(0.15);
    p.insert_or_assign("pinky_tip", p.at("pinky_base"));
    d2.frame({{"Right", "samurai_swipe", p}});
    EXPECT_EQ(d2.log(), (Log{"1:move(0.5,0.18)"}));
}

// Fingertips for the web-shooter: index and pinky tips c apart, middle and ring spread by a and b.
Points thwip(bool index_right_of_pinky, double ratio) {
    Points p = open_hand();
    const double ix = index_right_of_pinky ? 0.7 : 0.3, px = index_right_of_pinky ? 0.3 : 0.7;
    p.insert_or_assign("index_tip", Coordinates(ix, 0.2, 0.0));
    p.insert_or_assign("pinky_tip", Coordinates(px, 0.2, 0.0));
    p.insert_or_assign("middle_tip", Coordinates(ix, 0.2 - 0.4 * ratio, 0.0));
    p.insert_or_assign("ring_tip", Coordinates(px, 0.2 - 0.4 * ratio, 0.0));
    return p;
}

TEST_F(HandEventTest, SpidermanThwipPressesByPalmOrientation) {
    const Json buttons = {{"thwip_1", "e"}, {"thwip_2", "q"}};
    SpidermanThwipEvent event(buttons, 0.6, true);
    EventDriver driver(event);
    driver.bind({"press", "release"}, {{"Right", "hand"}});
    driver.switch_in();
    driver.frame({{"Right", "spiderman_thwip", thwip(true, 0.8)}});   // palm up: thwip_1
    driver.frame({{"Right", "spiderman_thwip", thwip(true, 0.8)}});   // nothing new
    // Turning the palm changes the key without the gesture ending. The old key has to be released
    // before the new one is pressed, or both would be held.
    driver.frame({{"Right", "spiderman_thwip", thwip(false, 0.8)}});  // palm down: release e, press q
    driver.frame({{"Right", "spiderman_thwip", thwip(false, 0.5)}});  // below the threshold: release
    driver.frame({{"Right", "spiderman_thwip", thwip(false, 0.8)}});
    driver.frame({});  // gesture ends: release once
    driver.frame({{"Right", "spiderman_thwip", thwip(true, 0.8)}});
    driver.remove();  // removed while held
    EXPECT_EQ(driver.log(), (Log{"1:press(\"e\")", "3:release(\"e\")", "3:press(\"q\")", "4:release(\"q\")",
                                 "5:press(\"q\")", "6:release(\"q\")", "7:press(\"e\")", "8:release(\"e\")"}));

    // A missing key name must fail at construction, not at the first shot in that orientation.
    EXPECT_THROW(SpidermanThwipEvent(Json{{"thwip_2", "q"}}, 0.6, true), KeyError);
    // Equal x: facing down for the right hand, up for the left.
    for (bool right : {true, false}) {
        SpidermanThwipEvent e(buttons, 0.6, right);
        EventDriver d(e);
        d.bind({"press", "release"}, {{"Right", "hand"}});
        d.switch_in();
        Points p = thwip(true, 0.8);
        // The tips now coincide, so the finger gap is zero and the spread has no finite ratio. The
        // check therefore reads the chosen key and does not rely on a press being logged.
        p.insert_or_assign("pinky_tip", Coordinates(0.7, 0.2, 0.0));  // same x as the index tip
        d.frame({{"Right", "spiderman_thwip", p}});
        EXPECT_EQ(e.key_to_press(), right ? "thwip_2" : "thwip_1");
    }
}

// The slash, web-shooter and driving poses: one already held when the game mode is switched in presses
// nothing until it ends and is made again after its hand was seen without it for 15 frames (a shorter
// opening is a flicker of the same holding); one made after the switch presses at once.
TEST_F(HandEventTest, AGamePoseHeldAtTheSwitchPressesOnlyWhenMadeAgain) {
    const Json drive_buttons = {{"Up", "w"}, {"Down", "s"}};
    Points down = open_hand();  // the off hand's pinky tip right of its joint: Down
    const Coordinates joint = down.at("pinky_upperj");
    down.insert_or_assign("pinky_tip", Coordinates(joint.x() + 0.05, joint.y(), 0.0));
    // One game pose with what is needed to run it. The event is made by a function because each
    // case needs a new one; a press or a remembered holding would otherwise leak into the next
    // case.
    struct Game {
        const char* name;
        std::function<std::unique_ptr<SimpleGestureEvent>()> make;
        BodypartNames hands;
        std::vector<std::string> triggers;
        std::vector<Held> pose;
    };
    // The driving pose shapes only the off hand, so Down is the direction that presses; the
    // dominant hand is a plain open hand.
    const std::vector<Game> games = {
        {"slash",
         [] { return std::make_unique<SamuraiSwipeEvent>(0.5); },
         {{"Right", "dom_hand"}, {"Left", "off_hand"}},
         {"move", "press", "release"},
         {{"Right", "samurai_swipe", spread(0.15)}}},
        {"web-shooter",
         [] {
             return std::make_unique<SpidermanThwipEvent>(Json{{"thwip_1", "e"}, {"thwip_2", "q"}}, 0.6, true);
         },
         {{"Right", "hand"}},
         {"press", "release"},
         {{"Right", "spiderman_thwip", thwip(true, 0.8)}}},
        {"driving",
         [&] { return std::make_unique<HandDriveUpDownEvent>(drive_buttons); },
         {{"Right", "dom_hand"}, {"Left", "off_hand"}},
         {"press", "release"},
         drive(down, open_hand())},
    };
    struct Case {
        const char* name;
        bool held_at_switch;
        int open_frames;  // after 2 frames of the pose; then the pose again
        int pressed_at;   // frame of the first press, counted from the switch; 0: none
    };
    // Held, with 15 open frames: 2 + 15 frames pass after the switch, so the pose returns on frame
    // 18 and presses there. With 3 open frames it still counts as the old holding, and 0 stands
    // for no press. The last case has one extra empty frame, 2 + 1 + 15, so its first pose frame
    // is 19.
    const Case cases[] = {
        {"held at the switch, opened for 15 frames and made again", true, 15, 18},
        {"held at the switch, opened for 3 frames and made again", true, 3, 0},
        {"made after the switch: on its first frame", false, 15, 19},
    };
    for (const Game& game : games) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(game.name) + ": " + c.name);
            auto event = game.make();
            EventDriver driver(*event);
            driver.bind(game.triggers, game.hands);
            // One frame before the switch lets the event see whether the pose is already being
            // held. It must come before switch_in.
            driver.frame(c.held_at_switch ? game.pose : std::vector<Held>{}, false);
            driver.switch_in();
            for (int i = 0; i < 2; ++i) driver.frame(c.held_at_switch ? game.pose : std::vector<Held>{});
            if (!c.held_at_switch) driver.frame({});
            for (int i = 0; i < c.open_frames; ++i) driver.frame({});
            for (int i = 0; i < 2; ++i) driver.frame(game.pose);
            int pressed_at = 0;
            for (const Call& call : driver.calls) {
                // The driver also counted the frame before the switch, hence the minus 1. Only
                // "press" is looked at, because the slash event sends moves as well.
                if (pressed_at == 0 && call.trigger == "press") pressed_at = call.frame - 1;
            }
            EXPECT_EQ(pressed_at, c.pressed_at);
        }
    }
}

}  // namespace
}  // namespace gestrel::test
