// The pace of a search while nothing is in view: every frame at first and right after a sighting, then
// paced frames only, and a dark room's noise does not count as a change while anything coming into view does.
#include "core/idle_search.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "config/errors.hpp"

namespace gestrel {
namespace {

constexpr double kFps = 30.0;

// A dark, empty room: grey level 20 with a camera's noise of 12 levels, new on every frame.
class DarkRoom {
public:
    cv::Mat next() {
        cv::Mat frame(480, 640, CV_8UC3);
        _rng.fill(frame, cv::RNG::NORMAL, cv::Scalar::all(20), cv::Scalar::all(12));
        return frame;
    }

private:
    cv::RNG _rng{20};
};

// The frames (by index at 30 fps) from `first` to `last` whose search is due.
std::vector<int> due_frames(IdleSearch& idle, DarkRoom& room, int first, int last) {
    std::vector<int> due;
    for (int i = first; i <= last; ++i) {
        if (idle.due(room.next(), i / kFps)) due.push_back(i);
    }
    return due;
}

TEST(IdleSearchTest, PacedFramesAfterTheDelayOnly) {
    struct Case {
        const char* name;
        IdleSearchOptions options;
        std::vector<int> due_in_second_two;  // frames 30 to 44 (the last search of the first second: 29)
    };
    const std::vector<Case> cases = {
        {"every third frame", {.delay = 1.0, .period = 0.09, .still_interval = 0.0}, {32, 35, 38, 41, 44}},
        {"every sixth frame", {.delay = 1.0, .period = 0.19, .still_interval = 0.0}, {35, 41}},
        {"no pace",
         {.delay = 1.0, .period = 0.0, .still_interval = 0.0},
         {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleSearch idle(c.options);
        DarkRoom room;
        // The first second counts from the first frame: every frame is searched.
        const std::vector<int> first_second = due_frames(idle, room, 0, 29);
        EXPECT_EQ(first_second.size(), 30u);
        EXPECT_FALSE(idle.idle());
        EXPECT_EQ(due_frames(idle, room, 30, 44), c.due_in_second_two);
        EXPECT_TRUE(idle.idle());
        EXPECT_EQ(idle.still_skips(), 0u);
    }
}

TEST(IdleSearchTest, ASightingSearchesEveryFrameForTheDelayAgain) {
    IdleSearch idle({.delay = 1.0, .period = 0.09, .still_interval = 0.0});
    DarkRoom room;
    due_frames(idle, room, 0, 89);
    ASSERT_TRUE(idle.idle());
    idle.seen(90 / kFps);
    EXPECT_FALSE(idle.idle());
    EXPECT_EQ(due_frames(idle, room, 91, 119).size(), 29u);  // within the second after the sighting
    EXPECT_EQ(due_frames(idle, room, 120, 128), (std::vector<int>{122, 125, 128}));

    // A clock that went back (a new recording, a reset clock) starts afresh.
    EXPECT_TRUE(idle.due(room.next(), 0.5));
    EXPECT_FALSE(idle.idle());
    idle.reset();
    EXPECT_TRUE(idle.due(room.next(), 100.0));
}

TEST(IdleSearchTest, ADarkRoomsNoiseIsNoChangeAndIsSearchedOnlyEveryStillInterval) {
    IdleSearch idle({.delay = 1.0, .period = 0.09, .still_interval = 2.0});
    DarkRoom room;
    due_frames(idle, room, 0, 29);
    // Seconds 1 to 12 of nobody: the first paced check (frame 32) searches, then the unchanged picture is
    // searched again on the first check (every third frame) at least 2 s after the last search.
    const std::vector<int> due = due_frames(idle, room, 30, 359);
    ASSERT_EQ(due.size(), 6u);
    EXPECT_EQ(due.front(), 32);
    for (std::size_t i = 1; i < due.size(); ++i) {
        EXPECT_GE(due[i] - due[i - 1], 60);
        EXPECT_LE(due[i] - due[i - 1], 63);
    }
    EXPECT_GT(idle.still_skips(), 90u);
    EXPECT_THROW(IdleSearch::thumbnail(cv::Mat(480, 640, CV_8UC1, cv::Scalar(20))), ValueError);
}

TEST(IdleSearchTest, WhatComesIntoViewIsSearchedForWithinAPeriod) {
    // Something of a face's or a hand's size and brightness, or a light switched on, after 5 s of nobody.
    struct Case {
        const char* name;
        cv::Rect area;  // of the 640 x 480 frame
        int grey;
    };
    const std::vector<Case> cases = {
        {"a face near the camera", {240, 140, 160, 200}, 110},
        {"a small, dim face far off", {300, 200, 60, 70}, 45},
        {"a hand at the edge", {0, 300, 80, 100}, 90},
        {"the light switched on", {0, 0, 640, 480}, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleSearch idle;
        DarkRoom room;
        due_frames(idle, room, 0, 149);
        ASSERT_TRUE(idle.idle());
        int found_at = -1;
        for (int i = 150; i < 160 && found_at < 0; ++i) {
            cv::Mat frame = room.next();
            cv::Mat part = frame(c.area);
            part += cv::Scalar::all(c.grey - 20);
            if (idle.due(frame, i / kFps)) found_at = i;
        }
        ASSERT_GE(found_at, 150);
        EXPECT_LE(found_at - 150, 2) << "searched " << found_at - 150 << " frames after it came";
    }
}

TEST(IdleSearchTest, ThumbnailsChangeWithSeveralCellsOnly) {
    const cv::Mat room(480, 640, CV_8UC3, cv::Scalar::all(20));
    const cv::Mat reference = IdleSearch::thumbnail(room);
    struct Case {
        const char* name;
        cv::Rect area;
        int grey;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"nothing", {0, 0, 1, 1}, 20, false},
        {"a single bright pixel", {320, 240, 1, 1}, 255, false},
        {"a faint glow over everything", {0, 0, 640, 480}, 30, false},
        {"a patch of one cell", {320, 240, 20, 20}, 200, false},
        {"a patch of six cells", {320, 240, 60, 40}, 60, true},
        {"one channel of a large patch", {100, 100, 200, 200}, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame = room.clone();
        if (c.grey >= 0) {
            frame(c.area).setTo(cv::Scalar::all(c.grey));
        } else {
            frame(c.area).setTo(cv::Scalar(20, 20, 80));
        }
        EXPECT_EQ(IdleSearch::changed(IdleSearch::thumbnail(frame), reference), c.changed);
    }
    EXPECT_TRUE(IdleSearch::changed(reference, cv::Mat()));
}

TEST(IdleSearchTest, ThumbnailsOfSampledRowsFollowTheWholeFrame) {
    // A lit scene (a gradient) under a camera's noise, whatever the frame's size: the thumbnail of the
    // sampled rows stays within a few levels of the average of every row, two draws of the noise do not
    // count as a change, and a face-sized patch does.
    struct Case {
        const char* name;
        cv::Size size;
    };
    const std::vector<Case> cases = {
        {"640 x 480", {640, 480}},
        {"1280 x 720", {1280, 720}},
        {"480 x 270", {480, 270}},
        {"640 x 360", {640, 360}},
        {"512 x 512", {512, 512}},
        {"every row, 320 x 180", {320, 180}},
        {"an odd size, 333 x 211", {333, 211}},
    };
    cv::RNG rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat scene(c.size, CV_8UC3);
        for (int y = 0; y < scene.rows; ++y) {
            for (int x = 0; x < scene.cols; ++x) {
                const int level = 30 + 150 * x / scene.cols + 50 * y / scene.rows;
                scene.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(level), static_cast<uchar>(level / 2),
                                                      static_cast<uchar>(255 - level));
            }
        }
        const auto noisy = [&](const cv::Mat& picture) {
            cv::Mat noise(picture.size(), CV_16SC3);
            rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(12));
            cv::Mat out;
            cv::add(picture, noise, out, cv::noArray(), CV_8UC3);
            return out;
        };
        const cv::Mat frame = noisy(scene);
        cv::Mat every_row;
        cv::resize(frame, every_row, cv::Size(32, 24), 0, 0, cv::INTER_AREA);
        const cv::Mat thumbnail = IdleSearch::thumbnail(frame);
        ASSERT_EQ(thumbnail.size(), every_row.size());
        ASSERT_EQ(thumbnail.type(), every_row.type());
        EXPECT_LE(cv::norm(thumbnail, every_row, cv::NORM_INF), 8.0);
        EXPECT_FALSE(IdleSearch::changed(IdleSearch::thumbnail(noisy(scene)), thumbnail));
        cv::Mat with_face = scene.clone();
        with_face(cv::Rect(scene.cols / 3, scene.rows / 4, scene.cols / 6, scene.rows / 4))
            .setTo(cv::Scalar(200, 180, 170));
        EXPECT_TRUE(IdleSearch::changed(IdleSearch::thumbnail(noisy(with_face)), thumbnail));
        cv::Mat into(3, 3, CV_8UC1);  // storage of another size and type is replaced
        IdleSearch::thumbnail(frame, into);
        EXPECT_EQ(cv::norm(into, thumbnail, cv::NORM_INF), 0.0);
    }
}

}  // namespace
}  // namespace gestrel
