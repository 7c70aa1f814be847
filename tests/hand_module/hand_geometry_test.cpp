#include "hand_module/hand_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "config/errors.hpp"

namespace gestrel::hand {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(HandGeometry, NormalizeRadiansWrapsIntoHalfOpenRange) {
    struct Case {
        float in, out;
    };
    const std::vector<Case> cases{{0.f, 0.f},
                                  {kPi, -kPi},
                                  {-kPi, -kPi},
                                  {1.5f * kPi, -0.5f * kPi},
                                  {-1.5f * kPi, 0.5f * kPi},
                                  {4.f * kPi + 0.25f, 0.25f}};
    for (const auto& c : cases) EXPECT_NEAR(normalize_radians(c.in), c.out, 1e-5f) << c.in;
}

TEST(HandGeometry, RotationMakesTheDirectionPointUpInPixels) {
    struct Case {
        Point2 p0, p1;
        int w, h;
        float expected;
    };
    const std::vector<Case> cases{
        {{0.5f, 0.5f}, {0.5f, 0.3f}, 640, 480, 0.f},         // up
        {{0.5f, 0.5f}, {0.7f, 0.5f}, 640, 480, kPi / 2.f},   // right: turn clockwise
        {{0.5f, 0.5f}, {0.3f, 0.5f}, 640, 480, -kPi / 2.f},  // left
        {{0.5f, 0.5f}, {0.5f, 0.7f}, 640, 480, -kPi},        // down
        // Equal normalised steps are not 45 degrees on a 640 x 480 frame.
        {{0.5f, 0.5f}, {0.6f, 0.4f}, 640, 480, std::atan2(64.f, 48.f)},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(rotation_from_points(c.p0, c.p1, c.w, c.h), c.expected, 1e-5f);
    }
}

TEST(HandGeometry, PalmAnchorsFollowTheTwoGrids) {
    const auto& a = palm_anchors();
    ASSERT_EQ(a.size(), kNumPalmAnchors);
    struct Case {
        std::size_t index;
        float x, y;
    };
    const std::vector<Case> cases{
        {0, 0.5f / 24, 0.5f / 24},      {1, 0.5f / 24, 0.5f / 24},     // two anchors per 8-stride cell
        {2, 1.5f / 24, 0.5f / 24},      {48, 0.5f / 24, 1.5f / 24},    // next cell, next row
        {1151, 23.5f / 24, 23.5f / 24}, {1152, 0.5f / 12, 0.5f / 12},  // 16-stride grid starts
        {1157, 0.5f / 12, 0.5f / 12},   {1158, 1.5f / 12, 0.5f / 12},  // six anchors per cell
        {2015, 11.5f / 12, 11.5f / 12},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(a[c.index].x, c.x) << c.index;
        EXPECT_FLOAT_EQ(a[c.index].y, c.y) << c.index;
    }
}

TEST(HandGeometry, DecodeAppliesAnchorsScaleSigmoidAndThreshold) {
    const auto& anchors = palm_anchors();
    std::vector<float> boxes(kNumPalmAnchors * kPalmCoords, 0.f);
    std::vector<float> logits(kNumPalmAnchors, -20.f);
    // Anchor 1152 (centre 1/24, 1/24): a box 48 x 96 tensor pixels, shifted by (+19.2, -9.6) pixels.
    float* r = &boxes[1152 * kPalmCoords];
    r[0] = 19.2f;
    r[1] = -9.6f;
    r[2] = 48.f;
    r[3] = 96.f;
    for (int k = 0; k < 7; ++k) {
        r[4 + 2 * k] = static_cast<float>(k);
        r[5 + 2 * k] = -static_cast<float>(k);
    }
    logits[1152] = 1e9f;  // clipped before the sigmoid
    logits[7] = 0.f;      // score exactly 0.5: kept at a threshold of 0.5
    logits[8] = 2.f;      // kept by score but negative width: dropped
    boxes[8 * kPalmCoords + 2] = -1.f;

    const auto d = decode_palm_detections(boxes.data(), logits.data(), anchors, 0.5f);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FLOAT_EQ(d[0].score, 0.5f);
    const PalmDetection& p = d[1];
    EXPECT_FLOAT_EQ(p.score, 1.f);
    const float cx = 1.f / 24 + 0.1f, cy = 1.f / 24 - 0.05f;
    EXPECT_NEAR(p.xmin, cx - 0.125f, 1e-6f);
    EXPECT_NEAR(p.ymin, cy - 0.25f, 1e-6f);
    EXPECT_NEAR(p.width, 0.25f, 1e-6f);
    EXPECT_NEAR(p.height, 0.5f, 1e-6f);
    EXPECT_NEAR(p.keypoints[3].x, 1.f / 24 + 3.f / 192, 1e-6f);
    EXPECT_NEAR(p.keypoints[3].y, 1.f / 24 - 3.f / 192, 1e-6f);

    EXPECT_EQ(decode_palm_detections(boxes.data(), logits.data(), anchors, 0.51f).size(), 1u);
}

PalmDetection box(float score, float xmin, float ymin, float w, float h, float kp) {
    PalmDetection d;
    d.score = score;
    d.xmin = xmin;
    d.ymin = ymin;
    d.width = w;
    d.height = h;
    for (auto& k : d.keypoints) k = {kp, kp};
    return d;
}

TEST(HandGeometry, WeightedNmsAveragesClustersAndKeepsTheTopScore) {
    // Two overlapping boxes (IoU about 0.78) and one far away with a score between them.
    const std::vector<PalmDetection> in{box(0.6f, 0.1f, 0.1f, 0.2f, 0.2f, 0.3f), box(0.7f, 0.6f, 0.6f, 0.2f, 0.2f, 0.f),
                                        box(0.9f, 0.125f, 0.1f, 0.2f, 0.2f, 0.2f)};
    const auto out = weighted_nms(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0].score, 0.9f);
    EXPECT_FLOAT_EQ(out[1].score, 0.7f);
    const float xmin = (0.9f * 0.125f + 0.6f * 0.1f) / 1.5f;
    EXPECT_NEAR(out[0].xmin, xmin, 1e-6f);
    EXPECT_NEAR(out[0].xmin + out[0].width, xmin + 0.2f, 1e-6f);
    EXPECT_NEAR(out[0].ymin, 0.1f, 1e-6f);
    EXPECT_NEAR(out[0].keypoints[0].x, (0.9f * 0.2f + 0.6f * 0.3f) / 1.5f, 1e-6f);
    EXPECT_NEAR(out[1].xmin, 0.6f, 1e-6f);

