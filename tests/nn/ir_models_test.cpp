// The three eye networks (IR models in data/ml_models/eye) on real media, checked against dlib's
// face detector and a solvePnP head pose from dlib's 68 facial points.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>

#include "nn/interpreter.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::nn::test {
namespace {

std::filesystem::path eye_model(const std::string& name) {
    return gestrel::test::source_data_dir() / "ml_models" / "eye" / (name + ".xml");
}
std::filesystem::path eye_fixture(const std::string& name) { return gestrel::test::fixtures_dir() / "eye" / name; }

// Raw 0-255 BGR values, NCHW, resized to the input's height and width.
void fill_input(Interpreter& net, std::size_t index, const cv::Mat& bgr) {
    const auto& shape = net.inputs()[index].shape;
    const int h = shape[2], w = shape[3];
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(w, h));
    float* dst = net.input(index);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) dst[(c * h + y) * w + x] = resized.at<cv::Vec3b>(y, x)[c];
}

struct Box {
    cv::Rect2d rect;
    float confidence = 0;
};

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

std::vector<Box> detect_faces(Interpreter& net, const cv::Mat& bgr, float threshold = 0.5f) {
    fill_input(net, 0, bgr);
    net.run();
    std::vector<Box> faces;
    const float* rows = net.output(0);
    for (std::size_t r = 0; r < net.output_size(0) / 7; ++r) {
        const float* d = rows + 7 * r;
        if (d[0] < 0 || d[2] < threshold) break;
        faces.push_back(
            {cv::Rect2d(cv::Point2d(d[3] * bgr.cols, d[4] * bgr.rows), cv::Point2d(d[5] * bgr.cols, d[6] * bgr.rows)),
             d[2]});
    }
    return faces;
}

struct DlibFace {
    cv::Rect2d rect;
    std::vector<cv::Point2d> points;  // 68
};

class Dlib {
public:
    Dlib() : _detector(dlib::get_frontal_face_detector()) {
        dlib::deserialize("/usr/share/dlib/shape_predictor_68_face_landmarks.dat") >> _predictor;
    }
    std::vector<DlibFace> faces(const cv::Mat& bgr) {
        dlib::cv_image<dlib::bgr_pixel> img(cvIplImage(bgr));
        std::vector<DlibFace> out;
        for (const auto& r : _detector(img)) {
            DlibFace f;
            f.rect = cv::Rect2d(r.left(), r.top(), r.width(), r.height());
            const auto shape = _predictor(img, r);
            for (unsigned k = 0; k < shape.num_parts(); ++k)
                f.points.emplace_back(shape.part(k).x(), shape.part(k).y());
            out.push_back(std::move(f));
        }
        return out;
    }

private:
    dlib::frontal_face_detector _detector;
    dlib::shape_predictor _predictor;
};

