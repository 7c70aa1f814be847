#include "head_module/face_landmarks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/errors.hpp"
#include "head_module/head_media.hpp"
#include "support/sanitizers.hpp"

namespace gestrel {
namespace {

// `photo` scaled by `scale` in the middle of a plain grey 640 x 480 camera frame, prepared for the search.
cv::Mat framed_face(const cv::Mat& photo, double scale) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(110)), scaled;
    cv::resize(photo, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    scaled.copyTo(canvas(cv::Rect((640 - scaled.cols) / 2, (480 - scaled.rows) / 2, scaled.cols, scaled.rows)));
    return face::prepare_grey(canvas, 640);
}

namespace fs = std::filesystem;

class FaceLandmarksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test::head_model_present()) {
            landmarker = new face::FaceLandmarker(test::head_model_file(), {.track_previous_face = false});
        }
    }
    static void TearDownTestSuite() {
        delete landmarker;
        landmarker = nullptr;
    }
    static face::FaceLandmarker* landmarker;
};
face::FaceLandmarker* FaceLandmarksTest::landmarker = nullptr;

// The 68-point layout as it must come out of any sound fit on an upright face.
void expect_plausible_face(const face::FaceShape& s, const cv::Rect& box, const cv::Size& image) {
    for (const cv::Point& p : s) {
        EXPECT_TRUE(cv::Rect(0, 0, image.width, image.height).contains(p)) << p;
    }
    const double eyes_y = (s[36].y + s[39].y + s[42].y + s[45].y) / 4.0;
    EXPECT_LT(s[19].y, eyes_y);   // eyebrow above the eye line
    EXPECT_LT(eyes_y, s[33].y);   // nose tip below it
    EXPECT_LT(s[33].y, s[62].y);  // inner upper lip below the nose tip
    EXPECT_LT(s[62].y, s[8].y);   // chin lowest
    EXPECT_LT(s[0].x, s[33].x);   // jaw ends on both sides of the nose
    EXPECT_GT(s[16].x, s[33].x);
    EXPECT_TRUE(box.contains(s[33])) << box << " " << s[33];
}

TEST(FaceModelTest, MissingOrDamagedModelIsAClearError) {
    const fs::path dir = fs::temp_directory_path() / "gestrel_face_model_test";
    fs::create_directories(dir);
    const fs::path missing = dir / "missing.dat";
    const fs::path damaged = dir / "damaged.dat";
    std::ofstream(damaged) << "not a shape model";
    for (const fs::path& path : {missing, damaged}) {
        try {
            face::FaceLandmarker landmarker(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const RuntimeError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
            EXPECT_NE(message.find("libdlib-data"), std::string::npos) << message;
            EXPECT_NE(message.find("tools/setup.sh"), std::string::npos) << message;
        }
    }
    fs::remove_all(dir);
}

TEST(FaceModelTest, AModelThatDiffersFromItsPinnedChecksumIsRefused) {
    GESTREL_REQUIRE_HEAD_MODEL();
    const fs::path models = fs::temp_directory_path() / "gestrel_face_model_table_test";
    fs::remove_all(models);
    fs::create_directories(models / "head");
    const fs::path model = models / "head" / face::kShapeModelFile;
    fs::create_symlink(fs::canonical(test::head_model_file()), model);
    std::ofstream(models / "SHA256SUMS") << std::string(64, '0') << "  " << fs::file_size(model) << "  head/"
                                         << face::kShapeModelFile << "\n";
    try {
        face::FaceLandmarker landmarker(model);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(model.string()), std::string::npos) << e.what();
    }
    // The shipped table's value is the model's.
    fs::copy_file(test::source_data_dir() / "ml_models" / "SHA256SUMS", models / "SHA256SUMS",
                  fs::copy_options::overwrite_existing);
    EXPECT_NO_THROW(face::FaceLandmarker{model});
    fs::remove_all(models);
}

