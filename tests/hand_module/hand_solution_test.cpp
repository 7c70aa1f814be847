#include "hand_module/hand_solution.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "hand_module/hand_media.hpp"
#include "nn/interpreter.hpp"
#include "tools/errors.hpp"

namespace gestrel::hand {
namespace {

using test::make_solution;
using test::mirrored_image;
using test::mirrored_video;
using test::to_rgb;

std::vector<float> read_f32(const std::string& name) {
    std::ifstream in(test::hand_fixture("reference/" + name), std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("missing reference " + name);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<float> v(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
    return v;
}

// Largest difference relative to the largest reference magnitude.
double relative_error(const float* ours, const std::vector<float>& ref) {
    double max_diff = 0.0, max_ref = 1e-12;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        max_diff = std::max(max_diff, std::abs(static_cast<double>(ours[i]) - ref[i]));
        max_ref = std::max(max_ref, std::abs(static_cast<double>(ref[i])));
    }
    return max_diff / max_ref;
}

TEST(HandSolutionMedia, RawModelOutputsMatchTheReferenceRuntimeOnARealCrop) {
    GESTREL_REQUIRE_HAND_MODELS();
    auto solution = make_solution();
    const cv::Mat rgb = to_rgb(mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));

    solution->detect_palms(rgb);
    EXPECT_LT(relative_error(solution->palm_model().output(0), read_f32("palm_open_palm_output_0.f32")), 1e-5);
    EXPECT_LT(relative_error(solution->palm_model().output(1), read_f32("palm_open_palm_output_1.f32")), 1e-5);

    HandResult r;
    solution->landmarks_for(rgb, {0.531938f, 0.519897f, 1.152716f, 1.536955f, -1.501096f}, r);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto ref = read_f32("landmark_open_palm_output_" + std::to_string(i) + ".f32");
        EXPECT_LT(relative_error(solution->landmark_model().output(i), ref), 1e-5) << "output " << i;
    }
    EXPECT_NEAR(r.presence, read_f32("landmark_open_palm_output_1.f32")[0], 1e-5);
}

struct StillCase {
    const char* file;
    std::size_t hands;
    const char* label;
};

TEST(HandSolutionMedia, StillImagesHandsLabelsAndFingertips) {
    GESTREL_REQUIRE_HAND_MODELS();
    const std::vector<StillCase> cases{
        {"opencv_open_palm_flat_on_table_640x480.jpg", 1, "Left"},
        {"mediapipe_thumb_up_teal_bg_640x521.jpg", 1, "Left"},
        // Two right hands, the rear one mostly hidden behind the front one: only the front is found.
        {"mediapipe_two_hands_thumbs_up_640x427.jpg", 1, "Right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto solution = make_solution(2, true);
        const cv::Mat rgb = to_rgb(mirrored_image(c.file));
        const auto& hands = solution->process(rgb);
        ASSERT_EQ(hands.size(), c.hands);
        const HandResult& h = hands.front();
        EXPECT_EQ(h.label, c.label);
        EXPECT_GE(h.handedness_score, 0.5f);
        EXPECT_GT(h.presence, 0.5f);
        // Every fingertip lies inside the hand's region (a rotated square in pixels).
        const float c_ = std::cos(h.roi.rotation), s_ = std::sin(h.roi.rotation);
        for (int tip : {4, 8, 12, 16, 20}) {
            const float dx = (h.landmarks[tip].x - h.roi.x_center) * rgb.cols;
            const float dy = (h.landmarks[tip].y - h.roi.y_center) * rgb.rows;
            const float u = c_ * dx + s_ * dy, v = -s_ * dx + c_ * dy;  // in the region's frame
            EXPECT_LE(std::abs(u), h.roi.width * rgb.cols / 2) << "tip " << tip;
            EXPECT_LE(std::abs(v), h.roi.height * rgb.rows / 2) << "tip " << tip;
        }
    }
}

TEST(HandSolutionMedia, ThumbsUpHasTheThumbTipHighest) {
    GESTREL_REQUIRE_HAND_MODELS();
    for (const char* file : {"mediapipe_thumb_up_teal_bg_640x521.jpg", "mediapipe_two_hands_thumbs_up_640x427.jpg"}) {
        auto solution = make_solution(2, true);
        const auto& hands = solution->process(to_rgb(mirrored_image(file)));
        ASSERT_FALSE(hands.empty()) << file;
        const Landmarks& lm = hands.front().landmarks;
        for (int tip : {8, 12, 16, 20}) EXPECT_LT(lm[4].y, lm[tip].y) << file << " tip " << tip;
        // The depth of every point is relative to the wrist and on the scale of x.
        EXPECT_NEAR(lm[0].z, 0.f, 0.05f) << file;
    }
}

TEST(HandSolutionMedia, OpenPalmLandmarksAreAnatomicallyOrdered) {
    GESTREL_REQUIRE_HAND_MODELS();
    auto solution = make_solution(2, true);
    const cv::Mat rgb = to_rgb(mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));
    const auto& hands = solution->process(rgb);
    ASSERT_EQ(hands.size(), 1u);
    const Landmarks& lm = hands.front().landmarks;
    // Mirrored, the fingers point left and the wrist is at the right edge; the thumb is on top.
    EXPECT_GT(lm[0].x, 0.85f);
    for (int finger = 0; finger < 4; ++finger) {
        const int mcp = 5 + 4 * finger;
        EXPECT_LT(lm[mcp + 3].x, lm[mcp].x) << "finger " << finger;  // tip left of its base
    }
    EXPECT_LT(lm[4].y, lm[8].y);
    EXPECT_LT(lm[8].y, lm[12].y);
    EXPECT_LT(lm[12].y, lm[20].y);
}

TEST(HandSolutionMedia, TrackingSkipsThePalmDetectorWhileEveryHandIsTracked) {
    GESTREL_REQUIRE_HAND_MODELS();
    const auto frames = mirrored_video("mediapipe_open_hand_palm_up_reaching_640x360.mp4");
    auto one = make_solution(1);
    std::size_t frames_with_hand = 0;
    for (const auto& f : frames) frames_with_hand += one->process(to_rgb(f)).size();
    EXPECT_GT(frames_with_hand, frames.size() * 9 / 10);
    // One hand tracked with a maximum of one: the detector runs only to find it (again).
    EXPECT_LE(one->palm_detector_runs(), 3u);

    // With a maximum of two and one hand in view, searching on every frame runs the detector on every
    // frame; the default searches on every third and tracks the hand in just as many frames.
    auto every = make_solution(2, false, 1);
    auto third = make_solution(2);
    std::size_t hands_every = 0, hands_third = 0;
    for (const auto& f : frames) {
        const cv::Mat rgb = to_rgb(f);
        hands_every += every->process(rgb).size();
        hands_third += third->process(rgb).size();
    }
    EXPECT_EQ(every->palm_detector_runs(), frames.size());
    EXPECT_GE(third->palm_detector_runs(), frames.size() / 3);
    EXPECT_LE(third->palm_detector_runs(), frames.size() / 3 + 3);
    EXPECT_EQ(hands_third, hands_every);

    // Static images: detection every time, nothing carried over.
    auto still = make_solution(1, true);
    for (std::size_t i = 0; i < 5; ++i) still->process(to_rgb(frames[100 + i]));
    EXPECT_EQ(still->palm_detector_runs(), 5u);

    // After a reset the next frame starts with detection again.
    one->reset();
    const std::size_t before = one->palm_detector_runs();
    one->process(to_rgb(frames.back()));
    EXPECT_EQ(one->palm_detector_runs(), before + 1);
}

TEST(HandSolutionMedia, TwoHandsAreTrackedWithTheirOwnLabels) {
    GESTREL_REQUIRE_HAND_MODELS();
    const auto frames = mirrored_video("asl_bird_index_thumb_pinch_at_mouth_640x480.mkv");
    auto solution = make_solution(2);
    std::size_t both = 0;
    for (const auto& f : frames) {
        const auto& hands = solution->process(to_rgb(f));
        if (hands.size() == 2) {
            ++both;
            EXPECT_NE(hands[0].label, hands[1].label);
            // Two different hands, not one hand found twice.
            EXPECT_GT(std::abs(hands[0].landmarks[0].x - hands[1].landmarks[0].x), 0.1f);
        }
        EXPECT_LE(hands.size(), 2u);
    }
    EXPECT_GT(both, frames.size() / 2);
    EXPECT_LT(solution->palm_detector_runs(), frames.size() / 2);
}

TEST(HandSolutionMedia, ASecondHandIsFoundWithin100msWhenSearchingOnEveryThirdFrame) {
    GESTREL_REQUIRE_HAND_MODELS();
    for (const char* file : {"asl_want_two_open_palms_up_640x480.mkv", "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv"}) {
        SCOPED_TRACE(file);
        const auto frames = mirrored_video(file);  // 30 fps
        auto every = make_solution(2, false, 1);
        auto third = make_solution(2);
        std::vector<std::size_t> n_every, n_third;
        for (const auto& f : frames) {
            const cv::Mat rgb = to_rgb(f);
            n_every.push_back(every->process(rgb).size());
            n_third.push_back(third->process(rgb).size());
            EXPECT_LE(n_third.back(), 2u);
        }
        std::size_t appearances = 0, differing = 0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            differing += n_every[i] != n_third[i];
            if (n_every[i] <= n_every[i - 1]) continue;
            ++appearances;
            // A second hand is searched for on every third frame and joins on the frame after the
            // search: at most three frames (100 ms) after searching on every frame finds it.
            std::size_t d = 0;
            while (i + d < frames.size() && n_third[i + d] < n_every[i + d]) ++d;
            EXPECT_LE(d, 3u) << "hand appearing at frame " << i;
        }
        EXPECT_GE(appearances, 1u);
        // Apart from those few frames the two see the same hands.
        EXPECT_LE(differing, appearances * 3 + frames.size() / 50);
        EXPECT_LT(third->palm_detector_runs(), every->palm_detector_runs());
    }
}

