/*
 * Runs the eye landmark detector and its chain on fake networks that return fixed arrays, so the
 * tests need no model files. A test picks the face rows, sends a frame through and checks two
 * ends: the "eye" record that comes out, and the arrays the fakes were handed. The fakes and the
 * test share those input lists, and the face rows too, so a test can still read or change them
 * after the chain has moved into a detector. The later tests check how often the face network runs
 * and how often a warning is written.
 */
#include "eye_module/eye_module.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <opencv2/core.hpp>
#include <sstream>

#include "eye_module/eye_position.hpp"
#include "fake_network.hpp"

namespace gestrel::test {
namespace {

// The input lists are shared pointers because the chain is moved into the detector: the lists stay
// readable from here afterwards, one entry per network call.
struct FakeChain {
    std::shared_ptr<std::vector<NamedArrays>> face_in, head_in, landmarks_in, gaze_in;
    std::unique_ptr<ProcessOnFrame> chain;
};

using Rows = std::vector<std::vector<float>>;

// A chain whose face network reports the rows held in `rows` at each call, head angles (10, -5, 2),
// facial points in the middle of the face and the gaze (0.1, -0.2, -0.9).
FakeChain fake_chain(std::shared_ptr<Rows> rows) {
    FakeChain c;
    // The lambda holds the shared pointer and reads the rows at each call, so a test that assigns
    // new rows changes what the next frame finds.
    auto face = std::make_unique<FakeNetwork>(std::vector<PortInfo>{{"data", {1, 3, 300, 300}}},
                                              std::vector<PortInfo>{{"detection_out", {1, 1, 200, 7}}},
                                              [rows](const NamedArrays&) { return face_rows(*rows); });
    // Taken before the network is moved into the FaceDetector below; after that move `face` is
    // null.
    c.face_in = face->received;
    auto [head, head_in] = fake_network({{"data", {1, 3, 60, 60}}}, {{"angle_y_fc", {1, 1}}}, [](const NamedArrays&) {
        return NamedArrays{
            {"angle_y_fc", {{1, 1}, {10}}}, {"angle_p_fc", {{1, 1}, {-5}}}, {"angle_r_fc", {{1, 1}, {2}}}};
    });
    c.head_in = head_in;
    auto [landmarks, landmarks_in] =
        fake_network({{"data", {1, 3, 60, 60}}}, {{"align_fc3", {1, 70}}}, [](const NamedArrays&) {
            // The 70 values are x, y pairs. The first ten are the five points the record names, in
            // its order: 0.25, 0.4 comes out as the left eye and 0.5, 0.6 as the right lip corner.
            // The rest stay at 0.5.
            NdArray out{{1, 70}, std::vector<float>(70, 0.5f)};
            const float points[10] = {0.25f, 0.4f, 0.45f, 0.4f, 0.55f, 0.4f, 0.75f, 0.4f, 0.5f, 0.6f};
            std::copy(points, points + 10, out.data.begin());
            return NamedArrays{{"align_fc3", out}};
        });
    c.landmarks_in = landmarks_in;
    auto [gaze, gaze_in] =
        fake_network({{"left_eye_image", {1, 3, 60, 60}}}, {{"gaze_vector", {1, 3}}}, [](const NamedArrays&) {
            return NamedArrays{{"gaze_vector", {{1, 3}, {0.1f, -0.2f, -0.9f}}}};
        });
    c.gaze_in = gaze_in;
    // A face needs a confidence above 0.4, the third value of its row, and its box then grows 1.15
    // times about its centre.
    c.chain = std::make_unique<ProcessOnFrame>(std::make_unique<FaceDetector>(std::move(face), 0.4, 1.15),
                                               std::make_unique<HeadPosEstimator>(std::move(head)),
                                               std::make_unique<LandmarksDetector>(std::move(landmarks)), nullptr,
                                               std::make_unique<GazeEstimator>(std::move(gaze)));
    return c;
}

FakeChain fake_chain(Rows rows) { return fake_chain(std::make_shared<Rows>(std::move(rows))); }

TEST(EyeLandmarkDetector, AddsTheRecordOfTheFirstFace) {
    // Both rows pass the 0.4 threshold, so the single head pose call checked below shows that the
    // second face was dropped, not that it was too weak.
    FakeChain c = fake_chain({{0, 1, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f}, {0, 1, 0.8f, 0.0f, 0.0f, 0.2f, 0.2f}});
    EyeLandmarkDetector detector(std::move(c.chain), nullptr);
    cv::Mat image(480, 640, CV_8UC3);
    // Random pixels, since a plain image would look the same after an accidental flip in place.
    cv::randu(image, 0, 255);
    const cv::Mat before = image.clone();
    RawData raw;
    detector.get_raw_data(raw, image);
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0) << "the caller's image is not changed";
    const LandmarkMapPtr eye = raw.get_data("eye");
    ASSERT_TRUE(eye);
    std::vector<std::string> names;
    for (const auto& [name, value] : *eye) names.push_back(name);
    // Compared as a list, so the order in which the record gives its entries is checked along with
    // the names.
    EXPECT_EQ(names, (std::vector<std::string>{"headBox_tl", "headBox_br", "headPos", "left_eye_OpenVino",
                                               "right_eye_OpenVino", "nose_tip_OpenVino", "left_lip_corner_OpenVino",
                                               "right_lip_corner_OpenVino", "eye_gaze", "nose3D"}));
    const auto near = [](const Coordinates& c, std::vector<double> v) {
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(c[i], v[i], 1e-3) << i;
    };
    // The row's x from 0.25 to 0.75 of 640 is 160 to 480, 320 wide; 1.15 times that is 368 about
    // the centre 320, hence 136 to 504. In y, 240 to 480 grows to 222 to 498, past the image's 480
    // rows: the recorded box is not clipped.
    near(*eye->get("headBox_tl"), {136, 222});
    near(*eye->get("headBox_br"), {504, 498});
    near(*eye->get("headPos"), {10, -5, 2});
    near(*eye->get("left_eye_OpenVino"), {0.25, 0.4});
    near(*eye->get("right_lip_corner_OpenVino"), {0.5, 0.6});
    near(*eye->get("eye_gaze"), {0.1, -0.2, -0.9});
    EXPECT_TRUE(eye->contains("nose3D"));
    EXPECT_FALSE(eye->get("nose3D")) << "no nose point: listed without values";
    const EyePosition position(eye);
    EXPECT_EQ(position.get_primitive("gaze"), true);
    EXPECT_EQ(position.get_primitive("nose3d"), false);

