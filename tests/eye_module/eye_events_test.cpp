#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "eye_test_support.hpp"
#include "gesture_events/eye_mode_2_event.hpp"
#include "gesture_events/eye_tracking_event.hpp"

namespace gestrel::test {
namespace {

// Runs an eye event like the model: the gesture starts, each frame holds a position and updates the
// event while it is active; every "move" is recorded.
struct EyeEventDriver {
    explicit EyeEventDriver(SimpleGestureEvent& e) : event(e) {
        event.set_trigger_functions({{"move", TriggerFunction(
                                                  "move", {},
                                                  [this](const TriggerArgs& a) {
                                                      moves.emplace_back(a.at(0).get<double>(), a.at(1).get<double>());
                                                  },
                                                  ArgKind::any)}});
        event.set_bodypart_names({{"eye", "eye"}});
    }
    void frame(const EyeRecord& record) {
        if (!gesture) {
            gesture = std::make_shared<ScriptedEyeGesture>();
            event.notify_gesture_activated(gesture);
        }
        gesture->hold(eye_position(record));
        if (event.get_state()) event.update();
    }
    void end() {
        event.notify_gesture_deactivated(gesture);
        gesture.reset();
    }
    SimpleGestureEvent& event;
    std::shared_ptr<ScriptedEyeGesture> gesture;
    std::vector<std::pair<double, double>> moves;
};

class EyeTrackingEventTest : public EyeSettingsTest {};

TEST_F(EyeTrackingEventTest, MovesToTheAveragedGazePointEveryFrame) {
    worked_example_settings();
    set("modules/eye/num_to_denoise", 2);
    EyeTrackingEvent event;
    EyeEventDriver d(event);
    d.frame({});  // the first frame averages its one position
    ASSERT_EQ(d.moves.size(), 1u);
    EXPECT_DOUBLE_EQ(d.moves[0].first, 0.6875);
    EXPECT_NEAR(d.moves[0].second, 4.0 / 9.0, 1e-12);
    // Nose 20 cm further: averaged with the previous frame (depth 70).
    d.frame({.nose = Coordinates(80, 0, 0)});
    ASSERT_EQ(d.moves.size(), 2u);
    EXPECT_DOUBLE_EQ(d.moves[1].first, (16.0 + 7.0) / 32.0) << "t = -70, x cut -7";
    d.frame({.nose = std::nullopt});  // still averaged with the previous nose point
    EXPECT_EQ(d.moves.size(), 3u);
    set("modules/eye/num_to_denoise", 1);
    d.frame({.nose = std::nullopt});  // only this frame: no nose point, no move
    EXPECT_EQ(d.moves.size(), 3u);
    d.frame({.gaze = Coordinates(0.1, 0.15, 0.0)});  // gaze parallel to the screen
    EXPECT_EQ(d.moves.size(), 3u);
    d.end();
    EXPECT_FALSE(event.get_state());
    EXPECT_THROW(event.set_trigger_functions({{"click", TriggerFunction()}}), RuntimeError);
}

TEST(EyeMode2Decisions, AxisAndDirection) {
    const EyeMode2Event::Box box{0.25, 0.75, 0.375, 0.625};  // xmin, xmax, ymin, ymax; 0.5 wide, 0.25 high
    struct Case {
        double x, y;
        std::optional<std::string> direction;  // determine_direction
        std::optional<std::pair<double, double>> grid;
    };
    using P = std::pair<double, double>;
    const std::vector<Case> cases = {
        {0.5, 0.5, std::nullopt, std::nullopt},  // inside
        {0.25, 0.5, "left", P{-10, 0}},          // on the left edge counts as outside
        {0.875, 0.5, "right", P{10, 0}},         // beyond the right edge at mid-height
        {0.5, 0.25, "up", P{0, -10}},            // beyond the top at mid-width
        {0.5, 0.625, "down", P{0, 10}},          // on the bottom edge
        {0.875, 0.6875, "right", P{10, 0}},      // 0.125 / 0.5 beyond x, 0.0625 / 0.25 beyond y: tie -> x
        {0.8125, 0.75, "down", P{0, 10}},        // 0.125 beyond x, 0.5 beyond y
        {0.0, 1.0, "down", P{0, 10}},            // 0.5 beyond x, 1.5 beyond y
        {0.375, 0.375, "up", P{0, -10}},         // inside x, on the top edge
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EyeMode2Event::determine_direction(c.x, c.y, box), c.direction) << c.x << "," << c.y;
        EXPECT_EQ(EyeMode2Event::grid_step(c.x, c.y, box, 10), c.grid) << c.x << "," << c.y;
    }
    EXPECT_EQ(EyeMode2Event::magnet_step("None", 10), std::nullopt);
    EXPECT_EQ(EyeMode2Event::magnet_step("left", 5), (P{-5, 0}));
}

class EyeMode2EventTest : public EyeSettingsTest {
protected:
    void SetUp() override {
        EyeSettingsTest::SetUp();
        worked_example_settings();
        set("modules/eye/num_to_denoise", 1);
        set("modules/eye/Eye_mouse_speed", 10);
        set("handlers/eye_cal_switch/enable", true);
        set("handlers/eye_go/enable", false);
        set("handlers/eye_mode_switch/enable", true);
        set("modules/eye/cons_direction", "");
        // A box around the centre; the worked gaze lands at (0.6875, 0.444).
        set("modules/eye/min_x", 0.3);
        set("modules/eye/max_x", 0.6);
        set("modules/eye/min_y", 0.3);
        set("modules/eye/max_y", 0.7);
    }
};

TEST_F(EyeMode2EventTest, GridStepsTowardsTheGazeAndMagnetKeepsItsDirection) {
    EyeMode2Event event(HeadCalibrator::Services{[] { return 0.0; }, {}, {}});
    EyeEventDriver d(event);
    d.frame({});
    ASSERT_EQ(d.moves.size(), 1u);
    EXPECT_EQ(d.moves[0], (std::pair<double, double>{10, 0})) << "beyond the right edge";
    set("modules/eye/max_x", 0.9);
    d.frame({});
    EXPECT_EQ(d.moves.size(), 1u) << "inside the box: no step";

    // Magnet mode: a gaze inside the box decides nothing, and nothing "None" is stored.
    set("handlers/eye_go/enable", true);
    d.frame({});
    EXPECT_EQ(d.moves.size(), 1u);
    EXPECT_EQ(Config::get_data("modules/eye/cons_direction"), "");
    set("modules/eye/max_x", 0.6);
    d.frame({});
    EXPECT_EQ(Config::get_data("modules/eye/cons_direction"), "right");
    // Once set, the direction holds wherever the user looks, also with the grid switch off.
    set("handlers/eye_mode_switch/enable", false);
    set("modules/eye/max_x", 0.9);
    d.frame({});
    d.frame({.nose = Coordinates(60, 5, 0)});
    ASSERT_EQ(d.moves.size(), 4u);
    EXPECT_EQ(d.moves[3], (std::pair<double, double>{10, 0}));
    // Back in grid mode the direction is cleared in every frame.
    set("handlers/eye_go/enable", false);
    set("handlers/eye_mode_switch/enable", true);
    d.frame({});
    EXPECT_EQ(Config::get_data("modules/eye/cons_direction"), "");
    // Idle: both switches off.
    set("handlers/eye_mode_switch/enable", false);
    set("modules/eye/max_x", 0.6);
    d.frame({});
    EXPECT_EQ(d.moves.size(), 4u);
    // Switches must be booleans.
    set("handlers/eye_go/enable", "maybe");
    EXPECT_THROW(d.frame({}), TypeError);
}

}  // namespace
}  // namespace gestrel::test