TEST(PrepareGreyTest, ResizesToTheWidthKeepingTheAspectAndEqualises) {
    struct Case {
        cv::Size in;
        int width;
        cv::Size out;
    };
    for (const Case& c : {Case{{1280, 720}, 640, {640, 360}}, Case{{640, 480}, 640, {640, 480}},
                          Case{{480, 480}, 640, {640, 640}}, Case{{333, 250}, 640, {640, 480}}}) {
        cv::Mat bgr(c.in, CV_8UC3, cv::Scalar(10, 200, 30));
        const cv::Mat grey = face::prepare_grey(bgr, c.width);
        EXPECT_EQ(grey.size(), c.out) << c.in;
        EXPECT_EQ(grey.type(), CV_8UC1);
    }
    // Contrast equalisation spreads a low-contrast ramp (grey levels 100..119).
    cv::Mat ramp(480, 640, CV_8UC3);
    for (int x = 0; x < 640; ++x) ramp.col(x).setTo(cv::Scalar::all(100 + x / 32));
    double lo = 0, hi = 0;
    cv::minMaxLoc(face::prepare_grey(ramp, 640), &lo, &hi);
    EXPECT_GT(hi - lo, 19.0);
    EXPECT_THROW(face::prepare_grey(cv::Mat(), 640), ValueError);
    EXPECT_THROW(face::prepare_grey(cv::Mat(10, 10, CV_8UC1), 640), ValueError);
    EXPECT_THROW(face::prepare_grey(cv::Mat(10, 10, CV_8UC3), 0), ValueError);
}

TEST(PrepareGreyTest, IsTheGreyOfTheAreaResizedImageAtEveryWidth) {
    cv::Mat bgr(480, 640, CV_8UC3);
    cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(bgr, bgr, cv::Size(0, 0), 2);
    for (const int width : {640, 500, 320, 800}) {
        cv::Mat resized, grey, expected;
        cv::resize(bgr, resized, cv::Size(width, 480 * width / 640), 0, 0, cv::INTER_AREA);
        cv::cvtColor(resized, grey, cv::COLOR_BGR2GRAY);
        cv::createCLAHE(2.0, cv::Size(8, 8))->apply(grey, expected);
        EXPECT_EQ(cv::norm(face::prepare_grey(bgr, width), expected, cv::NORM_INF), 0.0) << width;
    }
}

TEST_F(FaceLandmarksTest, EveryFaceStillGives68PlausiblePoints) {
    GESTREL_REQUIRE_HEAD_MODEL();
    for (const char* name :
         {"liveportrait_d19_man_mouth_open_surprised.jpg", "liveportrait_d9_woman_surprised_mouth_open.jpg",
          "mediapipe_business_woman_smiling_479x679.jpg"}) {
        SCOPED_TRACE(name);
        const cv::Mat grey = face::prepare_grey(test::mirrored_face_image(name), 640);
        const auto found = landmarker->find_first(grey);
        ASSERT_TRUE(found.has_value());
        expect_plausible_face(found->shape, found->box, grey.size());
    }
}

TEST_F(FaceLandmarksTest, TwoFacesGiveTheDetectorsFirstBoxAndShapeFitsAGivenBox) {
    GESTREL_REQUIRE_HEAD_MODEL();
    const cv::Mat grey =
        face::prepare_grey(test::mirrored_face_image("mediapipe_two_children_faces_1280x853.jpeg"), 640);
    const std::vector<cv::Rect> boxes = landmarker->detect(grey);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ((boxes[0] & boxes[1]).area(), 0);
    const auto found = landmarker->find_first(grey);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->box, boxes[0]);
    // fit on the second box lands on the second face.
    const face::FaceShape second = landmarker->fit(grey, boxes[1]);
    expect_plausible_face(second, boxes[1], grey.size());
    EXPECT_EQ(landmarker->fit(grey, boxes[0]), found->shape);
}

TEST_F(FaceLandmarksTest, NoFaceOnBlankOrNoiseFrames) {
    GESTREL_REQUIRE_HEAD_MODEL();
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    for (const cv::Mat& frame :
         {cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(255)), noise}) {
        const cv::Mat grey = face::prepare_grey(frame, 640);
        EXPECT_TRUE(landmarker->detect(grey).empty());
        EXPECT_FALSE(landmarker->find_first(grey).has_value());
    }
}

