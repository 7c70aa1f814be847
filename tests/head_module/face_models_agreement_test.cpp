// Our runs of the face detector (its work shared by threads) and of the 68-point fit against dlib's own
// objects on the same images: the boxes and points must be the same to the pixel.
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "head_module/face_landmarks.hpp"
#include "head_module/head_media.hpp"
#include "support/sanitizers.hpp"

namespace gestrel {
namespace {

// Loads one face model into both our landmarker and dlib's predictor, once for the whole suite,
// and holds the two implementations against each other on photos, video frames and crops. The
// tests prepare grey images and hand them to a shared comparison, which detects with both, then
// fits points in each pair of boxes and reports mismatches. It returns a face count that the tests
// add up and check against a minimum. The shared pointers stay null when the model file is absent,
// so a test must pass the model check before it uses them.
class FaceModelsAgreementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::head_model_present()) return;
        // dlib's detector carries nothing from one image to the next, so following a previous face
        // is switched off for a like-for-like comparison.
        ours = new face::FaceLandmarker(test::head_model_file(), {.track_previous_face = false, .search_threads = 4});
        detector = new dlib::frontal_face_detector(dlib::get_frontal_face_detector());
        predictor = new dlib::shape_predictor;
        std::ifstream in(test::head_model_file(), std::ios::binary);
        // Read from the same file as ours, so differing points cannot come from different model
        // data.
        dlib::deserialize(*predictor, in);
    }
    static void TearDownTestSuite() {
        delete ours;
        delete detector;
        delete predictor;
        ours = nullptr;
        detector = nullptr;
        predictor = nullptr;
    }

    // Every face on `grey` and its points, ours against dlib's; returns how many faces were compared.
    static int expect_same(const cv::Mat& grey, const std::string& what, face::FaceLandmarker* landmarker = ours) {
        const dlib::cv_image<unsigned char> image(grey);
        const std::vector<dlib::rectangle> theirs = (*detector)(image);
        const std::vector<cv::Rect> boxes = landmarker->detect(grey);
        EXPECT_EQ(boxes.size(), theirs.size()) << what;
        // The size check above does not stop the function, so the shorter list bounds the loop.
        // Boxes are paired by index, which makes their order part of the agreement.
        for (std::size_t i = 0; i < std::min(boxes.size(), theirs.size()); ++i) {
            const dlib::rectangle& t = theirs[i];
            // dlib's right and bottom edges are inclusive: left 10 and right 89 give width 80,
            // which is what cv::Rect expects.
            EXPECT_EQ(boxes[i], cv::Rect(static_cast<int>(t.left()), static_cast<int>(t.top()),
                                         static_cast<int>(t.width()), static_cast<int>(t.height())))
                << what << " face " << i;
            const dlib::full_object_detection shape = (*predictor)(image, t);
            const face::FaceShape points = landmarker->fit(grey, boxes[i]);
            // Mismatches are counted so that a bad fit gives one failure per face instead of up to
            // 68.
            int differ = 0;
            for (int k = 0; k < face::kShapePoints; ++k) {
                const dlib::point& p = shape.part(static_cast<unsigned long>(k));
                differ +=
                    points[static_cast<std::size_t>(k)] != cv::Point(static_cast<int>(p.x()), static_cast<int>(p.y()));
            }
            EXPECT_EQ(differ, 0) << what << " face " << i;
        }
        // dlib's count, so the tests' minimums rest on the reference and not on our detector.
        return static_cast<int>(theirs.size());
    }

    static face::FaceLandmarker* ours;
    static dlib::frontal_face_detector* detector;
    static dlib::shape_predictor* predictor;
};
face::FaceLandmarker* FaceModelsAgreementTest::ours = nullptr;
dlib::frontal_face_detector* FaceModelsAgreementTest::detector = nullptr;
dlib::shape_predictor* FaceModelsAgreementTest::predictor = nullptr;

TEST_F(FaceModelsAgreementTest, PhotosGiveDlibsBoxesAndPoints) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // The detector's work on the caller alone, and shared by four threads.
    face::FaceLandmarker alone(test::head_model_file(), {.track_previous_face = false, .search_threads = 1});
    for (face::FaceLandmarker* landmarker : {&alone, ours}) {
        int faces = 0;
        for (const char* name :
             {"mediapipe_two_children_faces_1280x853.jpeg", "mediapipe_business_woman_smiling_479x679.jpg",
              "liveportrait_d19_man_mouth_open_surprised.jpg"}) {
            faces += expect_same(face::prepare_grey(test::mirrored_face_image(name), 640), name, landmarker);
        }
        // Without a minimum, two detectors that both found nothing would pass.
        EXPECT_GE(faces, 4);
    }
}

TEST_F(FaceModelsAgreementTest, VideoFramesAndTheirFaceWindowsGiveDlibsBoxesAndPoints) {
    GESTREL_REQUIRE_HEAD_MODEL();
    GESTREL_RELEASE_STAGE_ONLY();
    int faces = 0;
    for (const char* name :
         {"liveportrait_d18_man_mouth_wide_open_480x480.mp4", "liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4",
          "intel_head_pose_female_turning_head_480x270.mp4"}) {
        int frame_no = 0;
        // Takes frames 0, 15, 30 and so on up to 105, if the video is that long.
        for (const cv::Mat& frame : test::mirrored_face_video(name, 15, 8)) {
            const std::string what = std::string(name) + " frame " + std::to_string(frame_no++);
            const cv::Mat grey = face::prepare_grey(frame, 640);
            faces += expect_same(grey, what);
            // The small windows the face is followed in: the face and half its size around it, scaled down.
            for (const cv::Rect& box : ours->detect(grey)) {
                // A 100 x 100 box at (50, 30) gives a 200 x 200 window at (0, -20), clipped to 200
                // x 180 at (0, 0). Without the clipping, taking the window from the image would
                // throw near an edge.
                const cv::Rect window =
                    cv::Rect(box.x - box.width / 2, box.y - box.height / 2, 2 * box.width, 2 * box.height) &
                    cv::Rect(0, 0, grey.cols, grey.rows);
                cv::Mat small;
                // The empty size makes OpenCV use the two factors: 200 x 180 becomes 110 x 99.
                cv::resize(grey(window), small, cv::Size(), 0.55, 0.55, cv::INTER_AREA);
                faces += expect_same(small, what + " window");
            }
        }
    }
    EXPECT_GE(faces, 20);
}

}  // namespace
}  // namespace gestrel
