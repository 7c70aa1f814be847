/*
 * Checks the path from raw network maps to a nose point: first the translation and the
 * root-relative reading, then the scaled and optionally tracked poses, then the runner and
 * estimator driven by a fake network. Most maps come from synthetic_person with the kPerson
 * positions, so expected values can be recomputed from a cell's row and column. A 2D row holds x,
 * y, confidence per keypoint and a 3D row x, y, z, confidence, with -1 for unknown; hence the
 * indices 3 * k and 4 * k.
 */
#include "pose3d/pose_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "config/errors.hpp"
#include "pose3d/nose3d_estimator.hpp"
#include "pose3d/synthetic_person.hpp"

namespace gestrel::pose3d {
namespace {

// Grid positions (type -> x, y) of a person: neck 1, nose 0, shoulders 2 and 5, eyes 14 and 15, ears 16, 17.
const std::map<int, std::pair<double, double>> kPerson = {{1, {20.3, 16.3}}, {0, {20.3, 10.3}}, {2, {14.3, 16.3}},
                                                          {5, {26.3, 16.3}}, {14, {18.3, 8.3}}, {15, {22.3, 8.3}},
                                                          {16, {16.3, 9.3}}, {17, {24.3, 9.3}}};

// Seen from the grid centre (4, 4) the keypoints lie at x = 1 and x = 3, a spread of 2 cells
// against 20 in 3D. With f = 400 * 0.5 / 8 = 25 the depth is 25 * 20 / 2 = 250. The 2D mean of 2
// cells at that depth is 250 * 2 / 25 = 20, and taking off the 3D mean of 10 leaves x = 10.
TEST(PoseTranslation, WorkedExampleAndNoSpread) {
    Pose2dRow p2;
    p2.fill(-1.0f);
    Pose3dRow p3;
    // The confidences p3[3] and p3[7] keep this -1 and a translation is still expected: a keypoint
    // counts as valid by its 2D confidence.
    p3.fill(-1.0f);
    // Two valid keypoints, 2D (5, 4) and (7, 4); root-relative 3D (0, 0, 0) and (20, 0, 0).
    p2[0] = 5, p2[1] = 4, p2[2] = 0.9f;
    p2[3] = 7, p2[4] = 4, p2[5] = 0.9f;
    p3[0] = 0, p3[1] = 0, p3[2] = 0;
    p3[4] = 20, p3[5] = 0, p3[6] = 0;
    const double f = 400 * 0.5 / 8;
    const auto t = pose_translation(p2, p3, 8, 8, f);
    ASSERT_TRUE(t);
    EXPECT_NEAR((*t)[0], 10, 1e-9);
    EXPECT_NEAR((*t)[1], 0, 1e-9);
    EXPECT_NEAR((*t)[2], 250, 1e-9);

    p2[3] = 5;  // both keypoints on one grid point: no scale
    // The depth divides by the 2D spread, which is now zero, so the result is empty.
    EXPECT_FALSE(pose_translation(p2, p3, 8, 8, f));
}

TEST(RootRelativePoses, PanopticOrderNeckFeaturesAndChainAnchors) {
    const PoseNetworkOutput out = synthetic_person(kPerson);
    const RootRelativePoses r = get_root_relative_poses(out);
    ASSERT_EQ(r.poses_2d.size(), 1u);
    ASSERT_EQ(r.poses_3d.size(), 1u);
    const Pose2dRow& p2 = r.poses_2d[0];
    const Pose3dRow& p3 = r.poses_3d[0];
    // Neck (type 1) is panoptic 0, nose (type 0) panoptic 1; coordinates back on the output grid.
    EXPECT_NEAR(p2[0], 20.3 + 0.375, 0.3);
    EXPECT_NEAR(p2[1], 16.3 + 0.375, 0.3);
    EXPECT_NEAR(p2[3], 20.3 + 0.375, 0.3);
    EXPECT_NEAR(p2[4], 10.3 + 0.375, 0.3);
    EXPECT_EQ(p2[6], -1.0f) << "no keypoint type maps to panoptic 2";
    EXPECT_EQ(p2[8], -1.0f);
    EXPECT_EQ(p3[4 * 2 + 3], -1.0f);
    EXPECT_GT(p2[57], 0.0f);

    // The tolerance of 0.3 keeps x within 20.375 to 20.975 and y within 16.375 to 16.975, so the
    // casts give row 16, column 20. Channel 0 holds 0 + 0.16 + 0.002 = 0.162 there, a value no
    // neighbouring cell shares.
    const int neck_r = static_cast<int>(p2[1]), neck_c = static_cast<int>(p2[0]);
    // Panoptic 0 and 2 belong to no chain: read at the neck.
    for (int k : {0, 2}) {
        for (int d = 0; d < 3; ++d)
            EXPECT_NEAR(p3[4 * k + d], feature_at(3 * k + d, neck_r, neck_c) * kAvgPersonHeight, 1e-3) << k;
    }
    // The nose closes chain 2 (16, 15, 1): panoptic 16 is type 15 (left eye), found, so it is the anchor.
    const int eye_r = static_cast<int>(p2[3 * 16 + 1]), eye_c = static_cast<int>(p2[3 * 16]);
    ASSERT_NE(eye_c, neck_c);
    for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(p3[4 + d], feature_at(3 + d, eye_r, eye_c) * kAvgPersonHeight, 1e-3);
        EXPECT_NEAR(p3[4 * 15 + d], feature_at(3 * 15 + d, eye_r, eye_c) * kAvgPersonHeight, 1e-3);
    }
    EXPECT_EQ(p3[4 + 3], p2[5]) << "confidences are copied from the 2D row";
    // Chain 3 (5, 4, 3): only panoptic 3 (type 5, left shoulder) is found, and it anchors all three.
    const int sh_r = static_cast<int>(p2[3 * 3 + 1]), sh_c = static_cast<int>(p2[3 * 3]);
    for (int k : {3, 4, 5}) EXPECT_NEAR(p3[4 * k], feature_at(3 * k, sh_r, sh_c) * kAvgPersonHeight, 1e-3) << k;
    // Panoptic 5 gets coordinates from the anchor but was not found itself, so its confidence
    // stays -1. Coordinates alone do not show that a keypoint was seen.
    EXPECT_EQ(p3[4 * 5 + 3], -1.0f);
}

// Keypoints from the heat maps index the features tensor: a features grid smaller than where the person
// stands (a damaged model's output shapes) is read nowhere outside it; what lies outside stays unknown.
TEST(RootRelativePoses, KeypointsOutsideTheFeaturesGridReadNothing) {
    PoseNetworkOutput out = synthetic_person(kPerson);
    out.features = Tensor3(out.features.channels, 8, 8, 0.5f);  // the person stands at rows 8 to 17
    const RootRelativePoses r = get_root_relative_poses(out);
    ASSERT_EQ(r.poses_3d.size(), 1u);
    const Pose3dRow& p3 = r.poses_3d[0];
    for (int k = 0; k < kPanopticKeypoints; ++k) {
        // The features are 0.5 in every cell, so any read would leave a scaled 0.5 here instead of
        // -1.
        for (int d = 0; d < 3; ++d) EXPECT_EQ(p3[4 * k + d], -1.0f) << k << " " << d;
    }
}

TEST(ParsePoses, ScalesTwoDimensionalRowsAndTranslatesTheThreeDimensionalOnes) {
    const PoseNetworkOutput out = synthetic_person(kPerson);
    const RootRelativePoses r = get_root_relative_poses(out);
    const double input_scale = 0.5, fx = 400;
    const ParsedPoses parsed = parse_poses(out, input_scale, 8, fx);
    ASSERT_EQ(parsed.poses_3d.size(), 1u);
    const Pose2dRow& in = r.poses_2d[0];
    const Pose2dRow& scaled = parsed.poses_2d[0];
    for (int k = 0; k < kPanopticKeypoints; ++k) {
        // A missing keypoint must keep -1 as its marker; scaling would turn it into -16.
        if (in[3 * k + 2] == -1.0f) {
            EXPECT_EQ(scaled[3 * k], -1.0f);
            continue;
        }
        // Going from grid to frame pixels multiplies by 8 / 0.5 = 16 and cuts toward zero: an x of
        // 20.6 gives 329.6, stored as 329.
        EXPECT_EQ(scaled[3 * k], std::trunc(in[3 * k] * 8 / input_scale)) << k;
        EXPECT_EQ(scaled[3 * k + 1], std::trunc(in[3 * k + 1] * 8 / input_scale)) << k;
    }
    // The translation is computed from the unscaled grid row, so fx is brought to grid units
    // first: 400 * 0.5 / 8 = 25. It is added to all keypoints, those not found included.
    const auto t = pose_translation(in, r.poses_3d[0], out.features.cols, out.features.rows, fx * input_scale / 8);
    ASSERT_TRUE(t);
    for (int k = 0; k < kPanopticKeypoints; ++k)
        for (int d = 0; d < 3; ++d)
            EXPECT_NEAR(parsed.poses_3d[0][4 * k + d], r.poses_3d[0][4 * k + d] + (*t)[d], 1e-2) << k;

    // Nobody: empty results, and in video mode the previous list empties.
    PoseTrackingState video;
    parse_poses(out, input_scale, 8, fx, &video);
    EXPECT_EQ(video.previous_poses.size(), 1u);
    const ParsedPoses none = parse_poses(synthetic_person({}), input_scale, 8, fx, &video);
    EXPECT_TRUE(none.poses_3d.empty());
    EXPECT_TRUE(none.poses_2d.empty());
    EXPECT_TRUE(video.previous_poses.empty());
}

TEST(ParsePoses, PersonWithoutNeckIsLeftOut) {
    auto person = kPerson;
    // Dropping type 1 removes its peak and each limb field that ends at it, while the other
    // keypoints are still drawn. Features are read at the neck when no chain anchor applies, so a
    // pose without it has no root.
    person.erase(1);
    EXPECT_TRUE(parse_poses(synthetic_person(person), 0.5, 8, 400).poses_3d.empty());
}

TEST(ParsePoses, VideoModeKeepsTheIdAndSmoothsTheTranslation) {
    PoseTrackingState video;
    auto near = synthetic_person(kPerson);
    auto shifted = kPerson;
    for (auto& [t, p] : shifted) p.second += 1.0;  // one cell lower: a new translation
    auto lower = synthetic_person(shifted);
    const ParsedPoses first = parse_poses(near, 0.5, 8, 400, &video);
    ASSERT_EQ(video.previous_poses.size(), 1u);
    EXPECT_EQ(video.previous_poses[0].id(), 0);
    const ParsedPoses raw = parse_poses(lower, 0.5, 8, 400);
    const ParsedPoses smoothed = parse_poses(lower, 0.5, 8, 400, &video);
    EXPECT_EQ(video.previous_poses[0].id(), 0) << "the same person keeps its id";
    ASSERT_EQ(smoothed.poses_3d.size(), 1u);
    // The smoothed neck lies between the first frame's and the raw second frame's.
    const double y0 = first.poses_3d[0][1], y_raw = raw.poses_3d[0][1], y_s = smoothed.poses_3d[0][1];
    EXPECT_NE(y0, y_raw);
    // A difference from the raw value shows that smoothing acted; the two bounds after it show
    // that the result neither overshoots nor falls behind the first frame.
    EXPECT_GT(std::abs(y_s - y_raw), 1e-3);
    EXPECT_LT(std::min(y0, y_raw) - 1e-6, y_s);
    EXPECT_LT(y_s, std::max(y0, y_raw) + 1e-6);
}

// A network that returns the synthetic person scaled to its input size and records reshapes.
class FakePoseNetwork : public InferenceNetwork {
public:
    // With person false, infer returns maps without peaks or fields, as for an empty scene. Only
    // the grid size follows the input; the person keeps the same cells whatever the size.
    FakePoseNetwork(std::vector<PortInfo> inputs, std::vector<PortInfo> outputs, bool person = true)
        : _inputs(std::move(inputs)), _outputs(std::move(outputs)), _person(person) {}
    const std::vector<PortInfo>& inputs() const override { return _inputs; }
    const std::vector<PortInfo>& outputs() const override { return _outputs; }
    // Replaces just the input shape: outputs() keeps the declared 32x56 grid even when infer
    // returns 42 columns for an input 336 wide.
    void reshape(const std::map<std::string, std::vector<std::int64_t>>& shapes) override {
        _inputs[0].shape = shapes.at("data");
    }
    NamedArrays infer(const NamedArrays& inputs) override {
        last_input_shape = inputs.at("data").shape;
        const int rows = static_cast<int>(last_input_shape[2] / 8), cols = static_cast<int>(last_input_shape[3] / 8);
        const PoseNetworkOutput o =
            synthetic_person(_person ? kPerson : std::map<int, std::pair<double, double>>{}, rows, cols);
        auto arr = [](const Tensor3& t) { return NdArray{{1, t.channels, t.rows, t.cols}, t.data}; };
        return {{"features", arr(o.features)}, {"heatmaps", arr(o.heatmaps)}, {"pafs", arr(o.pafs)}, {"extra", {}}};
    }
    std::vector<std::int64_t> last_input_shape;

private:
    std::vector<PortInfo> _inputs;
    std::vector<PortInfo> _outputs;
    bool _person;
};

// The outputs of a network of input 1x3x256x448: channels on a grid of stride 8.
std::vector<PortInfo> pose_outputs() {
    return {{"features", {1, 57, 32, 56}}, {"heatmaps", {1, 19, 32, 56}}, {"pafs", {1, 38, 32, 56}}, {"extra", {}}};
}

TEST(PoseNetworkRunner, RefusesNetworksOfAnotherShape) {
    struct Case {
        std::vector<PortInfo> inputs;
        std::vector<PortInfo> outputs;
        const char* message;
    };
    // In order: one input too many, an input under the wrong name, and a missing pafs. The last
    // case also has empty shapes but expects the message about output keys, so names are checked
    // before shapes.
    const std::vector<Case> cases = {
        {{{"data", {1, 3, 256, 448}}, {"more", {1}}}, pose_outputs(), "input key: data"},
        {{{"image", {1, 3, 256, 448}}}, pose_outputs(), "input key: data"},
        {{{"data", {1, 3, 256, 448}}}, {{"features", {}}, {"heatmaps", {}}}, "output keys: features, heatmaps, pafs"},
    };
    for (const Case& c : cases) {
        try {
            PoseNetworkRunner runner(std::make_unique<FakePoseNetwork>(c.inputs, c.outputs));
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(PoseNetworkRunner(
        std::make_unique<FakePoseNetwork>(std::vector<PortInfo>{{"data", {1, 3, 256, 448}}}, pose_outputs())));
}

// A network whose results do not match what it declared: each result is checked before it is parsed.
TEST(PoseNetworkRunner, RefusesResultsOfAnotherShapeBeforeParsingThem) {
    // Only infer is overridden, so the declared shapes pass the constructor's check and the
    // mismatch first appears in a result.
    class ShrinkingNetwork : public FakePoseNetwork {
    public:
        using FakePoseNetwork::FakePoseNetwork;
        NamedArrays infer(const NamedArrays& inputs) override {
            NamedArrays out = FakePoseNetwork::infer(inputs);
            NdArray& pafs = out.at("pafs");
            pafs.shape[2] -= 1;  // a row short
            // The data shrinks along with the shape, to 38 * 31 * 56 = 65968 values, so the tensor
            // is consistent in itself and only its grid disagrees with the heatmaps.
            pafs.data.resize(static_cast<std::size_t>(pafs.shape[1] * pafs.shape[2] * pafs.shape[3]));
            return out;
        }
    };
    PoseNetworkRunner runner(
        std::make_unique<ShrinkingNetwork>(std::vector<PortInfo>{{"data", {1, 3, 256, 448}}}, pose_outputs()),
        "/models/pose.xml");
    try {
        runner.infer(cv::Mat(256, 448, CV_8UC3, cv::Scalar::all(0)));
        ADD_FAILURE() << "parsed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "The pose network /models/pose.xml does not fit: output \"pafs\" has the shape 1x38x31x56, "
                     "the grid of \"heatmaps\" (32x56) is needed");
    }
}

TEST(Pose3dEstimator, ScalesCropsReshapesOnceAndReturnsTheNoseInItsAxes) {
    auto network = std::make_unique<FakePoseNetwork>(std::vector<PortInfo>{{"data", {1, 3, 256, 448}}}, pose_outputs());
    FakePoseNetwork* net = network.get();
    PoseArgs args;
    Pose3dEstimator estimator(std::make_unique<PoseNetworkRunner>(std::move(network)), args);

    EXPECT_TRUE(estimator.nose3d(nullptr).empty());
    EXPECT_EQ(estimator.fx(), -1.0f) << "an absent frame changes nothing";

    const cv::Mat vga(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::vector<float> nose = estimator.nose3d(&vga);
    // Scaling the height from 480 to 256 takes the width from 640 to 341.3, which is cut to 336,
    // the next lower multiple of the stride 8.
    EXPECT_EQ(net->last_input_shape, (std::vector<std::int64_t>{1, 3, 256, 336}));
    EXPECT_EQ(estimator.fx(), 512.0f);
    EXPECT_EQ(estimator.runner().reshape_count(), 1);
    estimator.nose3d(&vga);
    EXPECT_EQ(estimator.runner().reshape_count(), 1) << "same size: no reshape";

    // The nose is keypoint 1 of the first parsed pose, as (-z, x, -y).
    const auto o = synthetic_person(kPerson, 32, 42);
    // Parsed without tracking state. This matches the estimator's first frame even where it
    // smooths, as a fresh filter returns its first value unchanged.
    const ParsedPoses parsed = parse_poses(o, 256.0 / 480, 8, 512);
    ASSERT_EQ(nose.size(), 3u);
    EXPECT_FLOAT_EQ(nose[0], -parsed.poses_3d[0][6]);
    EXPECT_FLOAT_EQ(nose[1], parsed.poses_3d[0][4]);
    EXPECT_FLOAT_EQ(nose[2], -parsed.poses_3d[0][5]);
    EXPECT_GT(parsed.poses_3d[0][6], 0.0f) << "a person in front of the camera";

    const cv::Mat hd(720, 1280, CV_8UC3, cv::Scalar(0));
    estimator.nose3d(&hd);
    // Scaling 720 to 256 takes 1280 to 455.1, cut to 448. That is the size first declared, but the
    // network now stands at 336, so a second reshape is due.
    EXPECT_EQ(net->last_input_shape, (std::vector<std::int64_t>{1, 3, 256, 448}));
    EXPECT_EQ(estimator.runner().reshape_count(), 2);
    EXPECT_EQ(estimator.fx(), 512.0f) << "the focal length is fixed by the first frame";

    EXPECT_EQ(Pose3dEstimator::network_input_size({256, 256}, 256, 8), cv::Size(256, 256));
    EXPECT_EQ(nose_axes(10, -20, 150), (std::vector<float>{-150, 10, 20}));
}

TEST(Pose3dEstimator, NobodyGivesAnEmptyPointButSetsTheFocalLength) {
    PoseArgs args;
    Pose3dEstimator estimator(std::make_unique<PoseNetworkRunner>(std::make_unique<FakePoseNetwork>(
                                  std::vector<PortInfo>{{"data", {1, 3, 256, 336}}}, pose_outputs(), false)),
                              args);
    const cv::Mat vga(480, 640, CV_8UC3, cv::Scalar(0));
    EXPECT_TRUE(estimator.nose3d(&vga).empty());
    EXPECT_EQ(estimator.fx(), 512.0f);
    EXPECT_EQ(estimator.runner().reshape_count(), 0) << "the stored size fits";
}

// The last extension of the file name is replaced, or .bin is appended where there is none. A dot
// in a folder name such as /a.b does not count, nor does the leading dot of .hidden.
TEST(InferenceNetwork, WeightsLieBesideTheModel) {
    EXPECT_EQ(weights_path_of("/m/face-detection-retail-0004.xml"), "/m/face-detection-retail-0004.bin");
    EXPECT_EQ(weights_path_of("/a.b/model"), "/a.b/model.bin");
    EXPECT_EQ(weights_path_of("/a/.hidden"), "/a/.hidden.bin");
}

}  // namespace
}  // namespace gestrel::pose3d
