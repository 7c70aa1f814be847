#include "camera/camera.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <thread>

#include "camera/camera_selection.hpp"
#include "camera/fake_capture.hpp"
#include "config/config.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

using namespace std::chrono_literals;

Json saved_settings(const TempDataDir& dir) {
    std::ifstream in(dir / "config.json");
    return Json::parse(in);
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        set_camera_nr(0);
    }
    void TearDown() override { Config::reset_for_tests(); }

    void set_camera_nr(int index) { Config::get_editor().update("general/camera/camera_nr", Json(index)); }
    std::unique_ptr<Camera> make_camera() { return std::make_unique<Camera>(bank.factory(), Config::get_editor()); }

    TempDataDir data;
    FakeCameraBank bank;
};

TEST_F(CameraTest, WorkingDeviceHandsOutEachNewMirroredFrameOnce) {
    bank.set_device(0, {});
    auto camera = make_camera();
    auto [first, status] = camera->read();
    // The start-up check took frame 0 and construction frame 1; the first read is the reader's.
    EXPECT_GE(FakeCameraBank::frame_number(first), 2);
    EXPECT_TRUE(FakeCameraBank::mirrored_marker(first));
    EXPECT_TRUE(status.pass);
    EXPECT_FALSE(status.error_at_startup);
    int previous = FakeCameraBank::frame_number(first);
    for (int i = 0; i < 20; ++i) {
        auto [frame, same_status] = camera->read();
        EXPECT_EQ(&same_status, &status);  // the one record, not a copy
        const int number = FakeCameraBank::frame_number(frame);
        EXPECT_GT(number, previous);
        previous = number;
    }
    EXPECT_EQ(bank.opens(0), 1);
}

