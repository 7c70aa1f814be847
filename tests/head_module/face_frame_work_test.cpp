// One face work per frame shared between modules, and the 68 points carried over to the mirrored frame.
#include "head_module/face_frame_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "config/errors.hpp"
#include "head_module/head_media.hpp"

namespace gestrel {
namespace {

TEST(FaceFrameWorkTest, EachFrameIsWorkedOnOnceWhoeverAsksFirst) {
    GESTREL_REQUIRE_HEAD_MODEL();
    face::FaceFrameWork work(640, test::head_model_file(), {});
    const cv::Mat face = test::mirrored_face_image("liveportrait_d19_man_mouth_open_surprised.jpg");
    const cv::Mat blank(480, 640, CV_8UC3, cv::Scalar::all(128));

    // The owner first, then another module with its own copy of the frame.
    const auto first = work.process(face);
    ASSERT_TRUE(first.face);
    EXPECT_EQ(first.frame_size, face.size());
    EXPECT_EQ(first.prepared_size, cv::Size(640, 640));
    const auto shared = work.share(face.clone());
    ASSERT_TRUE(shared.face);
    EXPECT_EQ(shared.face->box, first.face->box);
    EXPECT_EQ(shared.face->shape, first.face->shape);
    EXPECT_EQ(work.frames_worked(), 1u);
    EXPECT_EQ(work.owner_calls(), 1u);

    // Another module first this time: the owner gets its result without new work.
    EXPECT_FALSE(work.share(blank).face);
    EXPECT_EQ(work.frames_worked(), 2u);
    EXPECT_FALSE(work.process(blank.clone()).face);
    EXPECT_EQ(work.frames_worked(), 2u);
    EXPECT_EQ(work.owner_calls(), 2u);

    // A frame that differs in one pixel is a new frame.
    cv::Mat changed = blank.clone();
    changed.at<cv::Vec3b>(479, 639) = cv::Vec3b(0, 0, 0);
    work.process(changed);
    EXPECT_EQ(work.frames_worked(), 3u);

    EXPECT_THROW(face::FaceFrameWork(0, test::head_model_file(), {}), ValueError);
}

// A dark, empty room at the size of `like`: grey level 20 with a camera's noise of 12 levels.
std::vector<cv::Mat> dark_room(const cv::Mat& like, int frames) {
    cv::RNG rng(20);
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(like.size(), CV_8UC3);
        rng.fill(frame, cv::RNG::NORMAL, cv::Scalar::all(20), cv::Scalar::all(12));
        out.push_back(frame);
    }
    return out;
}

TEST(FaceFrameWorkTest, NobodyInViewIsSearchedOnPacedFramesAndTheFirstFaceIsFoundWithinAPeriod) {
    GESTREL_REQUIRE_HEAD_MODEL();
    const std::vector<cv::Mat> clip = test::mirrored_face_video("liveportrait_d0_man_smile_eyes_512x512.mp4", 1, 12);
    // Where the face is found without any pace.
    face::FaceFrameWork unpaced(512, test::head_model_file(), {});
    int expected = -1;
    for (int i = 0; i < static_cast<int>(clip.size()) && expected < 0; ++i) {
        if (unpaced.process(clip[static_cast<std::size_t>(i)]).face) expected = i;
    }
    ASSERT_GE(expected, 0);
    EXPECT_EQ(unpaced.searches_skipped(), 0u);

    // 5 s of nobody at 30 fps, then the face.
    std::vector<cv::Mat> frames = dark_room(clip.front(), 150);
    frames.insert(frames.end(), clip.begin(), clip.end());
    face::FaceFrameWork paced(512, test::head_model_file(), {});
    int found = -1;
    std::uint64_t skipped_while_nobody = 0;
    for (int i = 0; i < static_cast<int>(frames.size()) && found < 0; ++i) {
        const auto r = paced.process(frames[static_cast<std::size_t>(i)], i / 30.0);
        paced.wait_search();
        if (r.face) found = i - 150;
        if (i < 150) {
            EXPECT_FALSE(r.face) << "frame " << i;
            EXPECT_EQ(r.prepared_size, cv::Size(512, 512));
            skipped_while_nobody = paced.searches_skipped();
        }
    }
    // Searched on every frame of the first second, then on a few of the other 120; every search but the
    // first frame's beside the wait for the next frame.
    EXPECT_GT(skipped_while_nobody, 100u);
    EXPECT_LT(skipped_while_nobody, 120u);
    EXPECT_EQ(paced.searches_beside(), paced.frames_worked() - paced.searches_skipped() - 1 - 1)
        << "all but the first frame's and the frame's that follows the face found";
    ASSERT_GE(found, expected) << "no face found";
    // A paced search every third frame, whose face the frame after it follows.
    EXPECT_LE(found - expected, 3) << "the face was found " << found - expected << " frames late";
    EXPECT_EQ(paced.frames_worked(), static_cast<std::uint64_t>(150 + found + 1));
}

TEST(FaceFrameWorkTest, TheFrameTimeChangesNothingWhileAFaceIsInViewOrLostForAMoment) {
    GESTREL_REQUIRE_HEAD_MODEL();
    const std::vector<cv::Mat> clip = test::mirrored_face_video("liveportrait_d0_man_smile_eyes_512x512.mp4", 2, 30);
    // The face, 10 frames of nobody (a third of a second), the face again.
    std::vector<cv::Mat> frames(clip.begin(), clip.begin() + 15);
    const std::vector<cv::Mat> gap = dark_room(clip.front(), 10);
    frames.insert(frames.end(), gap.begin(), gap.end());
    frames.insert(frames.end(), clip.begin() + 15, clip.end());
    face::FaceFrameWork paced(512, test::head_model_file(), {}), unpaced(512, test::head_model_file(), {});
    int faces = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto a = paced.process(frames[i], static_cast<double>(i) / 30.0);
        const auto b = unpaced.process(frames[i]);
        ASSERT_EQ(a.face.has_value(), b.face.has_value()) << "frame " << i;
        if (!a.face) continue;
        ++faces;
        EXPECT_EQ(a.face->box, b.face->box) << "frame " << i;
        EXPECT_EQ(a.face->shape, b.face->shape) << "frame " << i;
    }
    EXPECT_GE(faces, 28);
    EXPECT_EQ(paced.searches_skipped(), 0u);
    EXPECT_EQ(paced.searches_beside(), 0u) << "a face lost for a moment is searched for at once";
}

