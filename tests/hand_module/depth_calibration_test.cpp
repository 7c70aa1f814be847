#include "hand_module/depth_calibration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "hand_module/hand_media.hpp"

namespace gestrel {
namespace {

// A scripted calibration run: a fake clock advanced by the window's waits, frames that fail when the
// script says so, and a palm height that is a function of the time.
struct Script {
    double now = 0.0;
    std::function<std::optional<double>(double t)> height = [](double) { return 0.1; };
    std::function<bool(double t)> frame_ok = [](double) { return true; };
    std::function<bool(double t)> window_open = [](double) { return true; };
    int frames = 0;
    int topmost = 0;
    int shows = 0;
    int destroyed = 0;
    cv::Mat last_shown;
};

class ScriptWindow : public ViewWindow {
public:
    explicit ScriptWindow(Script& s) : _s(s) {}
    void show(const std::string& name, const cv::Mat& image) override {
        EXPECT_EQ(name, "Depth Calibration");
        ++_s.shows;
        _s.last_shown = image.clone();
    }
    int wait_key(int delay_ms) override {
        _s.now += delay_ms / 1000.0;
        return -1;
    }
    double visible(const std::string&) override { return _s.window_open(_s.now) ? 1.0 : 0.0; }
    void set_topmost(const std::string&) override { ++_s.topmost; }
    void destroy(const std::string&) override { ++_s.destroyed; }

private:
    Script& _s;
};

DepthCalibration::Devices devices(Script& s) {
    DepthCalibration::Devices d;
    d.read_frame = [&s](cv::Mat& frame) {
        if (!s.frame_ok(s.now)) return false;
        ++s.frames;
        frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 30, 30));
        return true;
    };
    d.window = std::make_unique<ScriptWindow>(s);
    d.now = [&s] { return s.now; };
    d.palm_height = [&s](const cv::Mat& rgb) {
        EXPECT_EQ(rgb.type(), CV_8UC3);
        return s.height(s.now);
    };
    return d;
}

class DepthCalibrationTest : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }
    static Json saved_pen() { return JSONEditor("config.json").get_data("handlers/pen"); }
    test::TempDataDir _data;
};

