// The eye chain on real faces with the shipped networks: the face is found, the head angles follow a
// turning head, and gaze and nose point are there in every frame with a face.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "config/paths.hpp"
#include "eye_module/eye_module.hpp"
#include "eye_module/face_shape.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "head_module/head_media.hpp"
#include "pose3d/ir_network_reader.hpp"

namespace gestrel::test {
namespace {

class EyeChainMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_data_dir(source_data_dir());
        install_ir_network_reader(1);
    }
};

TEST_F(EyeChainMediaTest, HeadAnglesFollowTheTurningHead) {
    GESTREL_REQUIRE_HEAD_MODEL();
    EyeLandmarkDetector detector;
    std::vector<double> yaw;
    int faces = 0, frames = 0;
    for (cv::Mat& frame : mirrored_face_video("intel_head_pose_female_turning_head_480x270.mp4")) {
        ++frames;
        RawData raw;
        detector.get_raw_data(raw, frame);
        const LandmarkMapPtr eye = raw.get_data("eye");
        if (!eye) continue;
        ++faces;
        yaw.push_back(eye->get("headPos")->x());
        ASSERT_TRUE(eye->get("eye_gaze"));
        const auto nose = eye->get("nose3D");
        ASSERT_TRUE(nose);
        EXPECT_LT(nose->x(), -10.0) << "in front of the camera";
        EXPECT_GT(nose->x(), -200.0);
        // The head box lies inside the image as the program sees it.
        const Coordinates tl = *eye->get("headBox_tl"), br = *eye->get("headBox_br");
        EXPECT_GE(tl.x(), 0);
        EXPECT_LT(tl.x(), br.x());
        EXPECT_LT(tl.y(), br.y());
    }
    EXPECT_GE(faces, frames * 8 / 10) << "the face is found in most frames";
    ASSERT_FALSE(yaw.empty());
    const auto [lo, hi] = std::minmax_element(yaw.begin(), yaw.end());
    EXPECT_GT(*hi - *lo, 30.0) << "the head turns left and right";
    EXPECT_LT(*lo, -10.0);
    EXPECT_GT(*hi, 10.0);
}

TEST_F(EyeChainMediaTest, TheFaceOfAPhotoAndNoFaceInAnEmptyImage) {
    GESTREL_REQUIRE_HEAD_MODEL();
    EyeLandmarkDetector detector;
    cv::Mat photo = mirrored_face_image("liveportrait_d19_man_mouth_open_surprised.jpg");
    RawData raw;
    detector.get_raw_data(raw, photo);
    const LandmarkMapPtr eye = raw.get_data("eye");
    ASSERT_TRUE(eye);
    const Coordinates tl = *eye->get("headBox_tl"), br = *eye->get("headBox_br");
    // The face fills the middle of the 720 x 720 photo.
    EXPECT_GT((tl.x() + br.x()) / 2, 250);
    EXPECT_LT((tl.x() + br.x()) / 2, 470);
    EXPECT_GT(br.x() - tl.x(), 200);
    // Eye corners left to right, nose tip below the eyes (fractions of the face box).
    const double x0 = eye->get("left_eye_OpenVino")->x(), x1 = eye->get("right_eye_OpenVino")->x();
    const double x2 = eye->get("nose_tip_OpenVino")->x(), x3 = eye->get("left_lip_corner_OpenVino")->x();
    EXPECT_LT(x0, x1);
    EXPECT_LT(x1, x2);
    EXPECT_LT(x2, x3);
    EXPECT_GT(eye->get("right_lip_corner_OpenVino")->y(), eye->get("left_eye_OpenVino")->y());

    cv::Mat empty(480, 640, CV_8UC3, cv::Scalar(90, 100, 110));
    RawData none;
    detector.get_raw_data(none, empty);
    EXPECT_FALSE(none.get_data("eye"));
}