    // Unit boxes overlapping by `ov` in x have IoU ov / (2 - ov): 0.25 stays apart, 0.38 merges.
    for (const auto& [ov, expected] : std::vector<std::pair<float, std::size_t>>{{0.4f, 2u}, {0.55f, 1u}}) {
        const auto out2 = weighted_nms({box(0.9f, 0.f, 0.f, 1.f, 1.f, 0.f), box(0.8f, 1.f - ov, 0.f, 1.f, 1.f, 0.f)});
        EXPECT_EQ(out2.size(), expected) << ov;
    }
    EXPECT_TRUE(weighted_nms({}).empty());
}

TEST(HandGeometry, LetterboxPaddingAndRemoval) {
    const Padding wide = letterbox_padding(640, 480);
    EXPECT_FLOAT_EQ(wide.top, 0.125f);
    EXPECT_FLOAT_EQ(wide.bottom, 0.125f);
    EXPECT_FLOAT_EQ(wide.left, 0.f);
    const Padding tall = letterbox_padding(480, 640);
    EXPECT_FLOAT_EQ(tall.left, 0.125f);
    EXPECT_FLOAT_EQ(tall.top, 0.f);

    PalmDetection d = box(0.9f, 0.25f, 0.125f, 0.5f, 0.375f, 0.5f);
    remove_letterbox(d, wide);
    EXPECT_FLOAT_EQ(d.xmin, 0.25f);
    EXPECT_FLOAT_EQ(d.ymin, 0.f);
    EXPECT_FLOAT_EQ(d.width, 0.5f);
    EXPECT_FLOAT_EQ(d.height, 0.5f);
    EXPECT_FLOAT_EQ(d.keypoints[6].y, 0.5f);
}