// Yaw, pitch and roll (degrees, camera axes, 0 = facing the camera) of a head by solvePnP from dlib's
// brow, eye and nose points (they stay put when the mouth opens) on a generic face.
cv::Vec3d pnp_angles(const std::vector<cv::Point2d>& p, cv::Size size) {
    // x towards image right, y down, z away from the camera, for a face looking into it.
    const std::vector<std::pair<int, cv::Point3d>> model = {
        {17, {-6.825897, -6.760612, -4.402142}}, {21, {-1.330353, -7.122144, -6.903745}},
        {22, {1.330353, -7.122144, -6.903745}},  {26, {6.825897, -6.760612, -4.402142}},
        {36, {-5.311432, -5.485328, -3.987654}}, {39, {-1.789930, -5.393625, -4.413414}},
        {42, {1.789930, -5.393625, -4.413414}},  {45, {5.311432, -5.485328, -3.987654}},
        {31, {-2.005628, -1.409845, -6.165652}}, {35, {2.005628, -1.409845, -6.165652}},
    };
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (const auto& [k, q] : model) {
        object.push_back(q);
        image.push_back(p[static_cast<std::size_t>(k)]);
    }
    const double f = size.width;
    const cv::Matx33d camera(f, 0, size.width / 2.0, 0, f, size.height / 2.0, 0, 0, 1);
    cv::Mat rvec, tvec;
    cv::solvePnP(object, image, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    // r = Ry(yaw) * Rx(pitch) * Rz(roll) in camera axes.
    constexpr double deg = 180.0 / CV_PI;
    const double pitch = std::asin(-r(1, 2));
    const double yaw = std::atan2(r(0, 2), r(2, 2));
    const double roll = std::atan2(r(1, 0), r(1, 1));
    return {yaw * deg, pitch * deg, roll * deg};
}

std::vector<cv::Mat> frames_of(const std::string& name) {
    cv::VideoCapture cap(eye_fixture(name).string());
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (cap.read(f)) frames.push_back(f.clone());
    return frames;
}

// A face region grown about its centre by 1.15 and bounded by the image, as the eye chain cuts it.
cv::Rect face_region(const cv::Rect2d& r, cv::Size size, double scale = 1.15) {
    const cv::Rect2d g(r.x + r.width / 2 - r.width * scale / 2, r.y + r.height / 2 - r.height * scale / 2,
                       r.width * scale, r.height * scale);
    return cv::Rect(g) & cv::Rect(0, 0, size.width, size.height);
}

struct Angles {
    float yaw, pitch, roll;
};

Angles head_pose(Interpreter& net, const cv::Mat& face) {
    fill_input(net, 0, face);
    net.run();
    return {net.output(static_cast<std::size_t>(net.output_index("angle_y_fc")))[0],
            net.output(static_cast<std::size_t>(net.output_index("angle_p_fc")))[0],
            net.output(static_cast<std::size_t>(net.output_index("angle_r_fc")))[0]};
}

class IrModelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* m :
             {"face-detection-retail-0004", "head-pose-estimation-adas-0001", "gaze-estimation-adas-0002"})
            ASSERT_TRUE(std::filesystem::exists(eye_model(m))) << eye_model(m);
        faces_net = Interpreter::load(eye_model("face-detection-retail-0004"), 2).release();
        pose_net = Interpreter::load(eye_model("head-pose-estimation-adas-0001"), 1).release();
        dlib_models = new Dlib();
    }
    static void TearDownTestSuite() {
        delete faces_net;
        delete pose_net;
        delete dlib_models;
    }
    static Interpreter* faces_net;
    static Interpreter* pose_net;
    static Dlib* dlib_models;
};
Interpreter* IrModelsTest::faces_net = nullptr;
Interpreter* IrModelsTest::pose_net = nullptr;
Dlib* IrModelsTest::dlib_models = nullptr;

TEST_F(IrModelsTest, ModelsDescribeTheirInputsAndOutputs) {
    EXPECT_EQ(faces_net->inputs()[0].name, "data");
    EXPECT_EQ(faces_net->inputs()[0].shape, (std::vector<int>{1, 3, 300, 300}));
    EXPECT_EQ(faces_net->outputs()[0].name, "detection_out");
    EXPECT_EQ(faces_net->outputs()[0].shape, (std::vector<int>{1, 1, 200, 7}));
    EXPECT_EQ(pose_net->inputs()[0].shape, (std::vector<int>{1, 3, 60, 60}));
    for (const char* name : {"angle_y_fc", "angle_p_fc", "angle_r_fc"}) {
        const int k = pose_net->output_index(name);
        ASSERT_GE(k, 0) << name;
        EXPECT_EQ(pose_net->outputs()[static_cast<std::size_t>(k)].shape, (std::vector<int>{1, 1}));
    }
    auto gaze = Interpreter::load(eye_model("gaze-estimation-adas-0002"), 1);
    ASSERT_EQ(gaze->inputs().size(), 3u);
    EXPECT_EQ(gaze->inputs()[0].name, "left_eye_image");
    EXPECT_EQ(gaze->inputs()[1].name, "right_eye_image");
    EXPECT_EQ(gaze->inputs()[2].name, "head_pose_angles");
    EXPECT_EQ(gaze->inputs()[2].shape, (std::vector<int>{1, 3}));
    EXPECT_EQ(gaze->outputs()[0].name, "gaze_vector");
    EXPECT_EQ(gaze->outputs()[0].shape, (std::vector<int>{1, 3}));
}