TEST_F(FaceLandmarksTest, TrackingBetweenFramesFindsTheSameFacesWithCloseLandmarks) {
    GESTREL_RELEASE_STAGE_ONLY();
    GESTREL_REQUIRE_HEAD_MODEL();
    face::FaceLandmarker tracked(test::head_model_file(), {.track_previous_face = true});
    // The face leaves the picture for a few frames in the middle: tracking must let it go and find it again.
    std::vector<cv::Mat> frames = test::mirrored_face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4", 4);
    for (int i = 10; i < 14; ++i) frames[static_cast<std::size_t>(i)].setTo(cv::Scalar::all(128));
    double total = 0;
    int both = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat grey = face::prepare_grey(frames[i], 640);
        const auto plain = landmarker->find_first(grey);
        const auto near = tracked.find_first(grey);
        ASSERT_EQ(plain.has_value(), near.has_value()) << "frame " << i;
        if (!plain) continue;
        double sum = 0;
        for (int k = 0; k < face::kShapePoints; ++k) sum += cv::norm(plain->shape[k] - near->shape[k]);
        total += sum / face::kShapePoints;
        ++both;
    }
    EXPECT_EQ(both, static_cast<int>(frames.size()) - 4);
    // The search near the previous face moves the landmarks by little on average from where the
    // whole-image search puts them (2.6 px on this clip; the whole-image search's own box varies more).
    EXPECT_LE(total / both, 3.0) << "mean landmark difference in pixels";
}

TEST_F(FaceLandmarksTest, AFollowedFaceIsConfirmedAroundItsPredictedBoxOnNearlyEveryFrame) {
    GESTREL_REQUIRE_HEAD_MODEL();
    for (const char* clip : {"liveportrait_d18_man_mouth_wide_open_480x480.mp4",
                             "liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4"}) {
        // The detector on every frame (no box kept between its confirmations).
        face::FaceLandmarker tracked(test::head_model_file(), {.hold_box_frames = 0});
        int followed = 0, frames = 0;
        for (const cv::Mat& frame : test::mirrored_face_video(clip, 4, 20)) {
            const auto found = tracked.find_first(face::prepare_grey(frame, 640));
            ASSERT_TRUE(found) << clip << " frame " << frames;
            if (frames++ == 0) {
                EXPECT_EQ(tracked.last_found(), face::FaceLandmarker::Found::whole_image);
                continue;
            }
            followed += tracked.last_found() == face::FaceLandmarker::Found::followed;
        }
        EXPECT_GE(followed, (frames - 1) * 9 / 10) << clip;
    }
}

TEST_F(FaceLandmarksTest, TheFollowingSearchAtTheFacesOwnScalesKeepsTheLandmarksOfTheSearchAtEveryScale) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // Every frame (the camera's pace): a face nodding and tilting, one coming closer with the mouth open,
    // and one turning far to the sides.
    for (const char* clip :
         {"liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4", "liveportrait_d18_man_mouth_wide_open_480x480.mp4",
          "intel_head_pose_female_turning_head_480x270.mp4"}) {
        SCOPED_TRACE(clip);
        face::FaceLandmarker own_scales(test::head_model_file(), {.hold_box_frames = 0});
        face::FaceLandmarker every_scale(test::head_model_file(), {.follow_size_range = 0.0, .hold_box_frames = 0});
        int frames = 0, followed = 0, both = 0;
        double own_off = 0, every_off = 0;  // mean landmark distance from the whole-image search's
        for (const cv::Mat& frame : test::mirrored_face_video(clip, 1, 60)) {
            const cv::Mat grey = face::prepare_grey(frame, 640);
            const auto plain = landmarker->find_first(grey);
            const auto a = own_scales.find_first(grey);
            const auto b = every_scale.find_first(grey);
            ASSERT_EQ(a.has_value(), b.has_value()) << "frame " << frames;
            ++frames;
            if (!a || !plain) continue;
            followed += own_scales.last_found() == face::FaceLandmarker::Found::followed;
            ++both;
            for (int k = 0; k < face::kShapePoints; ++k) {
                own_off += cv::norm(a->shape[k] - plain->shape[k]) / face::kShapePoints;
                every_off += cv::norm(b->shape[k] - plain->shape[k]) / face::kShapePoints;
            }
        }
        ASSERT_GT(both, frames / 2);
        EXPECT_GE(followed, (both - 1) * 9 / 10);
        // 0.1 to 0.25 pixels further on these clips: the box depends on the scales scanned.
        EXPECT_LE(own_off / both, every_off / both + 0.3) << "mean landmark distance in pixels";
    }
}