TEST(HandGeometry, TransformRectShiftsInTheRotatedFrameThenSquaresAndScales) {
    struct Case {
        NormalizedRect in;
        float scale, sx, sy;
        NormalizedRect out;
    };
    const std::vector<Case> cases{
        // Upright: shift up by half the height, then square on the long side (0.3 * 480 = 144 px).
        {{0.5f, 0.5f, 0.1f, 0.3f, 0.f}, 1.f, 0.f, -0.5f, {0.5f, 0.35f, 0.225f, 0.3f, 0.f}},
        // Pointing right: the same shift moves the centre right, by 0.5 * 0.3 * 480 / 640.
        {{0.5f, 0.5f, 0.1f, 0.3f, kPi / 2.f}, 1.f, 0.f, -0.5f, {0.6125f, 0.5f, 0.225f, 0.3f, kPi / 2.f}},
        // Scale after squaring.
        {{0.5f, 0.5f, 0.2f, 0.1f, 0.f}, 2.f, 0.f, 0.f, {0.5f, 0.5f, 0.4f, 0.4f * 640.f / 480.f, 0.f}},
    };
    for (const auto& c : cases) {
        const NormalizedRect r = transform_rect(c.in, 640, 480, c.scale, c.sx, c.sy);
        EXPECT_NEAR(r.x_center, c.out.x_center, 1e-5f);
        EXPECT_NEAR(r.y_center, c.out.y_center, 1e-5f);
        EXPECT_NEAR(r.width, c.out.width, 1e-5f);
        EXPECT_NEAR(r.height, c.out.height, 1e-5f);
        EXPECT_FLOAT_EQ(r.rotation, c.out.rotation);
        EXPECT_NEAR(r.width * 640.f, r.height * 480.f, 1e-3f);  // square in pixels
    }
}

TEST(HandGeometry, PalmDetectionToRoiPointsTheRegionAtTheFingers) {
    // Upright palm box 0.2 x (0.2 * 640 / 480), wrist below the middle finger base.
    PalmDetection d = box(0.9f, 0.4f, 0.4f, 0.15f, 0.2f, 0.f);
    d.keypoints[0] = {0.475f, 0.58f};
    d.keypoints[2] = {0.475f, 0.42f};
    NormalizedRect r = palm_detection_to_roi(d, 640, 480);
    EXPECT_NEAR(r.rotation, 0.f, 1e-6f);
    EXPECT_NEAR(r.x_center, 0.475f, 1e-6f);
    EXPECT_NEAR(r.y_center, 0.5f - 0.1f, 1e-6f);
    EXPECT_NEAR(r.height, 0.2f * 2.6f, 1e-5f);
    EXPECT_NEAR(r.width, 0.2f * 2.6f * 480.f / 640.f, 1e-5f);

    // The same palm lying on its side, fingers to the left: the region moves left.
    d.keypoints[0] = {0.55f, 0.5f};
    d.keypoints[2] = {0.40f, 0.5f};
    r = palm_detection_to_roi(d, 640, 480);
    EXPECT_NEAR(r.rotation, -kPi / 2.f, 1e-6f);
    EXPECT_LT(r.x_center, 0.475f);
    EXPECT_NEAR(r.y_center, 0.5f, 1e-6f);
}

Landmarks upright_hand() {
    // A stylised open right hand, wrist at the bottom, in normalised coordinates of a 640 x 480 frame.
    Landmarks lm{};
    const float base_y = 0.45f;
    lm[0] = {0.5f, 0.7f, 0.f};
    lm[1] = {0.44f, 0.65f, 0.f};
    lm[2] = {0.40f, 0.58f, 0.f};
    lm[3] = {0.37f, 0.52f, 0.f};
    lm[4] = {0.35f, 0.47f, 0.f};
    const float xs[4] = {0.44f, 0.49f, 0.54f, 0.58f};
    for (int f = 0; f < 4; ++f) {
        for (int j = 0; j < 4; ++j) lm[5 + 4 * f + j] = {xs[f], base_y - 0.06f * static_cast<float>(j), 0.f};
    }
    return lm;
}