// Every face dlib finds is found, with boxes overlapping dlib's by IoU >= 0.5, and nothing else.
TEST_F(IrModelsTest, FaceDetectionAgreesWithDlib) {
    std::vector<std::pair<std::string, cv::Mat>> images;
    for (const char* file :
         {"liveportrait_d19_man_mouth_open_surprised.jpg", "liveportrait_d9_woman_surprised_mouth_open.jpg",
          "mediapipe_two_children_faces_1280x853.jpeg"})
        images.emplace_back(file, cv::imread(eye_fixture(file).string()));
    const auto frames = frames_of("intel_head_pose_female_turning_head_480x270.gif");
    ASSERT_EQ(frames.size(), 23u);
    for (std::size_t k = 0; k < frames.size(); k += 3)
        images.emplace_back("turning head frame " + std::to_string(k), frames[k]);
    int compared = 0;
    for (const auto& [name, img] : images) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(img.empty());
        const auto found = detect_faces(*faces_net, img);
        const auto reference = dlib_models->faces(img);
        EXPECT_GE(found.size(), 1u);
        EXPECT_EQ(found.size(), reference.size() > 0 ? reference.size() : found.size());
        for (const auto& r : reference) {
            double best = 0;
            for (const auto& f : found) best = std::max(best, iou(f.rect, r.rect));
            EXPECT_GE(best, 0.5);
            ++compared;
        }
    }
    EXPECT_GE(compared, 8);
}

// Reshaped to the frame's own size (shapes, prior boxes and the plan built anew), the detector
// still finds the faces dlib finds.
TEST_F(IrModelsTest, FaceDetectionReshapedToTheFrameSize) {
    auto net = Interpreter::load(eye_model("face-detection-retail-0004"), 2);
    const auto frames = frames_of("intel_head_pose_female_turning_head_480x270.gif");
    // Faces must stay within the prior boxes' sizes (up to ~230 pixels), so the large still is shrunk.
    cv::Mat img;
    cv::resize(cv::imread(eye_fixture("mediapipe_two_children_faces_1280x853.jpeg").string()), img, cv::Size(), 0.4,
               0.4, cv::INTER_AREA);
    for (const cv::Mat& frame : {frames[9], img}) {
        net->reshape({{1, 3, frame.rows, frame.cols}});
        EXPECT_EQ(net->inputs()[0].shape, (std::vector<int>{1, 3, frame.rows, frame.cols}));
        const auto found = detect_faces(*net, frame);
        const auto reference = dlib_models->faces(frame);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(found.size(), reference.size());
        for (const auto& r : reference) {
            double best = 0;
            for (const auto& f : found) best = std::max(best, iou(f.rect, r.rect));
            EXPECT_GE(best, 0.5);
        }
    }
}

// Yaw follows the head turning to one side, back, to the other side and back; its sign is the
// opposite of solvePnP's (camera axes) wherever that estimate sees a clear turn, and yaw and roll
// agree with it on frames facing the camera. (Pitch is left out: on this clip the network reads
// 20-30 degrees upwards where solvePnP on a generic face reads level, for any crop of the face.)
TEST_F(IrModelsTest, HeadPoseFollowsTheTurningHead) {
    const auto frames = frames_of("intel_head_pose_female_turning_head_480x270.gif");
    ASSERT_EQ(frames.size(), 23u);
    std::vector<float> yaw;
    int clear_turns = 0, frontal = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        const auto faces = detect_faces(*faces_net, frames[k]);
        ASSERT_FALSE(faces.empty());
        const auto a = head_pose(*pose_net, frames[k](face_region(faces[0].rect, frames[k].size())));
        yaw.push_back(a.yaw);
        EXPECT_LT(std::fabs(a.roll), 20.0f);
        const auto reference = dlib_models->faces(frames[k]);
        if (reference.empty()) continue;
        const auto p = pnp_angles(reference[0].points, frames[k].size());
        if (std::fabs(p[0]) < 10) {
            // Facing the camera: the angles agree within 10 degrees (yaw counted the other way round).
            ++frontal;
            EXPECT_LT(std::fabs(a.yaw + p[0]), 10.0) << "network " << a.yaw << ", solvePnP " << p[0];
            EXPECT_LT(std::fabs(a.roll - p[2]), 10.0) << "network " << a.roll << ", solvePnP " << p[2];
        }
        if (std::fabs(p[0]) > 25) {
            ++clear_turns;
            EXPECT_LT(a.yaw * p[0], 0.0) << "network " << a.yaw << ", solvePnP " << p[0];
        }
    }
    EXPECT_GE(clear_turns, 8);
    EXPECT_GE(frontal, 2);
    // Turned far to one side at the start, frontal in the middle, the other side, then back.
    for (std::size_t k = 0; k < 6; ++k) EXPECT_LT(yaw[k], -35.0f) << k;
    EXPECT_LT(std::fabs(yaw[9]), 10.0f);
    EXPECT_GT(*std::max_element(yaw.begin() + 11, yaw.begin() + 16), 12.0f);
    EXPECT_LT(yaw[22], -12.0f);
    // Monotonic stretches: turning back (frames 5..10) and turning away again (17..22).
    for (std::size_t k = 6; k <= 10; ++k) EXPECT_GT(yaw[k], yaw[k - 1] - 2.0f) << k;
    for (std::size_t k = 18; k <= 22; ++k) EXPECT_LT(yaw[k], yaw[k - 1] + 2.0f) << k;
}

