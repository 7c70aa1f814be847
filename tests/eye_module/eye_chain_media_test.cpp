// The eye chain on real faces with the shipped networks: the face is found, the head angles follow a
// turning head, and gaze and nose point are there in every frame with a face.
#include <gtest/gtest.h>

#include <algorithm>

#include "eye_module/eye_module.hpp"
#include "head_module/head_media.hpp"
#include "pose3d/ir_network_reader.hpp"
#include "tools/paths.hpp"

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

}  // namespace
}  // namespace gestrel::test