TEST(HandGeometry, LandmarksToRoiFollowsTheHandsRotation) {
    const Landmarks up = upright_hand();
    const NormalizedRect r = landmarks_to_roi(up, 640, 480);
    EXPECT_NEAR(r.rotation, -std::atan2(0.01f * 640.f, 0.25f * 480.f), 1e-4f);  // leans left
    EXPECT_NEAR(r.width * 640.f, r.height * 480.f, 1e-3f);

    // Turning the hand by 90 degrees clockwise on screen about the wrist (in pixels) turns the region
    // by the same angle and keeps its size.
    Landmarks turned = up;
    for (auto& p : turned) {
        const float dx = (p.x - 0.5f) * 640.f, dy = (p.y - 0.7f) * 480.f;
        p.x = 0.5f + (-dy) / 640.f;
        p.y = 0.7f + dx / 480.f;
    }
    const NormalizedRect t = landmarks_to_roi(turned, 640, 480);
    EXPECT_NEAR(t.rotation, normalize_radians(r.rotation + kPi / 2.f), 1e-4f);
    EXPECT_NEAR(t.width * 640.f, r.width * 640.f, 0.05f);
    // The centres are turned about the wrist as well.
    const float rdx = (r.x_center - 0.5f) * 640.f, rdy = (r.y_center - 0.7f) * 480.f;
    EXPECT_NEAR(t.x_center, 0.5f + (-rdy) / 640.f, 1e-4f);
    EXPECT_NEAR(t.y_center, 0.7f + rdx / 480.f, 1e-4f);
}

TEST(HandGeometry, AssociationPrefersPreviousRegionsAndKeepsOrder) {
    const NormalizedRect a{0.3f, 0.5f, 0.2f, 0.2f, 0.f};
    const NormalizedRect a_moved{0.31f, 0.5f, 0.2f, 0.2f, 0.3f};
    const NormalizedRect b{0.7f, 0.5f, 0.2f, 0.2f, 0.f};
    const auto out = associate_rects({a, b}, {a_moved});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0].x_center, b.x_center);  // surviving detection first
    EXPECT_FLOAT_EQ(out[1].rotation, 0.3f);        // the tracked region replaced the overlapping detection
    // Duplicate detections collapse to the later one; no overlap keeps both.
    EXPECT_EQ(associate_rects({a, a_moved}, {}).size(), 1u);
    EXPECT_EQ(associate_rects({a}, {b}).size(), 2u);
    EXPECT_NEAR(rect_iou(a, a), 1.f, 1e-6f);
    EXPECT_FLOAT_EQ(rect_iou(a, b), 0.f);
}

