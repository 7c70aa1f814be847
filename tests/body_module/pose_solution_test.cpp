#include "body_module/pose_solution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <vector>

#include "body_module/body_media.hpp"
#include "nn/interpreter.hpp"

namespace gestrel::body {
namespace {

using test::bgr_to_rgb;
using test::body_image;
using test::body_video;
using test::make_pose_solution;

constexpr float kPi = std::numbers::pi_v<float>;
constexpr const char* kSquats = "tfjs_pexels_woman_squats_frontal_fullbody_720x1280";

// The media tests' options: the confidences they were written for, on a given number of threads.
PoseSolutionOptions media_options(int threads) {
    PoseSolutionOptions o;
    o.min_detection_confidence = 0.6;
    o.min_tracking_confidence = 0.6;
    o.num_threads = threads;
    return o;
}

// Paced after half a second of nobody, one search per 0.2 s.
PoseSolutionOptions paced_options(double still_interval) {
    PoseSolutionOptions o = media_options(1);
    o.idle_after_seconds = 0.5;
    o.idle_detection_interval = 0.2;
    o.idle_still_interval = still_interval;
    return o;
}

// ---- pure stages ----

TEST(PoseGeometry, AnchorsFollowTheDetectorsStrideGroups) {
    const auto& a = pose_anchors();
    ASSERT_EQ(a.size(), kNumPoseAnchors);
    // Stride 8: 28 x 28 cells with two anchors each, then stride 16 (14 x 14 x 2), then the three
    // stride-32 layers merged (7 x 7 x 6).
    EXPECT_NEAR(a[0].x, 0.5f / 28.f, 1e-6f);
    EXPECT_NEAR(a[1].x, 0.5f / 28.f, 1e-6f);
    EXPECT_NEAR(a[2].x, 1.5f / 28.f, 1e-6f);
    EXPECT_NEAR(a[1567].y, 27.5f / 28.f, 1e-6f);
    EXPECT_NEAR(a[1568].x, 0.5f / 14.f, 1e-6f);
    EXPECT_NEAR(a[1568 + 392].x, 0.5f / 7.f, 1e-6f);
    EXPECT_NEAR(a[1568 + 392 + 5].x, 0.5f / 7.f, 1e-6f);
    EXPECT_NEAR(a[1568 + 392 + 6].x, 1.5f / 7.f, 1e-6f);
}

TEST(PoseGeometry, AlignmentRegionIsCentredSquareInPixelsAndTurned) {
    struct Case {
        Point2 center, edge;
        int w, h;
        float side_px, rotation;
    };
    const std::vector<Case> cases{
        // Straight up on 640 x 480: side 2 * 96 px, times 1.25.
        {{0.5f, 0.5f}, {0.5f, 0.3f}, 640, 480, 240.f, 0.f},
        // Pointing right: turned a quarter clockwise.
        {{0.4f, 0.5f}, {0.5f, 0.5f}, 640, 480, 160.f, kPi / 2.f},
        // Pointing down-left on a portrait frame.
        {{0.5f, 0.5f}, {0.4f, 0.6f}, 720, 1280, 2.5f * std::hypot(72.f, 128.f), -kPi + std::atan2(72.f, 128.f)},
    };
    for (const auto& c : cases) {
        const NormalizedRect r = alignment_roi(c.center, c.edge, c.w, c.h);
        EXPECT_FLOAT_EQ(r.x_center, c.center.x);
        EXPECT_FLOAT_EQ(r.y_center, c.center.y);
        EXPECT_NEAR(r.width * c.w, c.side_px, 1e-2f);
        EXPECT_NEAR(r.height * c.h, c.side_px, 1e-2f);
        EXPECT_NEAR(r.rotation, c.rotation, 1e-5f);
    }
}

TEST(PoseGeometry, ProjectionTurnsAndScalesCropFractionsIntoTheImage) {
    const NormalizedRect roi{0.5f, 0.4f, 0.5f, 0.25f, kPi / 2.f};
    struct Case {
        PoseLandmark crop;
        PoseLandmark image;
    };
    const std::vector<Case> cases{
        {{0.5f, 0.5f, 0.1f, 0.7f}, {0.5f, 0.4f, 0.05f, 0.7f}},  // centre stays, z scales with the width
        {{1.0f, 0.5f, 0.f, 0.f}, {0.5f, 0.525f, 0.f, 0.f}},     // crop right is image down after a quarter turn
        {{0.5f, 0.0f, 0.f, 0.f}, {0.75f, 0.4f, 0.f, 0.f}},      // crop top is image right
    };
    for (const auto& c : cases) {
        const PoseLandmark p = project_to_image(c.crop, roi);
        EXPECT_NEAR(p.x, c.image.x, 1e-6f);
        EXPECT_NEAR(p.y, c.image.y, 1e-6f);
        EXPECT_NEAR(p.z, c.image.z, 1e-6f);
        EXPECT_FLOAT_EQ(p.visibility, c.image.visibility);
    }
}

TEST(PoseGeometry, HeatmapRefinesOnlyConfidentLandmarksInsideTheGrid) {
    std::vector<float> raw(kNumModelLandmarks * 5, 0.f);
    std::vector<float> heatmap(static_cast<std::size_t>(kHeatmapSize * kHeatmapSize) * kNumModelLandmarks, -20.f);
    auto set_hm = [&](int row, int col, std::size_t channel, float logit) {
        heatmap[(static_cast<std::size_t>(row) * kHeatmapSize + col) * kNumModelLandmarks + channel] = logit;
    };
    auto set_raw = [&](std::size_t i, float x, float y, float vis_logit) {
        raw[5 * i] = x * kPoseLandmarkInputSize;
        raw[5 * i + 1] = y * kPoseLandmarkInputSize;
        raw[5 * i + 2] = 12.8f;
        raw[5 * i + 3] = vis_logit;
    };
    // 0: two confident cells inside the window pull to their mean.
    set_raw(0, 20.5f / 64.f, 30.5f / 64.f, 0.f);
    set_hm(30, 22, 0, 20.f);
    set_hm(32, 22, 0, 20.f);
    // 1: the only confident cell lies outside the 7 x 7 window: unchanged.
    set_raw(1, 10.2f / 64.f, 10.2f / 64.f, 2.f);
    set_hm(10, 14, 1, 20.f);
    // 2: weak cells only (max below 0.5): unchanged.
    set_raw(2, 40.1f / 64.f, 40.1f / 64.f, 0.f);
    set_hm(40, 40, 2, -0.5f);
    // 3: outside the grid: unchanged even with a confident cell at the edge.
    set_raw(3, 1.1f, 0.5f, 0.f);
    set_hm(32, 63, 3, 20.f);

    std::array<PoseLandmark, kNumModelLandmarks> out{};
    decode_pose_landmarks(raw.data(), heatmap.data(), out);
    EXPECT_NEAR(out[0].x, 22.f / 64.f, 1e-4f);
    EXPECT_NEAR(out[0].y, 31.f / 64.f, 1e-4f);
    EXPECT_NEAR(out[0].z, 0.05f, 1e-6f);
    EXPECT_NEAR(out[0].visibility, 0.5f, 1e-6f);
    EXPECT_NEAR(out[1].x, 10.2f / 64.f, 1e-5f);
    EXPECT_NEAR(out[1].visibility, 1.f / (1.f + std::exp(-2.f)), 1e-6f);
    EXPECT_NEAR(out[2].x, 40.1f / 64.f, 1e-5f);
    EXPECT_NEAR(out[3].x, 1.1f, 1e-5f);
}

// What a damaged pose model gives (NaN, infinities, huge values) is no person, and a region made from
// it scales no crop; what a real model gives passes.
TEST(PoseGeometry, ModelOutputIsBoundedBeforeItScalesACrop) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::array<PoseLandmark, 4> body{};
    for (auto& l : body) l = {0.5f, 0.6f, -0.2f, 0.9f};
    EXPECT_TRUE(usable_pose_landmarks(body.data(), body.size()));
    for (const PoseLandmark bad : {PoseLandmark{nan, 0.5f, 0.f, 1.f}, PoseLandmark{0.5f, inf, 0.f, 1.f},
                                   PoseLandmark{0.5f, 0.5f, nan, 1.f}, PoseLandmark{0.5f, 0.5f, 0.f, nan},
                                   PoseLandmark{1e30f, 0.5f, 0.f, 1.f}, PoseLandmark{0.5f, 0.5f, 1e9f, 1.f}}) {
        auto damaged = body;
        damaged[2] = bad;
        EXPECT_FALSE(usable_pose_landmarks(damaged.data(), damaged.size()))
            << bad.x << " " << bad.y << " " << bad.z << " " << bad.visibility;
    }
    EXPECT_TRUE(hand::usable_rect(alignment_roi({0.5f, 0.5f}, {0.5f, 0.3f}, 640, 480)));
    EXPECT_FALSE(hand::usable_rect(alignment_roi({nan, 0.5f}, {0.5f, 0.3f}, 640, 480)));
    EXPECT_FALSE(hand::usable_rect(alignment_roi({0.5f, 0.5f}, {1e30f, 0.3f}, 640, 480)));
}

TEST(PoseSmoothing, OneEuroFollowsTheFilterEquations) {
    OneEuroFilter f(1.0, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(f.apply(0.0, 1.0, 10.0), 10.0);  // first sample passes
    // At 10 Hz with cutoff 1: alpha = 1 / (1 + (1 / 2 pi) / 0.1).
    const double alpha = 1.0 / (1.0 + 1.0 / (2.0 * std::numbers::pi * 0.1));
    EXPECT_NEAR(f.apply(0.1, 1.0, 20.0), 10.0 + alpha * 10.0, 1e-9);
    // A timestamp that does not advance passes the value through and keeps the state.
    EXPECT_DOUBLE_EQ(f.apply(0.1, 1.0, 50.0), 50.0);
    const double prev = 10.0 + alpha * 10.0;
    EXPECT_NEAR(f.apply(0.2, 1.0, 20.0), prev + alpha * (20.0 - prev), 1e-9);

    // Speed raises the cutoff: with beta the same jump is followed more closely.
    OneEuroFilter slow(0.05, 0.0, 1.0), fast(0.05, 80.0, 1.0);
    slow.apply(0.0, 0.01, 0.0);
    fast.apply(0.0, 0.01, 0.0);
    EXPECT_GT(fast.apply(1.0 / 30, 0.01, 100.0), 5.0 * slow.apply(1.0 / 30, 0.01, 100.0));
}

TEST(PoseSmoothing, SmootherPassesWithoutScaleAndResets) {
    LandmarkSmoother s(1, 0.05, 80.0);
    PoseLandmark a{0.5f, 0.5f, 0.f, 1.f};
    s.apply(&a, 0.0, 100.0, 640, 480);
    PoseLandmark b{0.6f, 0.5f, 0.f, 0.f};
    s.apply(&b, 1.0 / 30, 100.0, 640, 480);
    EXPECT_GT(b.x, 0.5f);
    EXPECT_LT(b.x, 0.6f);
    EXPECT_NEAR(b.visibility, 0.9f, 1e-6f);  // low-pass 0.1
    PoseLandmark c{0.7f, 0.5f, 0.f, 0.f};
    s.apply(&c, 2.0 / 30, 0.0, 640, 480);  // no object scale: coordinates pass
    EXPECT_FLOAT_EQ(c.x, 0.7f);
    s.reset();
    PoseLandmark d{0.1f, 0.2f, 0.f, 0.3f};
    s.apply(&d, 3.0 / 30, 100.0, 640, 480);
    EXPECT_FLOAT_EQ(d.x, 0.1f);
    EXPECT_FLOAT_EQ(d.visibility, 0.3f);
}

// ---- real media ----

struct Box {
    float x0, y0, x1, y1;
};

TEST(PoseSolutionMedia, StillsFindThePersonInsideTheBodysBox) {
    GESTREL_REQUIRE_BODY_MODELS();
    struct Case {
        const char* file;
        Box body;  // pixels, the whole body with the feet
    };
    const std::vector<Case> cases{
        {"mediapipe_woman_sitting_on_street_full_body_960x640.jpg", {150.f, 20.f, 870.f, 620.f}},
        {"opencv_messi_full_body_kicking_548x342.jpg", {60.f, 50.f, 470.f, 342.f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto solution = make_pose_solution(true);
        const cv::Mat bgr = body_image(c.file);
        const auto& r = solution->process(bgr_to_rgb(bgr), 0.0);
        ASSERT_TRUE(r.has_value());
        EXPECT_GT(r->presence, 0.9f);
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (const auto& lm : r->landmarks) {
            const float x = lm.x * bgr.cols, y = lm.y * bgr.rows;
            EXPECT_GE(x, c.body.x0);
            EXPECT_LE(x, c.body.x1);
            EXPECT_GE(y, c.body.y0);
            EXPECT_LE(y, c.body.y1);
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        // The landmarks span most of the body, not a corner of it.
        EXPECT_GT(x1 - x0, 0.6f * (c.body.x1 - c.body.x0));
        EXPECT_GT(y1 - y0, 0.6f * (c.body.y1 - c.body.y0));
        // Facing the camera, unmirrored: the person's left side is on the image's right.
        EXPECT_GT(r->landmarks[11].x, r->landmarks[12].x);
        // The nose above the hips, the hips above the ankles.
        EXPECT_LT(r->landmarks[0].y, r->landmarks[23].y);
        EXPECT_LT(r->landmarks[23].y, r->landmarks[27].y);
        EXPECT_GT(r->landmarks[0].visibility, 0.9f);
    }
}

TEST(PoseSolutionMedia, NobodyInViewRunsTheDetectorEveryFrame) {
    GESTREL_REQUIRE_BODY_MODELS();
    auto solution = make_pose_solution();
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(solution->process(blank, i / 30.0).has_value());
    EXPECT_EQ(solution->detector_runs(), 3u);
    EXPECT_THROW(solution->process(cv::Mat(), 1.0), std::exception);
    EXPECT_THROW(solution->process(cv::Mat(4, 4, CV_8UC1), 1.0), std::exception);
}

TEST(PoseSolutionMedia, AfterNobodyForAWhileTheDetectorIsPacedAndAPersonIsStillFound) {
    GESTREL_REQUIRE_BODY_MODELS();
    const PoseSolutionOptions o = paced_options(0.0);  // every paced check runs the detector, even on a still picture
    PoseSolution solution(o, test::body_models_dir());
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    const cv::Mat person = bgr_to_rgb(body_image("mediapipe_woman_sitting_on_street_full_body_960x640.jpg"));
    int frame = 0;
    const auto next = [&](const cv::Mat& rgb) { return solution.process(rgb, frame++ / 30.0).has_value(); };

    // Half a second of nobody: the detector on every frame.
    while (frame < 15) EXPECT_FALSE(next(blank));
    EXPECT_EQ(solution.detector_runs(), 15u);
    EXPECT_FALSE(solution.idle());
    // One more second: about once per 0.2 s.
    while (frame < 45) EXPECT_FALSE(next(blank));
    EXPECT_TRUE(solution.idle());
    EXPECT_GE(solution.detector_runs(), 15u + 4u);
    EXPECT_LE(solution.detector_runs(), 15u + 6u);

    // A person steps in: found within the interval, then tracked without the detector.
    const int arrival = frame;
    while (!next(person)) ASSERT_LE(frame - arrival, 7) << "not found within 0.2 s";
    EXPECT_FALSE(solution.idle());
    const std::size_t runs = solution.detector_runs();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(next(person));
    EXPECT_EQ(solution.detector_runs(), runs);

    // Gone again: the detector runs on every frame until nobody has been seen for half a second.
    while (frame < arrival + 40) next(blank);
    EXPECT_TRUE(solution.idle());
    // A reset forgets the pacing: the next frame is searched.
    solution.reset();
    const std::size_t before_reset = solution.detector_runs();
    EXPECT_FALSE(next(blank));
    EXPECT_EQ(solution.detector_runs(), before_reset + 1);
    EXPECT_FALSE(solution.idle());
}

// While paced, a check that finds the empty picture as it was (camera noise aside) skips the detector,
// which then runs once per still interval; any change (a lamp switched on, a person stepping in) is
// searched at the next check.
TEST(PoseSolutionMedia, AStillEmptyPictureIsSearchedOncePerStillIntervalAndAChangeAtTheNextCheck) {
    GESTREL_REQUIRE_BODY_MODELS();
    const PoseSolutionOptions o = paced_options(2.0);
    // A lit room with a camera's slight noise, and a dark room, grey level 20 with noise of 12 levels.
    struct Case {
        const char* name;
        cv::Scalar room;
        double noise;
    };
    for (const Case& c :
         {Case{"lit room", cv::Scalar(90, 120, 150), 3.0}, Case{"dark room", cv::Scalar::all(20), 12.0}}) {
        SCOPED_TRACE(c.name);
        PoseSolution solution(o, test::body_models_dir());
        const cv::Mat room(480, 640, CV_8UC3, c.room);
        cv::RNG rng(11);
        // The empty room as a camera sees it: the same picture with fresh noise on every frame.
        const auto noisy = [&](const cv::Mat& picture) {
            cv::Mat noise(picture.size(), CV_16SC3), out;
            rng.fill(noise, cv::RNG::NORMAL, 0, c.noise);
            picture.convertTo(out, CV_16SC3);
            out += noise;
            out.convertTo(out, CV_8UC3);
            return out;
        };
        const cv::Mat lamp_on = [&] {
            cv::Mat m = room.clone();
            cv::rectangle(m, cv::Rect(500, 40, 80, 120), cv::Scalar(230, 240, 250), cv::FILLED);
            return m;
        }();
        const cv::Mat person = bgr_to_rgb(body_image("mediapipe_woman_sitting_on_street_full_body_960x640.jpg"));
        int frame = 0;
        const auto next = [&](const cv::Mat& rgb) { return solution.process(rgb, frame++ / 30.0).has_value(); };

        while (frame < 15) EXPECT_FALSE(next(noisy(room)));
        EXPECT_EQ(solution.detector_runs(), 15u) << "before the pace starts every frame is searched";
        EXPECT_EQ(solution.still_skips(), 0u);
        // Three seconds of the still room: the first paced check, then once per 2 s.
        while (frame < 105) EXPECT_FALSE(next(noisy(room)));
        EXPECT_TRUE(solution.idle());
        EXPECT_GE(solution.detector_runs(), 15u + 2u);
        EXPECT_LE(solution.detector_runs(), 15u + 3u);
        EXPECT_GE(solution.still_skips(), 10u);

        // The lamp goes on: searched within one check interval, then the lit room is still again.
        std::size_t runs = solution.detector_runs();
        const int lit = frame;
        while (solution.detector_runs() == runs) {
            EXPECT_FALSE(next(noisy(lamp_on)));
            ASSERT_LE(frame - lit, 7) << "the change was not searched within 0.2 s";
        }
        runs = solution.detector_runs();
        while (frame < lit + 45) EXPECT_FALSE(next(noisy(lamp_on)));
        EXPECT_EQ(solution.detector_runs(), runs) << "the lit room, still, was searched again within 2 s";

        // A person steps in: found within the interval, then tracked without the detector.
        const int arrival = frame;
        while (!next(person)) ASSERT_LE(frame - arrival, 7) << "not found within 0.2 s";
        EXPECT_FALSE(solution.idle());
        runs = solution.detector_runs();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(next(person));
        EXPECT_EQ(solution.detector_runs(), runs);
    }
}

// With the search beside the wait for the next frame, a frame with nobody on the frame before hands the
// detector a copy and goes on; the next frame takes the landmarks in the region it found. Before anybody
// was seen (the first frame excepted) and while paced a person comes in one frame later than with the
// search on the frame itself; a person lost for a moment is searched for on the frame itself.
TEST(PoseSolutionMedia, ASearchBesideTheWaitFindsANewcomerAFrameLaterAndALostPersonAtOnce) {
    GESTREL_REQUIRE_BODY_MODELS();
    std::vector<std::unique_ptr<PoseSolution>> solutions;
    for (bool beside : {false, true}) {
        PoseSolutionOptions o = paced_options(0.0);
        o.search_beside_wait = beside;
        solutions.push_back(std::make_unique<PoseSolution>(o, test::body_models_dir()));
    }
    PoseSolution& at_once = *solutions[0];
    PoseSolution& beside = *solutions[1];
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    const cv::Mat person = bgr_to_rgb(body_image("mediapipe_woman_sitting_on_street_full_body_960x640.jpg"));
    struct Stretch {
        const char* what;
        int blank_frames;      // frames of nobody before the person
        int person_frames;     // frames of the person
        int later;             // frames the search beside the wait finds the person after the other
        bool searches_beside;  // whether the stretch's searches ran beside the wait
    };
    const Stretch stretches[] = {
        {"nobody since the start, then a person", 10, 5, 1, true},
        {"the person lost for a moment", 5, 5, 0, false},
        {"nobody for a second (paced), then a person", 30, 10, 1, true},
    };
    int frame = 0;
    for (const Stretch& s : stretches) {
        SCOPED_TRACE(s.what);
        const std::size_t beside_before = beside.searches_beside();
        int found_at_once = -1, found_beside = -1;
        std::optional<float> presence_at_once, presence_beside;
        for (int i = 0; i < s.blank_frames + s.person_frames; ++i, ++frame) {
            const cv::Mat& picture = i < s.blank_frames ? blank : person;
            const auto& a = at_once.process(picture, frame / 30.0);
            if (a && found_at_once < 0) found_at_once = i, presence_at_once = a->presence;
            const auto& b = beside.process(picture, frame / 30.0);
            beside.wait_search();
            if (b && found_beside < 0) found_beside = i, presence_beside = b->presence;
            if (i < s.blank_frames) {
                EXPECT_FALSE(a.has_value()) << "frame " << i;
                EXPECT_FALSE(b.has_value()) << "frame " << i;
            }
        }
        ASSERT_GE(found_at_once, s.blank_frames);
        ASSERT_GE(found_beside, s.blank_frames);
        EXPECT_EQ(found_beside - found_at_once, s.later);
        // The still picture: the region found beside the wait is the one found on the frame itself.
        EXPECT_EQ(presence_beside, presence_at_once);
        EXPECT_EQ(beside.searches_beside() > beside_before, s.searches_beside);
    }
    EXPECT_EQ(at_once.searches_beside(), 0u);
}

// The camera's BGR frame read in its own channel order: the models see the very values of the RGB
// frame, so detections and landmarks are the same to the bit, frame after frame.
TEST(PoseSolutionMedia, BgrFramesGiveTheLandmarksOfTheirRgbCopies) {
    GESTREL_REQUIRE_BODY_MODELS();
    const auto frames = body_video(std::string(kSquats) + ".mp4");
    ASSERT_GE(frames.size(), 10u);
    auto from_rgb = make_pose_solution();
    auto from_bgr = make_pose_solution();
    const auto rgb_found = from_rgb->detect(bgr_to_rgb(frames[0]));
    const auto bgr_found = from_bgr->detect(frames[0], ChannelOrder::bgr);
    ASSERT_EQ(rgb_found.size(), bgr_found.size());
    ASSERT_FALSE(rgb_found.empty());
    EXPECT_EQ(rgb_found[0].score, bgr_found[0].score);
    for (std::size_t k = 0; k < rgb_found[0].keypoints.size(); ++k) {
        EXPECT_EQ(rgb_found[0].keypoints[k].x, bgr_found[0].keypoints[k].x);
        EXPECT_EQ(rgb_found[0].keypoints[k].y, bgr_found[0].keypoints[k].y);
    }
    for (std::size_t f = 0; f < 10; ++f) {
        SCOPED_TRACE(f);
        const auto& a = from_rgb->process(bgr_to_rgb(frames[f]), f / 5.0);
        const auto& b = from_bgr->process(frames[f], ChannelOrder::bgr, f / 5.0);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(a->presence, b->presence);
        for (std::size_t i = 0; i < kNumPoseLandmarks; ++i) {
            EXPECT_EQ(a->landmarks[i].x, b->landmarks[i].x) << "landmark " << i;
            EXPECT_EQ(a->landmarks[i].y, b->landmarks[i].y) << "landmark " << i;
            EXPECT_EQ(a->landmarks[i].z, b->landmarks[i].z) << "landmark " << i;
            EXPECT_EQ(a->landmarks[i].visibility, b->landmarks[i].visibility) << "landmark " << i;
        }
    }
    EXPECT_EQ(from_rgb->detector_runs(), from_bgr->detector_runs());
}

// The search while nobody is tracked runs on the calling thread alone (the pool's workers stay asleep);
// what it finds, and the landmarks tracked from there, are those of a search on every thread.
TEST(PoseSolutionMedia, ASearchOnTheCallingThreadFindsWhatThePoolFinds) {
    GESTREL_REQUIRE_BODY_MODELS();
    const auto frames = body_video(std::string(kSquats) + ".mp4");
    ASSERT_GE(frames.size(), 6u);
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    std::vector<std::unique_ptr<PoseSolution>> solutions;
    for (bool one_thread : {true, false}) {
        PoseSolutionOptions o = media_options(3);
        o.search_on_one_thread = one_thread;
        solutions.push_back(std::make_unique<PoseSolution>(o, test::body_models_dir()));
    }
    // Nobody, then the person (found, then tracked), nobody again, the person again.
    std::vector<cv::Mat> sequence{blank, blank};
    for (std::size_t f = 0; f < 3; ++f) sequence.push_back(frames[f]);
    sequence.push_back(blank);
    for (std::size_t f = 3; f < 6; ++f) sequence.push_back(frames[f]);
    for (std::size_t f = 0; f < sequence.size(); ++f) {
        SCOPED_TRACE(f);
        const auto& a = solutions[0]->process(sequence[f], ChannelOrder::bgr, f / 30.0);
        const auto& b = solutions[1]->process(sequence[f], ChannelOrder::bgr, f / 30.0);
        ASSERT_EQ(a.has_value(), b.has_value());
        EXPECT_EQ(a.has_value(), sequence[f].data != blank.data);
        if (!a) continue;
        EXPECT_EQ(a->presence, b->presence);
        for (std::size_t i = 0; i < kNumPoseLandmarks; ++i) {
            EXPECT_EQ(a->landmarks[i].x, b->landmarks[i].x) << "landmark " << i;
            EXPECT_EQ(a->landmarks[i].y, b->landmarks[i].y) << "landmark " << i;
            EXPECT_EQ(a->landmarks[i].visibility, b->landmarks[i].visibility) << "landmark " << i;
        }
    }
    // Both blanks, the first person frame and the return (the blank between loses the track).
    EXPECT_EQ(solutions[0]->detector_runs(), 4u);
    EXPECT_EQ(solutions[0]->detector_runs(), solutions[1]->detector_runs());
}

// The clip's reference landmarks: pixels of the unmirrored frame, per frame.
std::vector<std::vector<cv::Point2f>> reference_landmarks() {
    std::ifstream in(test::body_fixture(std::string(kSquats) + ".landmarks2d_blazepose33.json"));
    const auto json = nlohmann::json::parse(in);
    std::vector<std::vector<cv::Point2f>> frames;
    for (const auto& frame : json) {
        std::vector<cv::Point2f> points;
        for (const auto& p : frame) points.emplace_back(p[0].get<float>(), p[1].get<float>());
        frames.push_back(points);
    }
    return frames;
}

TEST(PoseSolutionMedia, SquatsClipIsTrackedWithOneDetectionAndMatchesTheReference) {
    GESTREL_REQUIRE_BODY_MODELS();
    const auto frames = body_video(std::string(kSquats) + ".mp4");
    const auto reference = reference_landmarks();
    ASSERT_EQ(frames.size(), reference.size());
    auto solution = make_pose_solution(false, false);
    std::vector<double> errors;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto& r = solution->process(bgr_to_rgb(frames[f]), f / 5.0);
        ASSERT_TRUE(r.has_value()) << "frame " << f;
        // Mean distance over the body (shoulders to ankles) relative to the reference body height.
        const float height = std::abs(reference[f][27].y - reference[f][11].y);
        double sum = 0.0;
        for (std::size_t i = 11; i < kNumPoseLandmarks; ++i) {
            const cv::Point2f p(r->landmarks[i].x * frames[f].cols, r->landmarks[i].y * frames[f].rows);
            sum += cv::norm(p - reference[f][i]);
        }
        errors.push_back(sum / 22.0 / height);
    }
    EXPECT_EQ(solution->detector_runs(), 1u);  // the person is never lost
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2], worst = errors.back();
    RecordProperty("median_error", std::to_string(median));
    EXPECT_LT(median, 0.03) << "median error relative to body height";
    EXPECT_LT(worst, 0.08);
}

}  // namespace
}  // namespace gestrel::body