TEST(FaceFrameWorkTest, FacesFoundElsewhereReplaceTheWholeImageSearch) {
    GESTREL_REQUIRE_HEAD_MODEL();
    const cv::Mat frame = test::mirrored_face_image("liveportrait_d19_man_mouth_open_surprised.jpg");
    face::FaceLandmarker whole(test::head_model_file(), {.track_previous_face = false});
    const auto expected = whole.find_first(face::prepare_grey(frame, 640));
    ASSERT_TRUE(expected);
    // The photo is 720 wide and prepared at 640: the offered box is in pixels of the frame.
    const double to_frame = 720.0 / 640.0;
    const cv::Rect offered(static_cast<int>(expected->box.x * to_frame), static_cast<int>(expected->box.y * to_frame),
                           static_cast<int>(expected->box.width * to_frame),
                           static_cast<int>(expected->box.height * to_frame));
    struct Case {
        const char* what;
        std::vector<cv::Rect> faces;
        bool same_frame;
        bool found;
    };
    const Case cases[] = {
        {"the face offered: found there", {offered}, true, true},
        {"the face offered after a place without one", {cv::Rect(0, 0, 100, 100), offered}, true, true},
        {"no face offered: none searched for", {}, true, false},
        {"a place without a face offered", {cv::Rect(0, 0, 100, 100)}, true, false},
        {"offered for another frame: the whole image is searched", {}, false, true},
    };
    // One work for every case: a blank frame between the cases lets the face go, and each case's frame
    // differs from the others in one pixel, so that none is taken for the frame before.
    face::FaceFrameWork work(640, test::head_model_file(), {});
    const cv::Mat blank(frame.size(), frame.type(), cv::Scalar::all(128));
    int n = 0;
    for (const Case& c : cases) {
        EXPECT_FALSE(work.process(blank).face);
        cv::Mat this_frame = frame.clone();
        this_frame.at<cv::Vec3b>(0, n++) = cv::Vec3b(1, 2, 3);
        work.offer_faces(c.same_frame ? this_frame.clone() : cv::Mat(frame.size(), frame.type(), cv::Scalar::all(0)),
                         c.faces);
        const auto r = work.process(this_frame);
        ASSERT_EQ(r.face.has_value(), c.found) << c.what;
        if (!r.face) continue;
        // The same face, its size at most one step of the detector's image pyramid (5/6) apart.
        const cv::Rect& a = r.face->box;
        const cv::Rect& b = expected->box;
        EXPECT_NEAR(a.x + a.width / 2.0, b.x + b.width / 2.0, 0.1 * b.width) << c.what;
        EXPECT_NEAR(a.y + a.height / 2.0, b.y + b.height / 2.0, 0.1 * b.width) << c.what;
        EXPECT_GT(a.width, 0.8 * b.width) << c.what;
        EXPECT_LT(a.width, 1.25 * b.width) << c.what;
    }
}

TEST(FaceFrameWorkTest, PublishedWorkIsGoneWithItsOwner) {
    GESTREL_REQUIRE_HEAD_MODEL();
    auto work = std::make_shared<face::FaceFrameWork>(640, test::head_model_file(), face::SearchOptions{});
    face::FaceFrameWork::publish(work);
    EXPECT_EQ(face::FaceFrameWork::published(), work);
    work.reset();
    EXPECT_EQ(face::FaceFrameWork::published(), nullptr);
}

