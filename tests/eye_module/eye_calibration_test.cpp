/*
 * Drives the eye calibration with scripted gaze and a hand-moved clock, so that minutes of looking
 * about pass without waiting. The first tests call the calibrator directly, frame by frame,
 * through an introduction, four measured directions and the storing or refusal of the box. The
 * next group reaches the same calibrator through the grid mode's event, where the face can vanish,
 * the switch can flip and the mode can be left. The fixtures share one clock, one list of beeps
 * and one recording display, which the calibrator reaches through the services handed to it. The
 * last tests draw the instruction panel itself and compare its pixels.
 */
#include "eye_module/eye_calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "eye_test_support.hpp"
#include "gesture_events/eye_mode_2_event.hpp"
#include "view/eye_calibration_element.hpp"

namespace gestrel::test {
namespace {

// Keeps each update in order; the readers look only at the newest one, so a text is not looked up
// in an earlier update.
struct RecordingDisplay : Display {
    void update_display_element(const std::string& name, const Json& properties) override {
        updates.emplace_back(name, properties);
    }
    std::vector<std::pair<std::string, Json>> updates;
    // False before the first update, and also when the newest update carries no "visible" entry.
    bool visible() const { return !updates.empty() && updates.back().second.value("visible", false); }
    // Needs at least one update, and the newest must hold "lines" with that index; the first entry
    // of a line is its text.
    std::string text(int line) const { return updates.back().second["lines"][line][0].get<std::string>(); }
};

class EyeCalibrationTest : public EyeSettingsTest {
protected:
    // The two settings come after the base set-up and the worked example so that they have the
    // last word. The switch starts off because a calibration that succeeds turns it on, which the
    // tests check.
    void SetUp() override {
        EyeSettingsTest::SetUp();
        worked_example_settings();
        set("modules/eye/num_to_denoise", 1);
        set("handlers/eye_cal_switch/enable", false);
    }
    // The callbacks hold pointers into the fixture, so a calibrator must not be used after the
    // fixture is gone. They read the clock at the time of each call, so moving `now` is enough to
    // let time pass.
    HeadCalibrator::Services services() {
        return {[this] { return now; },
                [this](unsigned f, unsigned ms) {
                    beeps.push_back({f, ms, now});
                },
                [this] { return &display; }};
    }
    // The gaze that lands at screen fractions (x, y) with the worked settings and the nose at depth 60:
    // x = (16 + 60 gx) / 32 and y = (60 gy - 1) / 18.
    static EyeRecord looking_at(double x, double y) {
        // The inverse of the two formulas above. For (0.8, 0.2) the gaze is (25.6 - 16) / 60 =
        // 0.16 and (3.6 + 1) / 60 = 0.0767, which map back to 25.6 / 32 = 0.8 and 3.6 / 18 = 0.2.
        return {.gaze = Coordinates((32 * x - 16) / 60, (18 * y + 1) / 60, -1.0)};
    }
    // Holds the record for `seconds` of frames at 25 per second, calling the calibration each frame.
    HeadCalibrator::Step run(HeadCalibrator& cal, const std::shared_ptr<ScriptedEyeGesture>& gesture,
                             const EyeRecord& r, double seconds) {
        HeadCalibrator::Step step = cal.step();
        // Rounded, not cut off, so that a quotient falling just short of a whole number does not
        // lose a frame.
        for (int i = 0, n = static_cast<int>(std::lround(seconds / 0.04)); i < n; ++i) {
            // The time comes from a frame count that runs on from call to call, so steps of 0.04
            // do not add up rounding errors and the next run continues where this one stopped. The
            // first frame is stamped 100.00.
            now = 100 + 0.04 * frames++;
            gesture->hold(eye_position(r));
            step = cal.calibrate(gesture);
        }
        return step;
    }

