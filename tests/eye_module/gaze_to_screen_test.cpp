/*
 * Checks how a gaze direction and a nose position become a point on the screen, expressed as
 * fractions of its width and height. The first tests drive the converter with settings built in
 * place and cover its single steps, the corrections and the inputs that give no point. The later
 * ones cover the averaging of several eye positions and the function that combines such averages
 * with the current settings. One worked example, which lands at 0.6875 across, recurs in both
 * groups.
 */
#include "eye_module/gaze_to_screen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/errors.hpp"
#include "eye_test_support.hpp"

namespace gestrel::test {
namespace {

// The 32 by 18 screen and the 1920 by 1080 monitor have the same aspect, so here the result is the
// plain fraction of the screen, with no extra scaling.
GazeScreenSettings worked() {
    GazeScreenSettings s;
    s.screen_w = 32;
    s.screen_h = 18;
    s.camera_h = 1;
    s.monitor_width = 1920;
    s.monitor_height = 1080;
    return s;
}

TEST(Gaze2Screen, WorkedExampleStepByStep) {
    const Gaze2Screen c(worked());
    const std::array<double, 3> nose = {60, 0, 0}, gaze = {0.1, 0.15, -1};
    const auto n = c.nose_process(nose);
    EXPECT_EQ(n, (std::array<double, 3>{0, 0, 60}));
    const auto g = Gaze2Screen::gaze_process(gaze);
    EXPECT_EQ(g, (std::array<double, 3>{0.1, 0.15, 1}));
    // In numbers, the cut is the nose minus distance times gaze: 0 - 60 * 0.1 = -6 and 0 - 60 *
    // 0.15 = -9.
    const auto [x, y] = c.point2screen(n, g);
    EXPECT_DOUBLE_EQ(x, -6);
    EXPECT_DOUBLE_EQ(y, -9);
    // x is turned round and counted from the screen's left edge, 32 / 2 + 6 = 22; y is turned
    // round and loses the camera height, 9 - 1 = 8.
    const auto [xs, ys] = c.convert2screen(x, y);
    EXPECT_DOUBLE_EQ(xs, 22);
    EXPECT_DOUBLE_EQ(ys, 8);
    // 22 * 1920 / 32 = 1320 and 8 * 1080 / 18 = 480.
    const auto [xp, yp] = c.convert2pixel(xs, ys);
    EXPECT_DOUBLE_EQ(xp, 1320);
    EXPECT_DOUBLE_EQ(yp, 480);
    const auto r = c.get_coor(gaze, nose);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first, 0.6875);
    EXPECT_NEAR(r->second, 4.0 / 9.0, 1e-12);
}

TEST(Gaze2Screen, CorrectionBranchesAndCouplings) {
    GazeScreenSettings s = worked();
    s.x_l_coefficient = 2;
    s.x_r_coefficient = 3;
    s.x_bias = 0.5;
    s.x_r_y_coefficient = 0.1;
    s.y_coefficient = 1.5;
    s.y_x_coefficient = 0.01;
    const Gaze2Screen c(s);
    struct Case {
        std::array<double, 3> nose;  // processed (x, y, z)
        double x, y;                 // expected corrected cut
    };
    // gaze (0, 0, 1) keeps the cut at the nose's x, y
    const std::vector<Case> cases = {
        {{0, 4, 60}, 0 * 2 + 0.5, 4 * 1.5 + 0.01 * 0.5 * 4},     // x = 0: left branch
        {{3, -4, 60}, 3 * 2 + 0.5, -4 * 1.5 + 0.01 * 6.5 * -4},  // x > 0
        {{-3, -4, 60}, -3 * 3 + 0.5 + 0.1 * -3 * -4, -4 * 1.5 + 0.01 * std::abs(-9 + 0.5 + 1.2) * -4},  // x < 0
    };
    // The y coupling uses the size of the already corrected x, so x has to be corrected first. For
    // the nose at (-3, -4), x becomes -9 + 0.5 + 1.2 = -7.3, and y becomes -6 + 0.01 * 7.3 * -4 =
    // -6.292.
    for (const Case& k : cases) {
        const auto [x, y] = c.point2screen(k.nose, {0, 0, 1});
        EXPECT_NEAR(x, k.x, 1e-12);
        EXPECT_NEAR(y, k.y, 1e-12);
    }
    // A screen of another aspect than the monitor scales x by (w/h)/(W/H) and y by its inverse.
    GazeScreenSettings wide = worked();
    wide.screen_h = 16;
    const Gaze2Screen cw(wide);
    const auto r = cw.get_coor({0.1, 0.15, -1}, {60, 0, 0});
    ASSERT_TRUE(r);
    // The ratio is 2 / 1.7778 = 1.125, which gives 0.6875 * 1.125 = 0.7734 for x and 0.5 / 1.125 =
    // 0.4444 for y.
    const double ratio = (32.0 / 16.0) / (1920.0 / 1080.0);
    EXPECT_NEAR(r->first, 22.0 / 32.0 * ratio, 1e-12);
    EXPECT_NEAR(r->second, 8.0 / 16.0 / ratio, 1e-12);
}

TEST(Gaze2Screen, NoCutOrNoFiniteResultGivesNothing) {
    const Gaze2Screen c(worked());
    EXPECT_FALSE(c.get_coor({0.1, 0.2, 0.0}, {60, 0, 0})) << "gaze parallel to the screen";
    EXPECT_FALSE(c.get_coor({std::numeric_limits<double>::quiet_NaN(), 0, -1}, {60, 0, 0}));
    GazeScreenSettings no_monitor = worked();
    no_monitor.monitor_width = 0;
    EXPECT_FALSE(Gaze2Screen(no_monitor).get_coor({0.1, 0.15, -1}, {60, 0, 0}));
    // The cut is at x = 60, so the point lies at 16 - 60 = -44 on the screen, left of its edge.
    const auto beyond = c.get_coor({-1, 0, -1}, {60, 0, 0});
    ASSERT_TRUE(beyond);
    EXPECT_LT(beyond->first, 0.0) << "points beyond the screen are not clamped";
}

TEST(DenoiseEyePositions, AveragesCountedPositions) {
    const auto p = [](std::optional<Coordinates> gaze, std::optional<Coordinates> nose, bool box = true) {
        return eye_position({.head_box = box, .gaze = gaze, .nose = nose});
    };
    struct Case {
        const char* name;
        std::vector<PositionPtr> positions;
        std::vector<double> gaze;
        std::vector<double> nose;
    };
    // Gaze and nose are averaged with separate counts: a position without a nose still counts for
    // the gaze, so the gaze is divided by 2 and the nose by 1. An average with nothing to count is
    // an empty vector, not zeros.
    const std::vector<Case> cases = {
        {"two full",
         {p(Coordinates(1, 2, 3), Coordinates(10, 20, 30)), p(Coordinates(3, 4, 5), Coordinates(30, 40, 50))},
         {2, 3, 4},
         {20, 30, 40}},
        {"second without nose",
         {p(Coordinates(1, 2, 3), Coordinates(10, 20, 30)), p(Coordinates(3, 4, 5), std::nullopt)},
         {2, 3, 4},
         {10, 20, 30}},
        {"no head box counts nothing",
         {p(Coordinates(1, 2, 3), Coordinates(10, 20, 30)), p(Coordinates(9, 9, 9), Coordinates(9, 9, 9), false)},
         {1, 2, 3},
         {10, 20, 30}},
        {"no positions", {}, {}, {}},
        {"no nose at all", {p(Coordinates(1, 2, 3), std::nullopt)}, {1, 2, 3}, {}},
        {"a position missing", {nullptr, p(Coordinates(1, 2, 3), Coordinates(4, 5, 6))}, {1, 2, 3}, {4, 5, 6}},
    };
    for (const Case& c : cases) {
        const EyeAverages a = denoise_eye_positions(c.positions);
        EXPECT_EQ(a.gaze, c.gaze) << c.name;
        EXPECT_EQ(a.nose, c.nose) << c.name;
    }
}

class EyeScreenPointTest : public EyeSettingsTest {};

TEST_F(EyeScreenPointTest, ReadsTheCurrentSettingsAndMonitor) {
    worked_example_settings();
    const EyeAverages a{{0.1, 0.15, -1}, {60, 0, 0}};
    auto r = eye_screen_point(a);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first, 0.6875);
    set("modules/eye/x_bias", 2.0);  // seen at the next conversion
    r = eye_screen_point(a);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first, (22.0 - 2.0) / 32.0);
    // An empty nose average gives no point, while a bad setting, as below, throws.
    EXPECT_FALSE(eye_screen_point({{0.1, 0.15, -1}, {}}));
    set("modules/eye/screen_w", 0.0);
    EXPECT_THROW(eye_screen_point(a), ValueError) << "a screen without width is refused";
}

TEST_F(EyeScreenPointTest, DenoiseCountIsOneWholeNumberFromZeroUp) {
    struct Case {
        Json value;
        int expected;  // -1: refused
    };
    // Both limits are accepted, and 3.0 passes because its value is whole. In the pair {-1, -1}
    // the first is the setting and the second marks the refusal.
    const Case cases[] = {{0, 0},       {1, 1},    {100000, 100000}, {3.0, 3},     {-1, -1},
                          {100001, -1}, {2.5, -1}, {"two", -1},      {nullptr, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        set("modules/eye/num_to_denoise", c.value);
        if (c.expected >= 0) {
            EXPECT_EQ(eye_denoise_count_setting(), c.expected);
            continue;
        }
        try {
            eye_denoise_count_setting();
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("\"modules/eye/num_to_denoise\" in "), std::string::npos) << what;
            EXPECT_NE(what.find("must be a whole number from 0 to 100000, got " + c.value.dump()), std::string::npos)
                << what;
        }
    }
}

}  // namespace
}  // namespace gestrel::test