TEST_F(EyeChainMediaTest, WithTheHeadModuleOnTheSameFramesTheEyeTakesTheHeadsFacePoints) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // A head turning far to the sides (the two fits part on the turned frames: the head module fits in the
    // face detector's box, the eye's own fit in the taller network box) and a frontal face (they agree).
    // The frontal face also close to the camera (enlarged 1.5 times about the centre), so that the face
    // region reaches out of the image.
    struct Clip {
        const char* name;
        int step, frames;
        bool frontal;
        double zoom;
    };
    // The networks load once: one detector alone, one beside the head module of each clip (which
    // starts with a fresh head module, so it learns afresh that the head module runs).
    EyeLandmarkDetector alone_eye, eye;
    for (const Clip& c : {Clip{"intel_head_pose_female_turning_head_480x270.mp4", 4, 4, false, 1.0},
                          Clip{"liveportrait_d18_man_mouth_wide_open_480x480.mp4", 30, 7, true, 1.0},
                          Clip{"liveportrait_d18_man_mouth_wide_open_480x480.mp4", 27, 7, true, 1.5}}) {
        const char* clip = c.name;
        const int step = c.step;
        SCOPED_TRACE(std::string(clip) + " zoom " + std::to_string(c.zoom));
        std::vector<cv::Mat> frames = mirrored_face_video(clip, step, c.frames);
        for (cv::Mat& f : frames) {
            if (c.zoom == 1.0) continue;
            cv::Mat big;
            cv::resize(f, big, cv::Size(), c.zoom, c.zoom, cv::INTER_LINEAR);
            f = big(cv::Rect((big.cols - f.cols) / 2, (big.rows - f.rows) / 2, f.cols, f.rows)).clone();
        }
        // The eye module alone fits its own points.
        std::vector<std::optional<EyeFrameRecord>> alone;
        for (const cv::Mat& frame : frames) {
            RawData raw;
            cv::Mat copy = frame.clone();
            alone_eye.get_raw_data(raw, copy);
            alone.push_back(alone_eye.last_record());
        }
        HeadLandmarkDetector head(frames.front().cols, frames.front().rows, face::SearchOptions{});
        const std::size_t face_network_runs = eye.chain().face_network_runs();
        std::vector<double> gaze_apart;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Each module on its own copy of the frame, in either order.
            cv::Mat eye_frame = frames[i].clone(), head_frame = frames[i].clone();
            RawData eye_raw, head_raw;
            if (i % 2 == 0) {
                eye.get_raw_data(eye_raw, eye_frame);
                head.get_raw_data(head_raw, head_frame);
            } else {
                head.get_raw_data(head_raw, head_frame);
                eye.get_raw_data(eye_raw, eye_frame);
            }
            // One face work per frame for both modules.
            EXPECT_EQ(head.work().frames_worked(), i + 1);
            const auto& record = eye.last_record();
            ASSERT_EQ(record.has_value(), alone[i].has_value()) << "frame " << i;
            // On its first two frames the eye cannot know yet that the head runs on the same frames.
            if (!record || i < 2) continue;
            const face::FaceFrameWork::Result found = head.work().share(frames[i]);
            ASSERT_TRUE(found.face) << "frame " << i;
            FaceShape68 shape;
            const auto mirrored = face::mirrored_shape(found.face->shape, found.prepared_size, found.frame_size);
            std::copy(mirrored.begin(), mirrored.end(), shape.begin());
            FaceResult box(std::vector<float>{0, 1, 1, 0, 0, 0, 0});
            box.position = {record->face_box[0], record->face_box[1]};
            box.size = {record->face_box[2] - record->face_box[0], record->face_box[3] - record->face_box[1]};
            const LandMarkResult expected = five_points(shape, box);
            for (std::size_t k = 0; k < 5; ++k) {
                // The head's points, exactly.
                EXPECT_FLOAT_EQ(record->points[k][0], expected[k][0]) << "frame " << i << " point " << k;
                EXPECT_FLOAT_EQ(record->points[k][1], expected[k][1]) << "frame " << i << " point " << k;
            }
            if (!c.frontal) continue;
            // The eye corners, which place the gaze network's eye crops, close to the eye's own fit (the
            // head fits a contrast-equalised image in its own face box).
            for (std::size_t k = 0; k < 4; ++k) {
                EXPECT_NEAR(record->points[k][0], alone[i]->points[k][0], 0.06) << "frame " << i << " point " << k;
                EXPECT_NEAR(record->points[k][1], alone[i]->points[k][1], 0.06) << "frame " << i << " point " << k;
            }
            ASSERT_TRUE(record->gaze && alone[i]->gaze);
            const auto& g = *record->gaze;
            const auto& h = *alone[i]->gaze;
            const double cosine = (g[0] * h[0] + g[1] * h[1] + g[2] * h[2]) /
                                  (std::hypot(g[0], g[1], g[2]) * std::hypot(h[0], h[1], h[2]));
            gaze_apart.push_back(std::acos(std::min(1.0, cosine)) * 180.0 / 3.14159265358979);
            ASSERT_EQ(record->nose3d.size(), 3u);
            ASSERT_EQ(alone[i]->nose3d.size(), 3u);
            EXPECT_NEAR(record->nose3d[0], alone[i]->nose3d[0], 0.1 * std::abs(alone[i]->nose3d[0]))
                << "depth within 10 %";
        }
        if (!c.frontal) continue;
        // While the head module follows the face, the face region comes from its points: the face
        // network runs on the first three frames (the third relates the region to the points) and
        // then on every tenth.
        EXPECT_LE(eye.chain().face_network_runs() - face_network_runs, 4u);
        ASSERT_GE(gaze_apart.size(), 5u);
        std::sort(gaze_apart.begin(), gaze_apart.end());
        EXPECT_LT(gaze_apart[gaze_apart.size() / 2], 4.0) << "median gaze difference in degrees";
        // The largest where the face region comes from the points rather than the face network (the
        // head pose network then sees a slightly different crop).
        EXPECT_LT(gaze_apart.back(), 8.0) << "largest gaze difference in degrees";
    }
}