    struct Beep {
        unsigned frequency, duration;
        double at;
    };
    double now = 100;
    // Counts the frames of run() only; play() in the derived fixture moves `now` itself. A test
    // using both would see the clock jump.
    long frames = 0;
    std::vector<Beep> beeps;
    RecordingDisplay display;
};

TEST_F(EyeCalibrationTest, MeasuresFreshGazeInEachDirectionAndStoresNumbers) {
    HeadCalibrator cal(services());
    auto gesture = std::make_shared<ScriptedEyeGesture>();
    // 200 frames, stamped 100.00 to 107.96: the last is one frame short of the 8 seconds, so the
    // next frame is the one that starts the first direction.
    EXPECT_EQ(run(cal, gesture, looking_at(0.5, 0.5), 8.0), HeadCalibrator::Step::introduction);
    EXPECT_TRUE(display.visible());
    EXPECT_EQ(display.text(0), "EYE CALIBRATION PHASE");
    EXPECT_EQ(display.text(3), "and top, right, bottom and left edge of the screen. ");
    EXPECT_TRUE(beeps.empty()) << "the introduction has no beep";

    struct Look {
        double x, y;
        const char* look;
        const char* edge;
    };
    // In the order the calibrator asks for them. The four edge values differ and the other
    // coordinate stays at 0.5, so a swapped edge or axis would show in the stored numbers.
    const std::vector<Look> looks = {{0.5, 0.2, "LOOK UP", "the TOP edge"},
                                     {0.8, 0.5, "LOOK RIGHT", "the RIGHT edge"},
                                     {0.5, 0.9, "LOOK DOWN", "the BOTTOM edge"},
                                     {0.1, 0.5, "LOOK LEFT", "the LEFT edge"}};
    for (std::size_t i = 0; i < looks.size(); ++i) {
        // The frame that starts the direction, then its first second, still show the previous gaze: the
        // first second must not count.
        const EyeRecord before = i == 0 ? looking_at(0.5, 0.5) : looking_at(looks[i - 1].x, looks[i - 1].y);
        run(cal, gesture, before, 0.04);
        EXPECT_EQ(beeps.size(), i + 1);
        EXPECT_EQ(display.text(1), looks[i].look);
        EXPECT_EQ(display.text(4), looks[i].edge);
        run(cal, gesture, before, 1.0);
        // 49 frames, which with the 1 and the 25 before make 75, or 3 seconds. For the first
        // direction: start at 108.00, old gaze up to 109.00, new gaze from 109.04 to 110.96; the
        // frame at 111.00 belongs to the next direction.
        run(cal, gesture, looking_at(looks[i].x, looks[i].y), 1.96);
    }
    // The frame 3 seconds after the last direction began ends the measurement and stores the box.
    run(cal, gesture, looking_at(0.1, 0.5), 0.04);
    EXPECT_EQ(cal.step(), HeadCalibrator::Step::done);
    EXPECT_FALSE(display.visible());
    EXPECT_EQ(beeps[0].frequency, 2500u);
    EXPECT_EQ(beeps[0].duration, 500u);
    const auto number = [](const char* key) { return Config::get_data(key); };
    // The type is checked before the values: a number kept as text would not pass.
    ASSERT_TRUE(number("modules/eye/min_y").is_number_float());
    EXPECT_NEAR(number("modules/eye/min_y").get<double>(), 0.2, 1e-6);
    EXPECT_NEAR(number("modules/eye/max_x").get<double>(), 0.8, 1e-6);
    EXPECT_NEAR(number("modules/eye/max_y").get<double>(), 0.9, 1e-6);
    EXPECT_NEAR(number("modules/eye/min_x").get<double>(), 0.1, 1e-6);
    EXPECT_EQ(Config::get_data("handlers/eye_cal_switch/enable"), true);
}

// 76 frames without a nose point: the first starts UP and the last, 3 seconds later, closes it
// with nothing to measure. After another 76 frames the failure message must have given way to the
// introduction.
TEST_F(EyeCalibrationTest, AMeasurementWithoutSamplesFailsAndStartsAgain) {
    HeadCalibrator cal(services());
    auto gesture = std::make_shared<ScriptedEyeGesture>();
    run(cal, gesture, looking_at(0.5, 0.5), 8.0);
    // While looking up the face loses its nose point: no sample.
    EXPECT_EQ(run(cal, gesture, {.nose = std::nullopt}, 3.04), HeadCalibrator::Step::failed);
    EXPECT_NE(cal.last_message().find("looking UP"), std::string::npos);
    EXPECT_NE(display.text(1).find("looking UP"), std::string::npos);
    EXPECT_EQ(Config::get_data("modules/eye/min_y"), 0.35) << "nothing written";
    EXPECT_EQ(Config::get_data("handlers/eye_cal_switch/enable"), false);
    EXPECT_EQ(run(cal, gesture, looking_at(0.5, 0.5), 3.04), HeadCalibrator::Step::introduction);
    EXPECT_EQ(display.text(1), "The next screen will show you calibration instructions.");
}

// A box the grid mode could not steer by (a user who did not look where the panels said) is refused: the
// earlier box and the switch stay, the panel and the log say why, and the calibration starts again.
TEST_F(EyeCalibrationTest, ABoxTooSmallInvertedOrOffTheScreenIsRefusedAndTheEarlierOneKept) {
    struct Case {
        const char* name;
        double min_x, max_x, min_y, max_y;
        const char* refusal;  // null: accepted
    };
    // The accepted rows mark what must stay allowed: a box 0.12 wide and high, and a reach of 0.2
    // past an edge. The refused ones include a width of 0.04, a height of 0.0012 and a reach of
    // 0.3. In "mostly right of the screen" just 0.15 of the 0.35 width is on the screen. The
    // sliver also lies wholly above the screen, yet the message has to name its height.
    const std::vector<Case> cases = {
        {"where the panels say", 0.25, 0.75, 0.25, 0.75, nullptr},
        {"a small box, still a tenth of the screen", 0.40, 0.52, 0.44, 0.56, nullptr},
        {"reaching a little beyond the left edge", -0.2, 0.6, 0.2, 0.8, nullptr},
        {"a sliver above the screen", 0.25, 0.75, -0.2546, -0.2534, "of the screen high"},
        {"left and right swapped", 0.7, 0.3, 0.25, 0.75, "looking LEFT was not left of looking RIGHT"},
        {"up and down swapped", 0.25, 0.75, 0.75, 0.25, "looking UP was not above looking DOWN"},
        {"too narrow", 0.48, 0.52, 0.25, 0.75, "of the screen wide"},
        {"mostly right of the screen", 0.85, 1.2, 0.25, 0.75, "mostly off the screen"},
        {"far above the screen", 0.25, 0.75, -0.3, 0.9, "far beyond the screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, because an accepted one leaves its own box behind and the switch
        // on.
        for (const char* key : {"modules/eye/min_x", "modules/eye/min_y"}) Config::get_editor().update(key, Json(0.35));
        for (const char* key : {"modules/eye/max_x", "modules/eye/max_y"}) Config::get_editor().update(key, Json(0.65));
        Config::get_editor().update("handlers/eye_cal_switch/enable", Json(false));
        HeadCalibrator cal(services());
        auto gesture = std::make_shared<ScriptedEyeGesture>();
        // 201 frames: the last is stamped 8 seconds after the first and starts the measuring. The
        // clock is not set back between cases, so each calibrator counts from its own first frame.
        ASSERT_EQ(run(cal, gesture, looking_at(0.5, 0.5), 8.04), HeadCalibrator::Step::measuring);
        // Indexed by direction_index(), so the order must stay up, right, down, left.
        const std::vector<std::pair<double, double>> looks = {
            {0.5, c.min_y}, {c.max_x, 0.5}, {0.5, c.max_y}, {c.min_x, 0.5}};
        // Each frame looks where the direction being measured asks, until the calibration ends.
        for (int frame = 0; frame < 25 * 20 && cal.step() == HeadCalibrator::Step::measuring; ++frame) {
            // The loop stops after 500 frames, 20 seconds against the 12 that four directions
            // need, so a calibration that never ends fails the checks below and does not hang. The
            // look is chosen before the call, so the frame that starts a direction still carries
            // the previous one; the uncounted first second absorbs that.
            const auto [x, y] = looks.at(static_cast<std::size_t>(cal.direction_index()));
            run(cal, gesture, looking_at(x, y), 0.04);
        }
        const auto value = [](const char* key) { return Config::get_data(key).get<double>(); };
        if (c.refusal == nullptr) {
            EXPECT_EQ(cal.step(), HeadCalibrator::Step::done) << cal.last_message();
            EXPECT_NEAR(value("modules/eye/min_x"), c.min_x, 1e-6);
            EXPECT_NEAR(value("modules/eye/max_y"), c.max_y, 1e-6);
            EXPECT_EQ(Config::get_data("handlers/eye_cal_switch/enable"), true);
            continue;
        }
        EXPECT_EQ(cal.step(), HeadCalibrator::Step::failed);
        EXPECT_NE(cal.last_message().find("Eye calibration refused: "), std::string::npos) << cal.last_message();
        EXPECT_NE(cal.last_message().find(c.refusal), std::string::npos) << cal.last_message();
        EXPECT_NE(cal.last_message().find("the earlier box is kept"), std::string::npos);
        EXPECT_EQ(display.text(1), "The calibration was refused:");
        EXPECT_NE(display.text(2).find(c.refusal), std::string::npos) << display.text(2);
        // All four edges are compared, so a box written in part before the refusal would show.
        EXPECT_EQ(value("modules/eye/min_x"), 0.35);
        EXPECT_EQ(value("modules/eye/max_x"), 0.65);
        EXPECT_EQ(value("modules/eye/min_y"), 0.35);
        EXPECT_EQ(value("modules/eye/max_y"), 0.65);
        EXPECT_EQ(Config::get_data("handlers/eye_cal_switch/enable"), false);
        EXPECT_EQ(run(cal, gesture, looking_at(0.5, 0.5), 3.04), HeadCalibrator::Step::introduction)
            << "it starts again";
    }
}

// The grid mode's event played as the model plays it: gesture notices, then an update while active.
class GridModeCalibrationTest : public EyeCalibrationTest {
protected:
    // The event is a member of this derived fixture and so is destroyed before the display, clock
    // and beeps that its services point to.
    void SetUp() override {
        EyeCalibrationTest::SetUp();
        set("handlers/eye_mode_switch/enable", true);
        event = std::make_unique<EyeMode2Event>(services());
        event->set_trigger_functions(
            {{"move", TriggerFunction(
                          "move", {}, [this](const TriggerArgs&) { ++moves; }, ArgKind::any)}});
        event->set_bodypart_names({{"eye", "eye"}});
    }
    // Frames of 40 ms with the face (looking at (0.5, 0.2)) or without it (the gesture ends).
    void play(int frames, bool face) {
        for (int i = 0; i < frames; ++i) {
            now += 0.04;
            // Each return of the face makes a new gesture object, which gets its position before
            // the event is told of it.
            if (face && !gesture) {
                gesture = std::make_shared<ScriptedEyeGesture>();
                gesture->hold(eye_position(looking_at(0.5, 0.2)));
                event->notify_gesture_activated(gesture);
                active = event->get_state();
            } else if (face) {
                gesture->hold(eye_position(looking_at(0.5, 0.2)));
            } else if (gesture) {
                // Told once, on the first frame without a face; later frames of the gap only reach
                // update(). The event may stay active after this notice, which is why its state is
                // read again.
                event->notify_gesture_deactivated(gesture);
                gesture.reset();
                active = event->get_state();
            }
            // The state is read after the update too, since the event can end itself there, as it
            // does when a gap grows too long.
            if (active) {
                event->update();
                active = event->get_state();
            }
        }
    }
    static int seconds(double s) { return static_cast<int>(std::lround(s / 0.04)); }

    std::unique_ptr<EyeMode2Event> event;
    std::shared_ptr<ScriptedEyeGesture> gesture;
    bool active = false;
    int moves = 0;
};

TEST_F(GridModeCalibrationTest, ShortGapsWithoutAFaceAreBridgedAndALongOneRestartsWithAMessage) {
    // 205 frames: the 201st starts UP, so 4 more of its frames have passed when the face goes.
    play(seconds(8.2), true);
    ASSERT_EQ(event->calibrator().step(), HeadCalibrator::Step::measuring);
    ASSERT_EQ(event->calibrator().direction_index(), 0);
    // A webcam drops the face for a few frames: the event stays, the measurement goes on.
    play(HeadCalibrator::kFaceGapFrames, false);
    EXPECT_TRUE(active);
    EXPECT_EQ(event->calibrator().step(), HeadCalibrator::Step::measuring);
    EXPECT_EQ(display.text(1), "LOOK UP");
    play(seconds(3.0), true);
    // The time before and during the gap counts towards the 3 seconds. Had UP begun again with the
    // returning face, its 75th frame would be just 2.96 seconds in and the index still 0.
    EXPECT_EQ(event->calibrator().direction_index(), 1) << "the measurement of UP was not started again";
    EXPECT_TRUE(event->calibrator().last_message().empty());

    // One frame more than that: the calibration stops and says so on its panel.
    play(HeadCalibrator::kFaceGapFrames + 1, false);
    EXPECT_FALSE(active);
    EXPECT_FALSE(event->calibrator().running());
    EXPECT_TRUE(display.visible()) << "the panel stays to say what happened";
    EXPECT_EQ(display.text(1), "Your face was lost from view.");
    EXPECT_EQ(display.text(3), "The calibration starts again when your face is back.");
    EXPECT_NE(event->calibrator().last_message().find("face was lost"), std::string::npos);
    // UP had already been measured when the face was lost, so this also shows that no edge is
    // stored before all four are done.
    EXPECT_EQ(Config::get_data("modules/eye/min_y"), 0.35) << "nothing written";
    EXPECT_EQ(Config::get_data("handlers/eye_cal_switch/enable"), false);
    // The face is back: a new calibration from its introduction.
    play(1, true);
    EXPECT_EQ(event->calibrator().step(), HeadCalibrator::Step::introduction);
    EXPECT_EQ(display.text(1), "The next screen will show you calibration instructions.");
    play(seconds(7.5), true);
    EXPECT_EQ(event->calibrator().step(), HeadCalibrator::Step::introduction) << "the introduction lasts 8 s again";
    EXPECT_EQ(moves, 0) << "no step while calibrating";
}

TEST_F(GridModeCalibrationTest, TurningTheSwitchOnStopsTheCalibrationAndTheNextStartsAfresh) {
    play(seconds(9.0), true);
    ASSERT_EQ(event->calibrator().step(), HeadCalibrator::Step::measuring);
    // The calibration switch is flipped in mid-measurement (the right fist).
    set("handlers/eye_cal_switch/enable", true);
    play(1, true);
    EXPECT_FALSE(display.visible()) << "the panel goes";
    EXPECT_FALSE(event->calibrator().running());
    // Longer than the whole introduction, so a calibration that came back on its own would have
    // time to show its panel.
    play(seconds(10.0), true);
    EXPECT_FALSE(display.visible());
    // Flipped back later: the introduction is shown for its whole 8 seconds, not resumed.
    set("handlers/eye_cal_switch/enable", false);
    play(1, true);
    EXPECT_TRUE(display.visible());
    EXPECT_EQ(display.text(1), "The next screen will show you calibration instructions.");
    play(seconds(7.5), true);
    EXPECT_EQ(event->calibrator().step(), HeadCalibrator::Step::introduction);
    // Brings the time since the switch went off to about 8.5 seconds, past the introduction. The
    // face was there throughout, so the fresh start comes from the switch and not from a new
    // gesture.
    play(seconds(1.0), true);
    EXPECT_EQ(event->calibrator().step(), HeadCalibrator::Step::measuring);
    EXPECT_EQ(display.text(1), "LOOK UP");
}

TEST_F(GridModeCalibrationTest, LeavingTheModeInMidCalibrationHidesThePanel) {
    play(seconds(2.0), true);
    ASSERT_TRUE(display.visible());
    // No update follows, so the panel has to be hidden within this call.
    event->force_deactivate();
    EXPECT_FALSE(display.visible());
    EXPECT_FALSE(event->calibrator().running());
}

}  // namespace
}  // namespace gestrel::test

namespace gestrel::test {
namespace {

// A frame of 270 rows is scaled by 480 / 270, which makes its 480 columns 853. One that already
// has 480 rows keeps its width, so 640 columns and the panel's 640 give 1280.
TEST(EyeCalibrationElement, JoinsThePanelToAFrameOfAnyHeight) {
    EyeCalibrationElement element;
    cv::Mat frame(270, 480, CV_8UC3, cv::Scalar(50, 60, 70));
    cv::Mat untouched = frame.clone();
    element.update(Json::object());
    element.update_display(frame);
    EXPECT_EQ(frame.size(), untouched.size()) << "hidden: the frame stays as it is";

    element.update(Json{{"visible", true}, {"lines", HeadCalibrator::direction_lines("UP")}});
    element.update_display(frame);
    ASSERT_EQ(frame.rows, 480);
    EXPECT_EQ(frame.cols, 853 + 640) << "the frame scaled to 480 rows, then the panel";
    EXPECT_EQ(frame.at<cv::Vec3b>(240, 400), cv::Vec3b(50, 60, 70));
    const cv::Mat panel = frame(cv::Rect(853, 0, 640, 480));
    // countNonZero takes a single channel, so the panel is reshaped; the count is of channel
    // values, not of pixels.
    EXPECT_GT(cv::countNonZero(panel.reshape(1)), 1000) << "the texts are drawn";
    EXPECT_EQ(panel.at<cv::Vec3b>(470, 630), cv::Vec3b(0, 0, 0)) << "on black";

    cv::Mat vga(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    element.update_display(vga);
    EXPECT_EQ(vga.size(), cv::Size(1280, 480));
}

// The panel is kept between frames while its lines stay, and drawn anew as soon as they change.
TEST(EyeCalibrationElement, ThePanelFollowsItsLinesFromFrameToFrame) {
    EyeCalibrationElement element;
    // Each call uses a new frame, because update_display widens the one it is given. At 480 rows
    // nothing is scaled and the panel starts at column 640.
    const auto panel_for = [&](const Json& lines) {
        element.update(Json{{"visible", true}, {"lines", lines}});
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(9, 9, 9));
        element.update_display(frame);
        return cv::Mat(frame(cv::Rect(640, 0, 640, 480))).clone();
    };
    const cv::Mat up = panel_for(HeadCalibrator::direction_lines("UP"));
    // NORM_INF is the largest difference in any channel, so 0 means the two panels are equal in
    // every pixel.
    EXPECT_EQ(cv::norm(panel_for(HeadCalibrator::direction_lines("UP")), up, cv::NORM_INF), 0);
    const cv::Mat down = panel_for(HeadCalibrator::direction_lines("DOWN"));
    EXPECT_GT(cv::norm(down, up, cv::NORM_INF), 0) << "new lines, a new panel";
    // Draws the lines independently of the element: each holds text, x, y, scale and a colour of
    // three values. Font, thickness 2 and anti-aliasing must match the element's own drawing, so a
    // change there has to be made here too. Remains of the UP texts under the DOWN ones would fail
    // the comparison.
    cv::Mat fresh(480, 640, CV_8UC3, cv::Scalar::all(0));
    for (const Json& l : HeadCalibrator::direction_lines("DOWN")) {
        cv::putText(fresh, l[0].get<std::string>(), cv::Point(l[1].get<int>(), l[2].get<int>()),
                    cv::FONT_HERSHEY_SIMPLEX, l[3].get<double>(),
                    cv::Scalar(l[4][0].get<double>(), l[4][1].get<double>(), l[4][2].get<double>()), 2, cv::LINE_AA);
    }
    EXPECT_EQ(cv::norm(down, fresh, cv::NORM_INF), 0) << "the panel as drawn from its lines";
    element.update(Json{{"visible", false}});
    cv::Mat hidden(480, 640, CV_8UC3);
    element.update_display(hidden);
    EXPECT_EQ(hidden.size(), cv::Size(640, 480));
    // The last panel drawn was DOWN, so one kept across the hiding without a look at its lines
    // would fail here.
    EXPECT_EQ(cv::norm(panel_for(HeadCalibrator::direction_lines("UP")), up, cv::NORM_INF), 0)
        << "shown again with other lines than the last";
}

}  // namespace
}  // namespace gestrel::test