TEST_F(CameraTest, StartUpProbeListsUsableDevicesOnTheBlackImage) {
    struct Case {
        std::vector<int> devices;
        int configured;
        std::set<int> sources;
        std::string first_line;
        std::string said;  // on the console, once
    };
    const std::vector<Case> cases = {
        {{}, 0, {}, "No cameras detected", "No camera found (looked at numbers 0 to 9)."},
        {{0, 2}, 1, {0, 2}, "Suggested camera numbers: 0, 2", "Cameras found: 0, 2"},
        {{7}, 3, {7}, "Suggested camera numbers: 7", "Camera found: 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        FakeCameraBank local;
        for (int d : c.devices) local.set_device(d, {});
        set_camera_nr(c.configured);
        ::testing::internal::CaptureStdout();
        auto camera = std::make_unique<Camera>(local.factory(), Config::get_editor());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Error: could not read camera at startup. Checking cameras..."), std::string::npos);
        // One line says what was found; nothing per number looked at.
        const std::string said = c.said + "\n";
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(out.find(said), out.rfind(said)) << out;
        EXPECT_EQ(out.find("Unable to open"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

        auto [frame, status] = camera->read();
        EXPECT_FALSE(status.pass);
        EXPECT_TRUE(status.error_at_startup);
        EXPECT_EQ(status.sources, c.sources);
        EXPECT_EQ(frame.data, camera->black_image().data);
        cv::Mat expected = cv::Mat::zeros(camera->height(), camera->width(), CV_8UC3);
        draw_camera_sources(expected, c.sources);
        EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0);
        EXPECT_GT(cv::countNonZero(expected.reshape(1)), 0);
        EXPECT_EQ(Config::get_data("general/camera/suggested_sources"),
                  Json(std::vector<int>(c.sources.begin(), c.sources.end())));
        // A second read gives the black image again, a new hand-over each time.
        auto [again, s2] = camera->read();
        EXPECT_EQ(again.data, camera->black_image().data);
    }
}

// With no device the loop only has the black image to show: a few a second keep it idle.
TEST_F(CameraTest, WithoutADeviceTheBlackImageComesOnlyAFewTimesASecond) {
    ::testing::internal::CaptureStdout();
    auto camera = make_camera();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(camera->status().pass);
    camera->read();
    // Each black image waits its pause: five take at least four pauses of 200 ms. A slower machine only
    // makes them take longer, so the outcome does not depend on the load.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(camera->is_blank(camera->read().first));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 200ms);
}

TEST_F(CameraTest, ProbingAgainFindsACameraPluggedInLater) {
    ::testing::internal::CaptureStdout();
    auto camera = make_camera();
    EXPECT_TRUE(camera->status().sources.empty());
    bank.set_device(3, {});
    camera->probe_sources();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(camera->status().sources, std::set<int>{3});
    EXPECT_EQ(Config::get_data("general/camera/suggested_sources"), Json::array({3}));
    cv::Mat expected = cv::Mat::zeros(camera->height(), camera->width(), CV_8UC3);
    draw_camera_sources(expected, {3});
    cv::Mat frame;
    for (int i = 0; i < 3; ++i) frame = camera->read().first;  // one drawn before the probe may be pending
    EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0);
    EXPECT_TRUE(camera->is_blank(frame));
}

TEST_F(CameraTest, DeviceThatNeverDeliversShowsTheErrorFrame) {
    bank.set_device(0, {.opens = true, .good_reads = 0});
    auto camera = make_camera();
    for (int i = 0; i < 3; ++i) {
        auto [frame, status] = camera->read();
        EXPECT_EQ(cv::norm(frame, Camera::create_error_frame(camera->width(), camera->height()), cv::NORM_INF), 0);
        EXPECT_TRUE(status.pass);
        EXPECT_TRUE(status.error_at_startup);
        EXPECT_TRUE(status.sources.empty());
    }
    // No switch is accepted: the probe found nothing.
    EXPECT_FALSE(camera->change_camera('1'));
}

TEST_F(CameraTest, FailingDeviceRepeatsLastFrameWithoutSpinning) {
    bank.set_device(0, {});
    auto camera = make_camera();
    auto [good, status] = camera->read();
    bank.unplug(0);
    const int reads_at_unplug = bank.reads(0);
    std::this_thread::sleep_for(300ms);
    // Growing pauses between retries: a busy loop would have made thousands of reads.
    EXPECT_LT(bank.reads(0) - reads_at_unplug, 40);
    auto [repeat, s2] = camera->read();
    EXPECT_TRUE(FakeCameraBank::mirrored_marker(repeat));
    EXPECT_GE(FakeCameraBank::frame_number(repeat), FakeCameraBank::frame_number(good));
    // Repeats are new images: drawing into one does not change the next.
    repeat.setTo(cv::Scalar(1, 2, 3));
    auto [next, s3] = camera->read();
    EXPECT_NE(next.data, repeat.data);
    EXPECT_TRUE(FakeCameraBank::mirrored_marker(next));
}

TEST_F(CameraTest, CloseJoinsSavesAndReadAfterCloseDoesNotWait) {
    bank.set_device(0, {});
    bank.set_device(3, {});
    auto camera = make_camera();
    EXPECT_TRUE(camera->change_camera('3'));
    ::testing::internal::CaptureStdout();
    camera->close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Camera Thread:  False"), std::string::npos);
    EXPECT_FALSE(camera->is_open());
    EXPECT_EQ(saved_settings(data)["general"]["camera"]["camera_nr"], 3);
    auto [frame, status] = camera->read();  // returns at once on a closed camera
    EXPECT_FALSE(frame.empty());
    EXPECT_EQ(status.camera_nr, 3);
}

TEST_F(CameraTest, ProcessCameraIsSharedAndReopensAfterClose) {
    bank.set_device(0, {});
    Camera::set_instance_factory([this] { return make_camera(); });
    Camera& first = Camera::instance();
    Camera& second = Camera::instance();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(bank.opens(0), 1);
    first.read();
    first.close();
    Camera& again = Camera::instance();
    EXPECT_EQ(&again, &first);
    EXPECT_TRUE(again.is_open());
    EXPECT_EQ(bank.opens(0), 2);
    auto [frame, status] = again.read();
    EXPECT_TRUE(FakeCameraBank::mirrored_marker(frame));
    Camera::reset_instance();
    Camera::set_instance_factory(nullptr);
}

TEST(CameraSelection, DigitKeysAndAllowedSwitches) {
    EXPECT_EQ(digit_key('0'), 0);
    EXPECT_EQ(digit_key('9'), 9);
    EXPECT_EQ(digit_key('/'), std::nullopt);
    EXPECT_EQ(digit_key(':'), std::nullopt);
    EXPECT_EQ(digit_key(-1), std::nullopt);
    EXPECT_EQ(digit_key(0x100030), std::nullopt);  // special keys report large codes
    struct Case {
        int index, current;
        bool error_at_startup;
        std::set<int> sources;
        bool allowed;
    };
    const Case cases[] = {
        {1, 0, false, {}, true},                               // any index when the start-up worked
        {7, 0, false, {}, true},                               // even with no device there
        {0, 0, false, {}, false},                              // never the current one
        {2, 1, true, {0, 2}, true},                            // a listed device after a failed start
        {5, 1, true, {0, 2}, false},                           // an unlisted one
        {1, 1, true, {1}, false},    {0, 1, true, {}, false},  // opened but silent: nothing listed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camera_switch_allowed(c.index, c.current, c.error_at_startup, c.sources), c.allowed)
            << c.index << " from " << c.current;
    }
}

TEST_F(CameraTest, ChangeCameraKeys) {
    bank.set_device(0, {});
    bank.set_device(2, {});
    auto camera = make_camera();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(camera->change_camera(-1));
    EXPECT_FALSE(camera->change_camera('a'));
    EXPECT_FALSE(camera->change_camera('0'));  // the current device
    EXPECT_TRUE(camera->change_camera(46));    // the full stop ends a choice
    EXPECT_EQ(camera->status().camera_nr, 0);
    EXPECT_TRUE(camera->change_camera('2'));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INDEX:  0"), std::string::npos);
    EXPECT_NE(out.find("INDEX:  2"), std::string::npos);
    EXPECT_EQ(camera->status().camera_nr, 2);
    EXPECT_TRUE(camera->status().pass);
    EXPECT_EQ(Config::get_data("general/camera/camera_nr"), 2);
    EXPECT_EQ(bank.opens(2), 1);
    auto [frame, status] = camera->read();
    EXPECT_TRUE(FakeCameraBank::mirrored_marker(frame));
}

TEST_F(CameraTest, SwitchToAnEmptyIndexGivesBlackFramesAndAllowsTheNextSwitch) {
    bank.set_device(0, {});
    auto camera = make_camera();
    EXPECT_TRUE(camera->change_camera('5'));  // nobody there, still switched
    EXPECT_FALSE(camera->status().pass);
    EXPECT_EQ(camera->status().camera_nr, 5);
    EXPECT_EQ(Config::get_data("general/camera/camera_nr"), 5);
    // Frames already pending may come first; black frames follow.
    cv::Mat frame;
    for (int i = 0; i < 5; ++i) frame = camera->read().first;
    EXPECT_EQ(frame.data, camera->black_image().data);
    EXPECT_TRUE(camera->change_camera('0'));
    EXPECT_TRUE(camera->status().pass);
}

// The probe of missing devices says nothing through OpenCV's log; the camera's own lines say what was
// found. The log level is given back afterwards.
TEST(OpenCvCapture, OpeningAMissingDeviceAddsNoLibraryWarning) {
    const CaptureFactory open = opencv_capture_factory();
    const auto before = cv::utils::logging::getLogLevel();
    testing::internal::CaptureStderr();
    for (int index = 9; index >= 7; --index) {
        const auto device = open(index);
        if (device->is_open()) {
            (void)testing::internal::GetCapturedStderr();
            GTEST_SKIP() << "a camera is plugged in at " << index;
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv::utils::logging::getLogLevel(), before);
}

}  // namespace
}  // namespace gestrel::test