// The mouth's dark inside rises from the neutral face's when the mouth opens on it, even a little over the
// teeth where the lips' points find less opening than a click needs (mcguinness), and hardly at all for teeth
// shown in a smile, under a moustache too (xpman), whose lip points the fit lays higher or lower every frame.
TEST(FaceFrameWorkTest, TheMouthsDarkInsideRisesForAnOpenedMouthAndNotForTeethShownInASmile) {
    GESTREL_REQUIRE_HEAD_MODEL();
    struct Case {
        const char* clip;
        int neutral, expression;
        bool open;
    };
    const std::vector<Case> cases = {
        {"liveportrait_d18_man_mouth_wide_open_480x480.mp4", 30, 88, true},
        {"videoretalking_mcguinness_talking.mp4", 67, 90, true},
        {"liveportrait_d0_man_smile_eyes_512x512.mp4", 74, 30, false},
        {"xportrait_xpman_reacting.mp4", 10, 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const std::vector<cv::Mat> frames = test::mirrored_face_video(c.clip, 1, std::max(c.neutral, c.expression) + 1);
        ASSERT_GT(frames.size(), static_cast<std::size_t>(std::max(c.neutral, c.expression)));
        double dark[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            face::FaceFrameWork work(640, test::head_model_file(), {});
            const face::FaceFrameWork::Result r =
                work.process(frames[static_cast<std::size_t>(i == 0 ? c.neutral : c.expression)]);
            ASSERT_TRUE(r.face);
            dark[i] = r.mouth_dark;
        }
        if (c.open) {
            EXPECT_GE(dark[1] - dark[0], 0.02) << dark[0] << " -> " << dark[1];
        } else {
            EXPECT_LT(dark[1] - dark[0], 0.005) << dark[0] << " -> " << dark[1];
        }
    }
}

TEST(MirroredShapeTest, PointsAreFlippedAndScaledToTheFrame) {
    face::FaceShape shape{};
    shape[45] = {0, 0};      // becomes point 36 of the mirrored face
    shape[36] = {639, 359};  // becomes point 45
    shape[30] = {320, 100};  // the nose stays point 30
    shape[8] = {10, 20};     // the chin too
    shape[0] = {100, 50};    // the jaw's ends swap
    struct Case {
        cv::Size prepared, frame;
        int point;
        cv::Point2f expected;
    };
    const Case cases[] = {
        {{640, 360}, {640, 360}, 36, {639.f, 0.f}},
        {{640, 360}, {640, 360}, 45, {0.f, 359.f}},
        {{640, 360}, {640, 360}, 30, {319.f, 100.f}},
        {{640, 360}, {640, 360}, 8, {629.f, 20.f}},
        {{640, 360}, {640, 360}, 16, {539.f, 50.f}},
        // A 1280 x 720 frame prepared at 640 x 360: twice the pixels.
        {{640, 360}, {1280, 720}, 36, {1279.f, 0.f}},
        {{640, 360}, {1280, 720}, 45, {1.f, 718.f}},
        {{640, 360}, {1280, 720}, 30, {639.f, 200.f}},
    };
    for (const Case& c : cases) {
        const auto mirrored = face::mirrored_shape(shape, c.prepared, c.frame);
        EXPECT_FLOAT_EQ(mirrored[static_cast<std::size_t>(c.point)].x, c.expected.x) << c.point << " " << c.frame;
        EXPECT_FLOAT_EQ(mirrored[static_cast<std::size_t>(c.point)].y, c.expected.y) << c.point << " " << c.frame;
    }
}

TEST(MirroredShapeTest, MatchesTheFitOnTheMirroredImage) {
    GESTREL_REQUIRE_HEAD_MODEL();
    face::FaceLandmarker landmarker(test::head_model_file(), {.track_previous_face = false});
    for (const char* name :
         {"liveportrait_d19_man_mouth_open_surprised.jpg", "liveportrait_d9_woman_surprised_mouth_open.jpg",
          "mediapipe_business_woman_smiling_479x679.jpg"}) {
        const cv::Mat image = test::mirrored_face_image(name);
        cv::Mat grey, flipped;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        cv::flip(grey, flipped, 1);
        const auto a = landmarker.find_first(grey);
        const auto b = landmarker.find_first(flipped);
        ASSERT_TRUE(a && b) << name;
        const auto mirrored = face::mirrored_shape(a->shape, grey.size(), grey.size());
        // The eyes and the nose (what the eye module takes) land on the same features of the mirrored face
        // as the fit there puts them; the face is a few hundred pixels wide. The fit is not symmetric
        // everywhere: a wide-open mouth and the chin below it come out up to a tenth of the face apart.
        double total = 0;
        for (int i = 0; i < face::kShapePoints; ++i) {
            const double d =
                cv::norm(mirrored[static_cast<std::size_t>(i)] - cv::Point2f(b->shape[static_cast<std::size_t>(i)]));
            if (i >= 27 && i <= 47) {
                EXPECT_LT(d, 0.04 * a->box.width) << name << " point " << i;
            }
            EXPECT_LT(d, 0.12 * a->box.width) << name << " point " << i;
            total += d;
        }
        EXPECT_LT(total / face::kShapePoints, 0.035 * a->box.width) << name;
    }
}

}  // namespace
}  // namespace gestrel