// An eye crop: a square about the centre of the two corners, 1.6 times their distance wide, moved by
// `shift` of its width to the right.
cv::Mat eye_crop(const cv::Mat& img, cv::Point2d a, cv::Point2d b, double shift = 0.0) {
    const double side = 1.6 * cv::norm(a - b);
    const cv::Point2d c = (a + b) * 0.5 + cv::Point2d(shift * side, 0);
    return img(cv::Rect(cv::Rect2d(c.x - side / 2, c.y - side / 2, side, side)) & cv::Rect(0, 0, img.cols, img.rows))
        .clone();
}

cv::Vec3f gaze_of(Interpreter& net, const cv::Mat& left, const cv::Mat& right, const Angles& a) {
    fill_input(net, static_cast<std::size_t>(net.input_index("left_eye_image")), left);
    fill_input(net, static_cast<std::size_t>(net.input_index("right_eye_image")), right);
    float* angles = net.input(static_cast<std::size_t>(net.input_index("head_pose_angles")));
    angles[0] = a.yaw;
    angles[1] = a.pitch;
    angles[2] = a.roll;
    net.run();
    const float* g = net.output(0);
    return cv::normalize(cv::Vec3f(g[0], g[1], g[2]));
}

// The gaze vector (unit length here) points back towards the camera for faces looking into it, and
// to the side the eyes look when the woman in the gif looks away to one side and then the other.
TEST_F(IrModelsTest, GazeFollowsWhereTheEyesLook) {
    auto gaze = Interpreter::load(eye_model("gaze-estimation-adas-0002"), 1);
    const auto gaze_at = [&](const cv::Mat& img) -> std::optional<cv::Vec3f> {
        const auto faces = detect_faces(*faces_net, img);
        const auto reference = dlib_models->faces(img);
        if (faces.empty() || reference.empty()) return std::nullopt;
        const auto pose = head_pose(*pose_net, img(face_region(faces[0].rect, img.size())));
        const auto& p = reference[0].points;
        return gaze_of(*gaze, eye_crop(img, p[36], p[39]), eye_crop(img, p[42], p[45]), pose);
    };
    for (const char* file :
         {"liveportrait_d19_man_mouth_open_surprised.jpg", "liveportrait_d9_woman_surprised_mouth_open.jpg"}) {
        SCOPED_TRACE(file);
        const auto g = gaze_at(cv::imread(eye_fixture(file).string()));
        ASSERT_TRUE(g.has_value());
        EXPECT_LT((*g)[2], -0.9f);
    }
    const auto frames = frames_of("intel_head_pose_female_turning_head_480x270.gif");
    std::vector<std::optional<cv::Vec3f>> g;
    for (const auto& f : frames) g.push_back(gaze_at(f));
    for (std::size_t k : {0, 1, 4, 5}) {
        ASSERT_TRUE(g[k].has_value()) << k;
        EXPECT_LT((*g[k])[0], -0.4f) << k;
    }
    ASSERT_TRUE(g[9].has_value());
    EXPECT_LT(std::fabs((*g[9])[0]), 0.1f);
    float right = -1;
    for (std::size_t k = 11; k <= 14; ++k)
        if (g[k]) right = std::max(right, (*g[k])[0]);
    EXPECT_GT(right, 0.2f);
    for (std::size_t k = 0; k < g.size(); ++k) {
        if (g[k]) {
            EXPECT_LT((*g[k])[2], -0.7f) << k;
        }
    }
}

}  // namespace
}  // namespace gestrel::nn::test