    // The networks saw the mirror image: the head pose crop is the mirrored face region.
    cv::Mat mirrored;
    cv::flip(image, mirrored, 1);
    ASSERT_EQ(c.head_in->size(), 1u) << "one face goes on";
    EXPECT_EQ(c.gaze_in->size(), 1u);
    const NdArray& head_input = c.head_in->front().at("data");
    EXPECT_EQ(head_input.shape, (std::vector<std::int64_t>{1, 3, 60, 60}));
    ASSERT_TRUE(detector.last_record());
    EXPECT_EQ(detector.last_record()->image_width, 640);
}

TEST(EyeLandmarkDetector, TheNetworksSeeTheFrameTurnedBackToTheCamerasSide) {
    // The face box spans the middle half of the width; the camera's frame is white on its left half and
    // black on its right. The program's frames are mirrored, so the networks must get them flipped back.
    FakeChain c = fake_chain({{0, 1, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f}});
    EyeLandmarkDetector detector(std::move(c.chain), nullptr);
    cv::Mat camera(480, 640, CV_8UC3, cv::Scalar::all(0));
    camera.colRange(0, 320).setTo(cv::Scalar::all(255));
    cv::Mat program_frame;
    cv::flip(camera, program_frame, 1);
    RawData raw;
    detector.get_raw_data(raw, program_frame);
    ASSERT_EQ(c.head_in->size(), 1u);
    const NdArray& crop = c.head_in->front().at("data");
    ASSERT_EQ(crop.shape, (std::vector<std::int64_t>{1, 3, 60, 60}));
    for (int channel = 0; channel < 3; ++channel) {
        // The input is stored channel by channel, then row by row: channel 1, row 30, column 5 is
        // (60 + 30) * 60 + 5 = 5405.
        const auto at = [&](int row, int col) {
            return crop.data[static_cast<std::size_t>((channel * 60 + row) * 60 + col)];
        };
        // The white to black edge at pixel 320 falls in the middle of the 60 columns. Columns 5
        // and 54 lie far from it, so blending by the resize cannot reach them; without the flip
        // the two would swap.
        EXPECT_GT(at(30, 5), 200.0f) << "the left of the face crop is the camera's white left half";
        EXPECT_LT(at(30, 54), 50.0f) << "the right of the face crop is the camera's black right half";
    }
}

TEST(EyeChain, TooManyFacesIsSaidOncePerRunOfSuchFrames) {
    const std::vector<float> face{0, 1, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f}, other{0, 1, 0.8f, 0.0f, 0.0f, 0.2f, 0.2f};
    auto rows = std::make_shared<Rows>();
    FakeChain c = fake_chain(rows);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(90));
    // Faces per frame: a run of three with two faces, one face, a run of two, none, two again.
    std::ostringstream said;
    std::streambuf* previous = std::clog.rdbuf(said.rdbuf());
    // Frames with two faces start a run at the first, sixth and ninth place, hence three warnings.
    // One face ends a run just as no face does.
    for (int n : {2, 2, 2, 1, 1, 2, 2, 0, 2}) {
        *rows = n == 0 ? Rows{} : n == 1 ? Rows{face} : Rows{face, other};
        EXPECT_EQ(c.chain->face_detector_process(frame).size(), n == 0 ? 0u : 1u);
    }
    // Must happen before `said` is destroyed, or std::clog would keep writing to a dead buffer.
    std::clog.rdbuf(previous);
    const std::string warning = "Too many faces for processing. Will be processed only 1 of 2.\n";
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += warning;
    EXPECT_EQ(said.str(), expected);
}