TEST(HandSolutionMedia, ALostHandIsLookedForOnTheNextFrame) {
    GESTREL_REQUIRE_HAND_MODELS();
    const cv::Mat hand = to_rgb(mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));
    const cv::Mat blank(hand.size(), CV_8UC3, cv::Scalar(128, 128, 128));
    auto solution = make_solution(2);
    ASSERT_EQ(solution->process(hand).size(), 1u);
    EXPECT_TRUE(solution->process(blank).empty());  // tracked region rejected, no search yet
    EXPECT_EQ(solution->palm_detector_runs(), 1u);
    // Two frames after the last search, but the hand was lost: search at once.
    EXPECT_EQ(solution->process(hand).size(), 1u);
    EXPECT_EQ(solution->palm_detector_runs(), 2u);
}

TEST(HandSolution, RefusesBadOptionsAndImages) {
    GESTREL_REQUIRE_HAND_MODELS();
    HandSolutionOptions o;
    o.max_num_hands = 0;
    EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError);
    o.max_num_hands = 2;
    o.palm_search_interval = 0;
    EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError);
    // A missing model folder: the checksum check names the missing file before anything is loaded.
    EXPECT_THROW(HandSolution(HandSolutionOptions{}, test::hand_models_dir() / "missing"), FileNotFoundError);
    auto solution = make_solution();
    EXPECT_THROW(solution->process(cv::Mat()), ValueError);
    EXPECT_THROW(solution->process(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))), ValueError);
    // A frame without a hand gives no result.
    EXPECT_TRUE(solution->process(cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 40, 40))).empty());
}

}  // namespace
}  // namespace gestrel::hand