TEST(HandGeometry, AssociationNeverKeepsMoreThanTheMaximum) {
    // Three hands apart from each other; x_center identifies each region in the result.
    const NormalizedRect left{0.2f, 0.5f, 0.15f, 0.15f, 0.f};
    const NormalizedRect mid{0.5f, 0.5f, 0.15f, 0.15f, 0.f};
    const NormalizedRect right{0.8f, 0.5f, 0.15f, 0.15f, 0.f};
    const NormalizedRect left_moved{0.21f, 0.5f, 0.15f, 0.15f, 0.f};
    struct Case {
        const char* what;
        std::vector<NormalizedRect> detected, previous;
        std::size_t max;
        std::vector<float> kept;  // x_center of each region, in order
    };
    const std::vector<Case> cases{
        // A tracked hand plus two new detections with room for two: the tracked hand stays and the
        // better detection joins it (this made three hands before).
        {"tracked one, two new", {mid, right}, {left}, 2, {0.5f, 0.2f}},
        {"tracked one, two new, room for one", {mid, right}, {left}, 1, {0.2f}},
        {"detections only", {left, mid, right}, {}, 2, {0.2f, 0.5f}},
        // A detection of the tracked hand merges into it and costs no room.
        {"duplicate of the tracked hand", {left_moved, mid}, {left}, 2, {0.5f, 0.2f}},
        {"tracked over the maximum", {}, {left, mid, right}, 2, {0.2f, 0.5f}},
        {"under the maximum", {right}, {left}, 3, {0.8f, 0.2f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = associate_rects(c.detected, c.previous, c.max);
        ASSERT_EQ(out.size(), c.kept.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i].x_center, c.kept[i]) << i;
    }
}

TEST(HandGeometry, CropMatrixMapsTensorCornersToTheRegionCorners) {
    // Whole 640 x 480 frame into 192 x 192: letterboxed, centre to centre.
    Padding pad;
    cv::Matx23d m = crop_matrix({0.5f, 0.5f, 1.f, 1.f, 0.f}, 640, 480, 192, 192, &pad);
    EXPECT_FLOAT_EQ(pad.top, 0.125f);
    auto apply = [](const cv::Matx23d& m, double u, double v) {
        return cv::Point2d(m(0, 0) * u + m(0, 1) * v + m(0, 2), m(1, 0) * u + m(1, 1) * v + m(1, 2));
    };
    EXPECT_NEAR(apply(m, 96, 96).x, 320.0, 1e-9);
    EXPECT_NEAR(apply(m, 96, 96).y, 240.0, 1e-9);
    EXPECT_NEAR(apply(m, 0, 0).y, -80.0, 1e-9);
    EXPECT_NEAR(apply(m, 192, 192).x, 640.0, 1e-9);

    // A region turned 90 degrees clockwise: the tensor's top-left corner is the region's top-left
    // corner as seen in the turned frame, which lies at the image's top-right.
    m = crop_matrix({0.5f, 0.5f, 0.25f, 1.f / 3.f, kPi / 2.f}, 640, 480, 224, 224);
    const cv::Point2d tl = apply(m, 0, 0);
    EXPECT_NEAR(tl.x, 320.0 + 80.0, 1e-4);
    EXPECT_NEAR(tl.y, 240.0 - 80.0, 1e-4);
}

TEST(HandGeometry, ProjectionInvertsTheCrop) {
    // A landmark at tensor pixel (u, v) is projected where the crop sampled it, for any region.
    const std::vector<NormalizedRect> rois{
        {0.5f, 0.5f, 0.3f, 0.4f, 0.f}, {0.3f, 0.6f, 0.3f, 0.4f, 0.7f}, {0.7f, 0.2f, 0.45f, 0.6f, -2.5f}};
    const std::vector<cv::Point2f> points{{0.f, 0.f}, {112.f, 112.f}, {200.f, 30.f}, {15.f, 190.f}};
    for (const auto& roi : rois) {
        const cv::Matx23d m = crop_matrix(roi, 640, 480, 224, 224);
        std::vector<float> raw(63, 0.f);
        for (std::size_t i = 0; i < points.size(); ++i) {
            raw[3 * i] = points[i].x;
            raw[3 * i + 1] = points[i].y;
            raw[3 * i + 2] = 22.4f;
        }
        const Landmarks lm = project_landmarks(raw.data(), roi);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double px = m(0, 0) * points[i].x + m(0, 1) * points[i].y + m(0, 2);
            const double py = m(1, 0) * points[i].x + m(1, 1) * points[i].y + m(1, 2);
            EXPECT_NEAR(lm[i].x * 640.0, px, 1e-2);
            EXPECT_NEAR(lm[i].y * 480.0, py, 1e-2);
            EXPECT_NEAR(lm[i].z, 22.4f / 224.f / 0.4f * roi.width, 1e-6f);  // depth scaled like x
        }
    }
}

TEST(HandGeometry, CropToTensorUsesZeroOrReplicatedBorder) {
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(255, 128, 0));
    std::vector<float> tensor(192 * 192 * 3);
    cv::Mat scratch;
    crop_to_tensor(img, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 192, 192, false, tensor.data(), scratch);
    auto at = [&](int row, int col, int ch) { return tensor[(row * 192 + col) * 3 + ch]; };
    EXPECT_FLOAT_EQ(at(5, 96, 0), 0.f);  // letterbox band
    EXPECT_FLOAT_EQ(at(96, 96, 0), 1.f);
    EXPECT_NEAR(at(96, 96, 1), 128.f / 255.f, 1e-6f);
    EXPECT_FLOAT_EQ(at(96, 96, 2), 0.f);

    std::vector<float> crop(224 * 224 * 3);
    // A region hanging over the top-left corner repeats the edge pixels instead of black.
    crop_to_tensor(img, {0.05f, 0.05f, 0.3f, 0.4f, 0.f}, 224, 224, true, crop.data(), scratch);
    EXPECT_FLOAT_EQ(crop[0], 1.f);
    crop_to_tensor(img, {0.05f, 0.05f, 0.3f, 0.4f, 0.f}, 224, 224, false, crop.data(), scratch);
    EXPECT_FLOAT_EQ(crop[0], 0.f);
}

TEST(HandGeometry, CropSamplesAtPixelCentres) {
    // A horizontal ramp (value 2x) shrunk four times: tensor pixel i covers image pixels 4i .. 4i + 3,
    // so it samples their centre 4i + 1.5, value 8i + 3 (sampling at 4i would give 8i).
    cv::Mat ramp(128, 128, CV_8UC3);
    for (int x = 0; x < 128; ++x) ramp.col(x).setTo(cv::Scalar::all(2 * x));
    std::vector<float> tensor(32 * 32 * 3);
    cv::Mat scratch;
    for (bool replicate : {false, true}) {
        crop_to_tensor(ramp, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 32, 32, replicate, tensor.data(), scratch);
        for (int i = 0; i < 32; ++i) {
            EXPECT_NEAR(tensor[(16 * 32 + i) * 3] * 255.f, 8.f * i + 3.f, 1e-3f) << "pixel " << i;
        }
    }
}