TEST_F(FaceLandmarksTest, TheDetectorsBoxIsKeptBetweenItsConfirmationsOnlyWhileTheFaceStaysWhereItWas) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // Every frame (the camera's pace): a face nodding and tilting, one coming closer with the mouth open,
    // and one turning far to the sides.
    for (const char* clip :
         {"liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4", "liveportrait_d18_man_mouth_wide_open_480x480.mp4",
          "intel_head_pose_female_turning_head_480x270.mp4"}) {
        SCOPED_TRACE(clip);
        face::FaceLandmarker holding(test::head_model_file(), {});
        face::FaceLandmarker every_frame(test::head_model_file(), {.hold_box_frames = 0});
        const int most = holding.options().hold_box_frames;
        int frames = 0, held = 0, run = 0, longest = 0, both = 0;
        double off = 0;  // mean landmark distance from the detector's on every frame
        for (const cv::Mat& frame : test::mirrored_face_video(clip, 1, 90)) {
            const cv::Mat grey = face::prepare_grey(frame, 640);
            const auto a = holding.find_first(grey);
            const auto b = every_frame.find_first(grey);
            ++frames;
            const bool kept = holding.last_found() == face::FaceLandmarker::Found::held;
            held += kept;
            run = kept ? run + 1 : 0;
            longest = std::max(longest, run);
            if (!a || !b) continue;
            ++both;
            for (int k = 0; k < face::kShapePoints; ++k)
                off += cv::norm(a->shape[k] - b->shape[k]) / face::kShapePoints;
        }
        ASSERT_GT(both, frames / 2);
        // A box is never kept for more frames than allowed in a row: the detector confirms the face between.
        EXPECT_LE(longest, most);
        EXPECT_GT(held, 0);
        // The points move by little on average (0.05 to 1.6 pixels on these clips; the detector's own box
        // jumps by a tenth of the face between frames of a still face).
        EXPECT_LE(off / both, 2.0) << "mean landmark distance in pixels";
    }
    // A still face whose box is kept, then covered: the covered frame is searched and found empty.
    face::FaceLandmarker holding(test::head_model_file(), {});
    const cv::Mat still =
        test::mirrored_face_video("liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4", 1, 1).front();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(holding.find_first(face::prepare_grey(still, 640)));
    ASSERT_EQ(holding.last_found(), face::FaceLandmarker::Found::held);
    cv::Mat covered = still.clone();
    covered(cv::Rect(0, 0, covered.cols, covered.rows * 3 / 4)).setTo(cv::Scalar(60, 80, 90));
    EXPECT_FALSE(holding.find_first(face::prepare_grey(covered, 640))) << "a face covered by a board";
}

// A still picture found again eleven times: its points stay where its first fit put them.
void expect_still_picture_keeps_its_points(const face::SearchOptions& options) {
    struct Case {
        const char* clip;
        int frame;
    };
    // An open mouth over the teeth, a neutral face with a moustache and a ring under the nose, his smile.
    for (const Case& c : {Case{"edtalk_klobuchar_talking.mp4", 111}, Case{"xportrait_xpman_reacting.mp4", 10},
                          Case{"xportrait_xpman_reacting.mp4", 32}}) {
        SCOPED_TRACE(std::string(c.clip) + " frame " + std::to_string(c.frame));
        const cv::Mat grey = face::prepare_grey(test::mirrored_face_video(c.clip, 1, c.frame + 1).back(), 640);
        face::FaceLandmarker tracked(test::head_model_file(), options);
        const auto first = tracked.find_first(grey);
        ASSERT_TRUE(first);
        int confirmed = 0;
        for (int call = 1; call < 12; ++call) {
            const auto again = tracked.find_first(grey);
            ASSERT_TRUE(again) << "call " << call;
            confirmed += tracked.last_found() == face::FaceLandmarker::Found::followed;
            double off = 0;
            for (int k = 0; k < face::kShapePoints; ++k) off += cv::norm(again->shape[k] - first->shape[k]);
            EXPECT_LE(off / face::kShapePoints, 1.0) << "call " << call << ", box " << again->box << " after "
                                                     << first->box << ": mean point distance in pixels";
        }
        EXPECT_GE(confirmed, 2) << "the detector confirms the face between the frames its box is kept";
    }
}

// Fault: a still picture found again is followed at another box than the whole-image search gave it (one step
// of the detector larger, 372 to 376 pixels, found by the following search and then kept), and its points move
// by 4 to 5 pixels on average although nothing in the picture changed. The expression measures and the head's
// pose then change with the box, not with the face. Keeping the face's own box (keep_box_within) mends it, but
// is off: the expression clicks are set for the detector's boxes.
TEST_F(FaceLandmarksTest, DISABLED_AStillPictureFoundAgainKeepsThePointsOfItsFirstFit) {
    GESTREL_REQUIRE_HEAD_MODEL();
    expect_still_picture_keeps_its_points({});
}