// Timeline with a hand throughout: countdown 0-4 s, measurement at 4 s (get ready), still until 6 s,
// countdown to 10 s, minimum at 10 s, still until 12 s, countdown to 16 s, maximum at 16 s.
TEST_F(DepthCalibrationTest, MeasuresMinimumAndMaximumAndSavesThem) {
    Script s;
    s.height = [](double t) { return t < 13.0 ? 0.1 : 0.25; };
    const Json before = saved_pen();
    DepthCalibration calibration(devices(s));
    const DepthCalibration::Result r = calibration.calibrate();
    ASSERT_TRUE(r.saved) << r.message;
    EXPECT_DOUBLE_EQ(*r.min_depth, 0.1);
    EXPECT_DOUBLE_EQ(*r.max_depth, 0.25);
    EXPECT_DOUBLE_EQ(*r.depth_range, 0.15);
    const Json pen = saved_pen();  // written to the file, not only in memory
    EXPECT_DOUBLE_EQ(pen["min_depth"].get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(pen["max_depth"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(pen["depth_range"].get<double>(), 0.15);
    EXPECT_EQ(pen["pressure_enabled"], before["pressure_enabled"]);
    EXPECT_DOUBLE_EQ(Config::get_data("handlers/pen/max_depth").get<double>(), 0.25);
    // Three countdowns of 32 frames each (3, 2, 1, 0 for a second each at 8 frames a second), three
    // measurement frames; topmost only on countdown frames.
    EXPECT_EQ(s.frames, 3 * 32 + 3);
    EXPECT_EQ(s.topmost, 3 * 32);
    EXPECT_NEAR(s.now, 16.0 + 2.0 + 2.0, 1e-9);  // still display and end screen
    // The end screen: one channel, white text on black.
    EXPECT_EQ(s.last_shown.type(), CV_8UC1);
    EXPECT_GT(cv::countNonZero(s.last_shown), 0);
    EXPECT_EQ(s.destroyed, 1);
}

TEST_F(DepthCalibrationTest, NoHandRepeatsThePhase) {
    Script s;
    // No hand at the first get-ready measurement (4 s): message 4 s, countdown again to 14 s.
    s.height = [](double t) -> std::optional<double> {
        if (t < 5.0) return std::nullopt;
        return t < 23.0 ? 0.12 : 0.2;
    };
    DepthCalibration calibration(devices(s));
    const auto r = calibration.calibrate();
    ASSERT_TRUE(r.saved);
    EXPECT_DOUBLE_EQ(*r.min_depth, 0.12);
    EXPECT_DOUBLE_EQ(*r.max_depth, 0.2);
    EXPECT_EQ(s.topmost, 4 * 32);
}

TEST_F(DepthCalibrationTest, FailuresReportedAndNothingWritten) {
    struct Case {
        const char* what;
        std::function<void(Script&)> setup;
        const char* message_part;
    };
    const std::vector<Case> cases{
        {"camera gives no frame", [](Script& s) { s.frame_ok = [](double) { return false; }; }, "no camera frame"},
        {"camera stops during the maximum phase", [](Script& s) { s.frame_ok = [](double t) { return t < 13.0; }; },
         "no camera frame"},
        {"user closes the window during the minimum countdown",
         [](Script& s) { s.window_open = [](double t) { return t < 8.0; }; }, "no camera frame"},
        // The nearer position gives the smaller palm: refused; the user gives up (closes the window).
        {"maximum not above minimum",
         [](Script& s) {
             s.height = [](double t) { return t < 13.0 ? 0.2 : 0.15; };
             s.window_open = [](double t) { return t < 40.0; };
         },
         "not above the minimum"},
        {"maximum equal to minimum",
         [](Script& s) {
             s.height = [](double) { return 0.2; };
             s.window_open = [](double t) { return t < 40.0; };
         },
         "not above the minimum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config::reset_for_tests();
        const Json before = saved_pen();
        Script s;
        c.setup(s);
        testing::internal::CaptureStdout();
        DepthCalibration calibration(devices(s));
        const auto r = calibration.calibrate();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(r.saved);
        EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
        EXPECT_EQ(saved_pen(), before);
        EXPECT_EQ(Config::get_data("handlers/pen"), before);  // nothing changed in memory either
        if (std::string(c.message_part) == "no camera frame") {
            // A countdown read failed before the measurement read did.
            EXPECT_NE(out.find("Cannot grab frame, camera may not be functioning."), std::string::npos);
        }
        EXPECT_EQ(s.last_shown.type(), CV_8UC1);  // the end screen is still shown
    }
}

TEST_F(DepthCalibrationTest, ClosingTheWindowAfterTheMaximumStillSaves) {
    Script s;
    s.height = [](double t) { return t < 13.0 ? 0.1 : 0.3; };
    s.window_open = [](double t) { return t < 17.0; };
    DepthCalibration calibration(devices(s));
    EXPECT_TRUE(calibration.calibrate().saved);
    EXPECT_DOUBLE_EQ(saved_pen()["depth_range"].get<double>(), 0.3 - 0.1);
}

TEST_F(DepthCalibrationTest, MissingSettingKeyFailsAndLeavesTheFile) {
    JSONEditor config("config.json");
    config.get_all_data()["handlers"]["pen"].erase("depth_range");
    config.save();
    Config::reset_for_tests();
    const Json before = saved_pen();
    Script s;
    s.height = [](double t) { return t < 13.0 ? 0.1 : 0.3; };
    DepthCalibration calibration(devices(s));
    EXPECT_THROW(calibration.calibrate(), KeyError);
    EXPECT_EQ(saved_pen(), before);
}

TEST_F(DepthCalibrationTest, PalmHeightOfARealHand) {
    hand::Landmarks lm{};
    lm[0] = {0.5f, 0.6f, 0.0f};
    lm[9] = {0.45f, 0.4f, -0.05f};
    EXPECT_NEAR(DepthCalibration::get_palm_height(lm), 0.2121320, 1e-6);
    EXPECT_NEAR(DepthCalibration::distance_xyz({0, 0, 0}, {0.3f, 0.4f, 0}), 0.5, 1e-7);

    GESTREL_REQUIRE_HAND_MODELS();
    // The calibration's own solution measures a real hand; a bigger image of it gives a bigger palm.
    auto solution = test::make_solution(2);
    const cv::Mat rgb = test::to_rgb(test::mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));
    const auto& near_hands = solution->process(rgb);
    ASSERT_FALSE(near_hands.empty());
    const double near = DepthCalibration::get_palm_height(near_hands.front().landmarks);
    cv::Mat small(rgb.size(), rgb.type(), cv::Scalar(200, 200, 200));
    cv::Mat half;
    cv::resize(rgb, half, rgb.size() / 2);
    half.copyTo(small(cv::Rect(160, 120, half.cols, half.rows)));
    auto fresh = test::make_solution(2);
    const auto& far_hands = fresh->process(small);
    ASSERT_FALSE(far_hands.empty());
    const double far = DepthCalibration::get_palm_height(far_hands.front().landmarks);
    EXPECT_NEAR(far / near, 0.5, 0.1);
}

TEST_F(DepthCalibrationTest, NeedsAFrameSource) {
    DepthCalibration::set_frame_source_factory({});
    EXPECT_THROW(DepthCalibration(), RuntimeError);
    Script s;
    auto d = devices(s);
    d.palm_height = nullptr;
    EXPECT_THROW(DepthCalibration(std::move(d)), ValueError);
}

}  // namespace
}  // namespace gestrel