TEST(HandGeometry, CropOfAMirroredFrameIsTheMirroredCrop) {
    // Centred sampling has no bias to one side: the letterboxed crop of a mirrored frame is the
    // mirror of the crop, and a region's crop is unchanged by a half turn of the frame and the region.
    cv::Mat img(480, 640, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(img, img, cv::Size(0, 0), 2.0);
    cv::Mat mirrored;
    cv::flip(img, mirrored, 1);
    const auto crop = [](const cv::Mat& frame, const NormalizedRect& r, int size) {
        cv::Mat out(size, size, CV_32FC3), scratch;
        crop_to_tensor(frame, r, size, size, true, out.ptr<float>(), scratch);
        return out;
    };
    cv::Mat a = crop(img, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 192);
    cv::flip(a, a, 1);
    EXPECT_LT(cv::norm(a, crop(mirrored, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 192), cv::NORM_INF), 1.5 / 255.0);

    const NormalizedRect r{0.4f, 0.55f, 0.3f, 0.4f, 0.f};
    const NormalizedRect r_mirrored{1.f - r.x_center, r.y_center, r.width, r.height, 0.f};
    cv::Mat b = crop(img, r, 224);
    cv::flip(b, b, 1);
    EXPECT_LT(cv::norm(b, crop(mirrored, r_mirrored, 224), cv::NORM_INF), 1.5 / 255.0);
}

// The one-pass sampler gives the models the very input of the two-step crop (OpenCV warp, then the
// conversion to float): for both channel orders, both borders, rotated regions, regions hanging over
// the edges or wholly outside, images that are views into larger ones, and other value ranges.
TEST(HandGeometry, SampleToTensorIsBitForBitTheTwoStepCrop) {
    cv::RNG rng(7);
    cv::Mat big(530, 700, CV_8UC3);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(big, big, cv::Size(0, 0), 1.2);
    struct Image {
        const char* what;
        cv::Mat bgr;
    };
    const std::vector<Image> images{
        {"640x480", big(cv::Rect(0, 0, 640, 480)).clone()},
        {"view with a wider row step", big(cv::Rect(31, 17, 640, 360))},
        {"portrait", big(cv::Rect(5, 5, 300, 517)).clone()},
        {"tiny", big(cv::Rect(9, 9, 3, 2)).clone()},
    };
    struct Region {
        const char* what;
        NormalizedRect rect;
        int size;
    };
    std::vector<Region> regions{
        {"whole frame, letterboxed", {0.5f, 0.5f, 1.f, 1.f, 0.f}, 192},
        {"hand, turned", {0.53f, 0.52f, 0.3f, 0.4f, -1.5f}, 224},
        {"over the top-left corner", {0.05f, 0.05f, 0.3f, 0.4f, 0.4f}, 224},
        {"over the bottom-right corner", {0.97f, 0.93f, 0.5f, 0.6f, 2.9f}, 224},
        {"wholly outside", {1.8f, -0.9f, 0.2f, 0.2f, 0.f}, 64},
        {"enlarged, a pixel per many tensor pixels", {0.5f, 0.5f, 0.02f, 0.03f, 0.7f}, 96},
    };
    for (int i = 0; i < 20; ++i) {
        regions.push_back({"random",
                           {rng.uniform(-0.2f, 1.2f), rng.uniform(-0.2f, 1.2f), rng.uniform(0.05f, 1.5f),
                            rng.uniform(0.05f, 1.5f), rng.uniform(-3.2f, 3.2f)},
                           rng.uniform(16, 257)});
    }
    for (const auto& image : images) {
        SCOPED_TRACE(image.what);
        cv::Mat rgb;
        cv::cvtColor(image.bgr, rgb, cv::COLOR_BGR2RGB);
        for (const auto& region : regions) {
            SCOPED_TRACE(region.what);
            for (bool replicate : {false, true}) {
                const int n = region.size;
                cv::Mat want(n, n, CV_32FC3), got_rgb(n, n, CV_32FC3), got_bgr(n, n, CV_32FC3), scratch;
                Padding pad_want, pad_got;
                crop_to_tensor(rgb, region.rect, n, n, replicate, want.ptr<float>(), scratch, &pad_want);
                sample_to_tensor(rgb, ChannelOrder::rgb, region.rect, n, n, replicate, got_rgb.ptr<float>(), &pad_got);
                sample_to_tensor(image.bgr, ChannelOrder::bgr, region.rect, n, n, replicate, got_bgr.ptr<float>());
                const auto bytes = static_cast<std::size_t>(n) * n * 3 * sizeof(float);
                EXPECT_EQ(std::memcmp(want.data, got_rgb.data, bytes), 0)
                    << "replicate " << replicate << ", largest difference " << cv::norm(want, got_rgb, cv::NORM_INF);
                EXPECT_EQ(std::memcmp(want.data, got_bgr.data, bytes), 0)
                    << "replicate " << replicate << ", largest difference " << cv::norm(want, got_bgr, cv::NORM_INF);
                EXPECT_EQ(pad_got.top, pad_want.top);
                EXPECT_EQ(pad_got.left, pad_want.left);
            }
        }
    }
    // Another value range ([-1, 1], as a detector may want): the same warp, converted the other way; and
    // the map given outright, at pixel centres or at the tensor pixels' corners (as the pose detector
    // samples).
    const cv::Mat& frame = images.front().bgr;
    for (const bool centres : {true, false}) {
        SCOPED_TRACE(centres ? "pixel centres" : "pixel corners");
        cv::Matx23d m = crop_matrix({0.5f, 0.5f, 1.f, 1.f, 0.f}, frame.cols, frame.rows, 128, 128);
        if (centres) {
            for (int r = 0; r < 2; ++r) m(r, 2) += 0.5 * (m(r, 0) + m(r, 1)) - 0.5;
        }
        cv::Mat warped, want, got(128, 128, CV_32FC3), got_map(128, 128, CV_32FC3);
        cv::warpAffine(frame, warped, cv::Mat(m), cv::Size(128, 128), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::cvtColor(warped, warped, cv::COLOR_BGR2RGB);
        warped.convertTo(want, CV_32F, 2.0 / 255.0, -1.0);
        sample_warp_to_tensor(frame, ChannelOrder::bgr, m, 128, 128, false, got_map.ptr<float>(), 2.0 / 255.0, -1.0);
        EXPECT_EQ(std::memcmp(want.data, got_map.data, want.total() * want.elemSize()), 0)
            << "largest difference " << cv::norm(want, got_map, cv::NORM_INF);
        EXPECT_FLOAT_EQ(got_map.at<cv::Vec3f>(0, 64)[0], -1.f);  // letterbox band
        if (centres) {
            sample_to_tensor(frame, ChannelOrder::bgr, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 128, 128, false, got.ptr<float>(),
                             nullptr, 2.0 / 255.0, -1.0);
            EXPECT_EQ(std::memcmp(want.data, got.data, want.total() * want.elemSize()), 0);
        }
    }

    std::vector<float> tensor(16 * 16 * 3);
    EXPECT_THROW(sample_to_tensor(cv::Mat(8, 8, CV_8UC4), ChannelOrder::rgb, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 16, 16, false,
                                  tensor.data()),
                 ValueError);
    EXPECT_THROW(
        sample_to_tensor(cv::Mat(), ChannelOrder::rgb, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 16, 16, false, tensor.data()),
        ValueError);
}

// A region far outside the image, as a damaged detector gives, samples the border on its own side: the
// fixed-point positions are bounded, never wrapped (a wrap would fetch the other side's edge, and is
// undefined behaviour besides). NaN samples something finite and never reads outside the image.
TEST(HandGeometry, FarAndNotANumberRegionsSampleTheBorderWithoutOverflow) {
    cv::Mat image(48, 64, CV_8UC3, cv::Scalar(0, 0, 0));
    image(cv::Rect(32, 0, 32, 48)).setTo(cv::Scalar(255, 255, 255));  // left half black, right half white
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        NormalizedRect rect;
        float expected;  // every value of the tensor; NaN: only finite
    };
    const Case cases[] = {
        {"far right", {1e7f, 0.5f, 0.5f, 0.5f, 0.f}, 1.f},
        {"far left", {-1e7f, 0.5f, 0.5f, 0.5f, 0.f}, 0.f},
        {"far right, huge", {3e8f, 0.5f, 1e8f, 1e8f, 0.f}, 1.f},
        {"far left, huge", {-3e8f, 0.5f, 1e8f, 1e8f, 0.f}, 0.f},
        {"far right, below", {1e9f, 1e9f, 0.5f, 0.5f, 0.f}, 1.f},
        {"not a number", {nan, 0.5f, 0.5f, 0.5f, 0.f}, nan},
        {"infinite", {inf, -inf, inf, 0.5f, 0.f}, nan},
        {"huge side, NaN turn", {0.5f, 0.5f, 1e30f, 1e30f, nan}, nan},
    };
    std::vector<float> tensor(16 * 16 * 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const ChannelOrder order : {ChannelOrder::rgb, ChannelOrder::bgr}) {
            std::fill(tensor.begin(), tensor.end(), -7.f);
            sample_to_tensor(image, order, c.rect, 16, 16, true, tensor.data());
            for (const float v : tensor) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_GE(v, 0.f);
                ASSERT_LE(v, 1.f);
                if (!std::isnan(c.expected)) {
                    ASSERT_FLOAT_EQ(v, c.expected);
                }
            }
            sample_to_tensor(image, order, c.rect, 16, 16, false, tensor.data());
            for (const float v : tensor) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// What model output may become a crop region or a hand: finite, near the image, of a size above zero.
TEST(HandGeometry, ModelOutputIsBoundedBeforeItScalesACrop) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct RectCase {
        NormalizedRect rect;
        bool usable;
    };
    const RectCase rects[] = {
        {{0.5f, 0.5f, 0.3f, 0.3f, 0.4f}, true},  {{-0.9f, 1.9f, 4.f, 0.01f, -3.f}, true},
        {{nan, 0.5f, 0.3f, 0.3f, 0.f}, false},   {{0.5f, 0.5f, inf, 0.3f, 0.f}, false},
        {{0.5f, 0.5f, 0.3f, 0.3f, nan}, false},  {{1e7f, 0.5f, 0.3f, 0.3f, 0.f}, false},
        {{0.5f, -1.5f, 0.3f, 0.3f, 0.f}, false}, {{0.5f, 0.5f, 0.f, 0.3f, 0.f}, false},
        {{0.5f, 0.5f, -0.3f, 0.3f, 0.f}, false}, {{0.5f, 0.5f, 0.3f, 1e30f, 0.f}, false},
    };
    for (const RectCase& c : rects) {
        EXPECT_EQ(usable_rect(c.rect), c.usable) << c.rect.x_center << " " << c.rect.y_center << " " << c.rect.width
                                                 << " " << c.rect.height << " " << c.rect.rotation;
    }
    Landmarks hand{};
    for (auto& l : hand) l = {0.4f, 0.6f, -0.05f};
    EXPECT_TRUE(usable_landmarks(hand));
    for (const Landmark bad : {Landmark{nan, 0.5f, 0.f}, Landmark{0.5f, inf, 0.f}, Landmark{0.5f, 0.5f, nan},
                               Landmark{1e9f, 0.5f, 0.f}, Landmark{0.5f, -20.f, 0.f}, Landmark{0.5f, 0.5f, 1e6f}}) {
        Landmarks damaged = hand;
        damaged[7] = bad;
        EXPECT_FALSE(usable_landmarks(damaged)) << bad.x << " " << bad.y << " " << bad.z;
    }
    PalmDetection palm;
    palm.score = 0.9f;
    palm.xmin = 0.2f;
    palm.ymin = 0.3f;
    palm.width = 0.2f;
    palm.height = 0.2f;
    for (auto& k : palm.keypoints) k = {0.3f, 0.4f};
    EXPECT_TRUE(usable_detection(palm));
    PalmDetection nan_box = palm;
    nan_box.width = nan;
    PalmDetection huge_box = palm;
    huge_box.xmin = -1e20f;
    huge_box.width = 1e20f;
    PalmDetection nan_point = palm;
    nan_point.keypoints[2].y = nan;
    PalmDetection nan_score = palm;
    nan_score.score = nan;
    for (const PalmDetection& bad : {nan_box, huge_box, nan_point, nan_score}) EXPECT_FALSE(usable_detection(bad));
}

}  // namespace
}  // namespace gestrel::hand