// Centre offset and size of the face box in units of the spread of the head module's points (the frame
// mirrored back, as the eye module sees it).
std::array<double, 4> box_from_points(const EyeFrameRecord& record, const face::FaceFrameWork::Result& found) {
    const auto points = face::mirrored_shape(found.face->shape, found.prepared_size, found.frame_size);
    cv::Point2d centre(0, 0);
    for (const cv::Point2f& p : points) centre += cv::Point2d(p);
    centre *= 1.0 / static_cast<double>(points.size());
    double sum = 0;
    for (const cv::Point2f& p : points) sum += (cv::Point2d(p) - centre).dot(cv::Point2d(p) - centre);
    const double spread = std::sqrt(sum / static_cast<double>(points.size()));
    const double w = record.face_box[2] - record.face_box[0], h = record.face_box[3] - record.face_box[1];
    return {(record.face_box[0] + w / 2 - centre.x) / spread, (record.face_box[1] + h / 2 - centre.y) / spread,
            w / spread, h / spread};
}

TEST_F(EyeChainMediaTest, OnItsTurnTheFaceNetworkRunsBesideTheFrameAndTheNextFrameTakesItsRegion) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // A frontal face, every frame for a second: the head module follows it throughout.
    const std::vector<cv::Mat> frames = mirrored_face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4", 1, 30);
    EyeLandmarkDetector eye;
    HeadLandmarkDetector head(frames.front().cols, frames.front().rows, face::SearchOptions{});
    std::vector<std::size_t> runs_at;  // frames on which the face network ran
    std::vector<std::array<double, 4>> relation;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        cv::Mat eye_frame = frames[i].clone(), head_frame = frames[i].clone();
        RawData eye_raw, head_raw;
        const std::size_t before = eye.chain().face_network_runs();
        head.get_raw_data(head_raw, head_frame);
        eye.get_raw_data(eye_raw, eye_frame);
        if (eye.chain().face_network_runs() != before) runs_at.push_back(i);
        ASSERT_TRUE(eye.last_record());
        const face::FaceFrameWork::Result found = head.work().share(frames[i]);
        ASSERT_TRUE(found.face);
        relation.push_back(box_from_points(*eye.last_record(), found));
    }
    // On the first three frames (the eye learns that the head runs, then relates the region to the
    // points), then on every tenth.
    ASSERT_EQ(runs_at, (std::vector<std::size_t>{0, 1, 2, 12, 22}));
    for (std::size_t turn : {std::size_t{12}, std::size_t{22}}) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        // The turn's own region still comes from the points as on the frames before it...
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(relation[turn][k], relation[turn - 1][k], 1e-3);
        // ...and the next frame's from the network's new region: it moves against the points.
        double moved = 0;
        for (std::size_t k = 0; k < 4; ++k)
            moved = std::max(moved, std::abs(relation[turn + 1][k] - relation[turn][k]));
        EXPECT_GT(moved, 1e-3);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(relation[turn + 2][k], relation[turn + 1][k], 1e-3);
    }
}

}  // namespace
}  // namespace gestrel::test