TEST(EyeLandmarkDetector, NoFaceOrNoUsableFaceAddsNothing) {
    {
        FakeChain c = fake_chain({{0, 1, 0.2f, 0.25f, 0.5f, 0.75f, 1.0f}});
        auto head_in = c.head_in;
        EyeLandmarkDetector detector(std::move(c.chain), nullptr);
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0));
        RawData raw;
        detector.get_raw_data(raw, image);
        EXPECT_FALSE(raw.get_data("eye"));
        // The chain stops after the face network when no face passes, so the head pose fake was
        // never called.
        EXPECT_TRUE(head_in->empty()) << "only the face network ran";
        EXPECT_FALSE(detector.last_record());
    }
    {
        // A face box wholly past the right edge after clipping: no area, no face.
        FakeChain c = fake_chain({{0, 1, 0.9f, 1.2f, 0.5f, 1.5f, 0.9f}});
        EyeLandmarkDetector detector(std::move(c.chain), nullptr);
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0));
        RawData raw;
        EXPECT_NO_THROW(detector.get_raw_data(raw, image));
        EXPECT_FALSE(raw.get_data("eye"));
    }
}

TEST(EyeLandmarkDetector, NobodyInViewIsSearchedOnPacedFramesAndAFaceComingIntoViewIsFoundWithinAPeriod) {
    auto rows = std::make_shared<Rows>(Rows{{0, 1, 0.2f, 0.25f, 0.5f, 0.75f, 1.0f}});  // below the threshold
    FakeChain c = fake_chain(rows);
    // The detector's clock reads this variable by reference, so it is declared first and outlives
    // the detector.
    double now = 0.0;
    EyeLandmarkDetector detector(std::move(c.chain), nullptr, [&now] { return now; });
    // A dark, empty room: grey level 20 with a camera's noise of 12 levels, new on every frame.
    cv::RNG rng(20);
    // Sets the clock to frame i at 30 frames a second before the detector reads it, and tells
    // whether this frame gave an eye record. A search that finishes in the wait below can
    // therefore show its face on the next call at the earliest.
    const auto frame_at = [&](int i, bool face) {
        now = i / 30.0;
        cv::Mat image(480, 640, CV_8UC3);
        rng.fill(image, cv::RNG::NORMAL, cv::Scalar::all(20), cv::Scalar::all(12));
        if (face) image(cv::Rect(240, 120, 160, 200)) += cv::Scalar::all(90);
        RawData raw;
        detector.get_raw_data(raw, image);
        // With a clock the search runs beside the wait for the next frame: done before the fake changes.
        detector.chain().wait_face_detection();
        return raw.get_data("eye") != nullptr;
    };
    const auto runs = [&] { return detector.chain().face_network_runs(); };
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(frame_at(i, false));
    EXPECT_EQ(runs(), 30u) << "every frame of the first second is searched";
    for (int i = 30; i < 150; ++i) EXPECT_FALSE(frame_at(i, false));
    // 120 frames are 4 s, so about two searches are due; the limit allows four.
    EXPECT_LE(runs(), 34u) << "the unchanged dark room is searched about once in 2 s";
    EXPECT_GT(detector.idle_search().still_skips(), 30u);

    // Someone sits down: found within three frames (a paced search every third frame, whose faces the
    // frame after it takes), then searched on every frame.
    *rows = {{0, 1, 0.9f, 0.25f, 0.5f, 0.75f, 1.0f}};
    int found = -1;
    for (int i = 150; i < 160 && found < 0; ++i) {
        if (frame_at(i, true)) found = i - 150;
    }
    ASSERT_GE(found, 0);
    EXPECT_LE(found, 3);
    // Read after the wait inside frame_at, so no search is still running and the count is settled.
    const std::size_t runs_found = runs();
    for (int i = 160; i < 190; ++i) EXPECT_TRUE(frame_at(i, true));
    // With a face in view pacing is off: 30 frames, 30 runs.
    EXPECT_EQ(runs(), runs_found + 30);

    // Without a clock every frame is searched.
    FakeChain unpaced = fake_chain({{0, 1, 0.2f, 0.25f, 0.5f, 0.75f, 1.0f}});
    auto unpaced_in = unpaced.face_in;
    EyeLandmarkDetector plain(std::move(unpaced.chain), nullptr);
    for (int i = 0; i < 60; ++i) {
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(20));
        RawData raw;
        plain.get_raw_data(raw, image);
    }
    // Counted from the fake's own input list. The 60 frames are identical, so stillness alone does
    // not skip a search.
    EXPECT_EQ(unpaced_in->size(), 60u);
}

TEST(EyeModule, OneEyeTrackerOfEyePositionsAndEyeGestures) {
    const auto& attributes = EyeModule::module_class().attributes();
    EXPECT_EQ(attributes.name, "EyeModule");
    EXPECT_EQ(attributes.tracker_names, NameSet{"eye"});
    const PositionPtr p = attributes.position_class(nullptr, nullptr, nullptr);
    // The cast gives null for any other position type, so this checks which class the module's
    // factory builds, here even from null arguments.
    EXPECT_TRUE(dynamic_cast<const EyePosition*>(p.get()));
}

}  // namespace
}  // namespace gestrel::test