namespace gestrel::hand {
namespace {

// A palm detector with 64 changed bytes would load and find no hands; it is refused by its checksum, with
// a message naming the file and how to restore it. The intact copy beside it loads.
TEST(HandSolutionModels, ADamagedModelIsRefusedNamingTheFile) {
    GESTREL_REQUIRE_HAND_MODELS();
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("gestrel-damaged-models-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "hand");
    for (const char* name : {"palm_detection_full.tflite", "hand_landmark_full.tflite"}) {
        fs::copy_file(test::hand_models_dir() / name, root / "hand" / name);
    }
    fs::copy_file(test::hand_models_dir().parent_path() / "SHA256SUMS", root / "SHA256SUMS");
    HandSolutionOptions o;
    o.num_threads = 1;
    EXPECT_NO_THROW(HandSolution(o, root / "hand"));
    {
        std::fstream f(root / "hand" / "palm_detection_full.tflite", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100000);
        f.write(std::string(64, '\x5a').data(), 64);
    }
    fs::last_write_time(root / "hand" / "palm_detection_full.tflite",
                        fs::last_write_time(root / "hand" / "palm_detection_full.tflite") + std::chrono::seconds(5));
    try {
        HandSolution solution(o, root / "hand");
        ADD_FAILURE() << "the damaged model loaded";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find((root / "hand" / "palm_detection_full.tflite").string()), std::string::npos) << msg;
        EXPECT_NE(msg.find("bash tools/setup.sh"), std::string::npos) << msg;
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace gestrel::hand