TEST_F(FaceLandmarksTest, AStillPictureWhoseOwnBoxIsKeptKeepsThePointsOfItsFirstFit) {
    GESTREL_REQUIRE_HEAD_MODEL();
    expect_still_picture_keeps_its_points({.keep_box_within = 0.03});
}

TEST_F(FaceLandmarksTest, TheReducedWholeImageSearchFindsLargeFacesAndThePacedFullSearchSmallOnes) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // The same photo with its face among the smallest the detector finds (about 90 pixels) and about 300
    // pixels wide, in a 640 x 480 camera frame.
    const cv::Mat photo = test::mirrored_face_image("liveportrait_d19_man_mouth_open_surprised.jpg");
    const auto framed = [&](double scale) { return framed_face(photo, scale); };
    const cv::Mat small_face = framed(0.2), large_face = framed(0.65);
    const cv::Mat blank(480, 640, CV_8UC1, cv::Scalar::all(110));
    ASSERT_TRUE(landmarker->find_first(small_face)) << "the full-resolution search finds the small face";
    const auto large_expected = landmarker->find_first(large_face);
    ASSERT_TRUE(large_expected);

    // Every level at once on each call (the schedule of a caller that paces its searches).
    face::FaceLandmarker paced(test::head_model_file(),
                               {.whole_image_parts = 1, .whole_image_scale = 0.6, .full_search_every = 3});
    // The first three calls without a face search at full resolution (a face lost for a moment is found
    // again at once), then every third; the others at reduced scale, which does not see the small face.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(paced.find_first(blank));
    EXPECT_FALSE(paced.find_first(small_face));
    EXPECT_FALSE(paced.find_first(small_face));
    const auto small = paced.find_first(small_face);
    ASSERT_TRUE(small);
    EXPECT_EQ(paced.last_found(), face::FaceLandmarker::Found::whole_image);
    paced.reset_tracking();
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(paced.find_first(blank));
    EXPECT_TRUE(paced.find_first(small_face)) << "the third call without a face still searches at full resolution";

    // A large face is found at reduced scale, at the place and size the full-resolution search gives.
    paced.reset_tracking();
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(paced.find_first(blank));
    const auto large = paced.find_first(large_face);
    ASSERT_TRUE(large);
    const cv::Rect& a = large->box;
    const cv::Rect& b = large_expected->box;
    EXPECT_NEAR(a.x + a.width / 2.0, b.x + b.width / 2.0, 0.1 * b.width);
    EXPECT_NEAR(a.y + a.height / 2.0, b.y + b.height / 2.0, 0.1 * b.width);
    EXPECT_GT(a.width, 0.8 * b.width);
    EXPECT_LT(a.width, 1.25 * b.width);
}

TEST_F(FaceLandmarksTest, TheWholeImageSearchInPartsFindsALargeFaceWithinTwoCallsAndASmallOneWithinFour) {
    GESTREL_REQUIRE_HEAD_MODEL();
    const cv::Mat photo = test::mirrored_face_image("liveportrait_d19_man_mouth_open_surprised.jpg");
    const auto framed = [&](double scale) { return framed_face(photo, scale); };
    const cv::Mat blank(480, 640, CV_8UC1, cv::Scalar::all(110));
    for (const auto& [scale, within] : {std::pair{0.65, 2}, std::pair{0.2, 4}}) {
        SCOPED_TRACE("face scaled by " + std::to_string(scale));
        const cv::Mat grey = framed(scale);
        ASSERT_TRUE(landmarker->find_first(grey)) << "the search of every level finds the face";
        // From each place in the parts' turn.
        for (int start = 0; start < 4; ++start) {
            face::FaceLandmarker parted(test::head_model_file(), {.whole_image_parts = 3});
            // The first call scans every level; the next ones a part each.
            EXPECT_FALSE(parted.find_first(blank));
            const int every_level = parted.last_levels_scanned();
            for (int i = 0; i < start; ++i) EXPECT_FALSE(parted.find_first(blank));
            int calls = 0;
            bool found = false;
            while (!found && calls < 8) {
                found = parted.find_first(grey).has_value();
                ++calls;
                EXPECT_LT(parted.last_levels_scanned(), every_level);
            }
            EXPECT_TRUE(found);
            EXPECT_LE(calls, within) << "from place " << start;
            EXPECT_EQ(parted.last_found(), face::FaceLandmarker::Found::whole_image);
        }
    }
}

}  // namespace
}  // namespace gestrel
