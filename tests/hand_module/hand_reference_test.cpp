// The hand solution on every fixture hand video against what MediaPipe Hands' own graph finds on the same
// mirrored frames (same models, max 2 hands, thresholds 0.5): the hand count per frame, the label of each
// matched hand and its landmarks (PCK@0.1 of the reference hand's box diagonal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "hand_module/hand_media.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::hand {
namespace {

struct RefHand {
    std::string label;
    std::vector<Point2> points;  // 21, fractions of the frame
};

std::vector<std::vector<RefHand>> read_reference(const std::string& video) {
    std::ifstream in(test::hand_fixture("reference/" + video + ".hands.json"));
    if (!in) throw std::runtime_error("missing reference for " + video);
    const Json doc = Json::parse(in);
    std::vector<std::vector<RefHand>> frames;
    for (const auto& f : doc.at("frames")) {
        std::vector<RefHand> hands;
        for (const auto& h : f) {
            RefHand r{h.at("label").get<std::string>(), {}};
            const auto& xy = h.at("xy");
            if (xy.size() != 2 * kNumLandmarks) throw std::runtime_error("bad reference hand in " + video);
            for (std::size_t i = 0; i < kNumLandmarks; ++i)
                r.points.push_back({xy[2 * i].get<float>(), xy[2 * i + 1].get<float>()});
            hands.push_back(std::move(r));
        }
        frames.push_back(std::move(hands));
    }
    return frames;
}

struct Agreement {
    std::size_t frames = 0, count_agree = 0;
    std::size_t matched = 0, label_agree = 0;
    std::size_t points = 0, points_within = 0;
    double count() const { return frames ? static_cast<double>(count_agree) / frames : 0.0; }
    double labels() const { return matched ? static_cast<double>(label_agree) / matched : 1.0; }
    double pck() const { return points ? static_cast<double>(points_within) / points : 1.0; }
};

// Mean landmark distance in pixels.
double distance(const HandResult& ours, const RefHand& ref, int w, int h) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kNumLandmarks; ++i)
        sum += std::hypot((ours.landmarks[i].x - ref.points[i].x) * w, (ours.landmarks[i].y - ref.points[i].y) * h);
    return sum / kNumLandmarks;
}

// Pairs our hands with the reference's so that the summed landmark distance is least (few hands: all
// orders are tried), and adds the frame to the agreement.
void compare_frame(const std::vector<HandResult>& ours, const std::vector<RefHand>& ref, int w, int h, Agreement& a) {
    ++a.frames;
    a.count_agree += ours.size() == ref.size();
    const bool ours_fewer = ours.size() <= ref.size();
    std::vector<std::size_t> order(ours_fewer ? ref.size() : ours.size());
    std::iota(order.begin(), order.end(), 0);
    const std::size_t pairs = std::min(ours.size(), ref.size());
    std::vector<std::size_t> best;
    double best_cost = std::numeric_limits<double>::infinity();
    do {
        double cost = 0.0;
        for (std::size_t k = 0; k < pairs; ++k)
            cost += ours_fewer ? distance(ours[k], ref[order[k]], w, h) : distance(ours[order[k]], ref[k], w, h);
        if (cost < best_cost) {
            best_cost = cost;
            best = order;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    for (std::size_t k = 0; k < pairs; ++k) {
        const HandResult& o = ours_fewer ? ours[k] : ours[best[k]];
        const RefHand& r = ours_fewer ? ref[best[k]] : ref[k];
        ++a.matched;
        a.label_agree += o.label == r.label;
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (const auto& p : r.points) {
            x0 = std::min(x0, p.x * w);
            x1 = std::max(x1, p.x * w);
            y0 = std::min(y0, p.y * h);
            y1 = std::max(y1, p.y * h);
        }
        const double limit = 0.1 * std::hypot(x1 - x0, y1 - y0);
        for (std::size_t i = 0; i < kNumLandmarks; ++i) {
            ++a.points;
            a.points_within +=
                std::hypot((o.landmarks[i].x - r.points[i].x) * w, (o.landmarks[i].y - r.points[i].y) * h) <= limit;
        }
    }
}

struct Video {
    const char* file;
    double min_count = 0.97;  // share of frames with MediaPipe's hand count
};

void PrintTo(const Video& v, std::ostream* os) { *os << v.file; }

class HandReference : public ::testing::TestWithParam<Video> {};

// Frames are given with the frames' time, as the program does, so the search's pace while nobody is
// in view is part of what is compared.
TEST_P(HandReference, CountLabelsAndLandmarksAgreeWithMediaPipe) {
    GESTREL_RELEASE_STAGE_ONLY();
    GESTREL_REQUIRE_HAND_MODELS();
    const Video v = GetParam();
    const auto frames = test::mirrored_video(v.file);
    const auto reference = read_reference(v.file);
    const double fps = cv::VideoCapture(test::hand_fixture(v.file).string()).get(cv::CAP_PROP_FPS);
    ASSERT_GT(fps, 0.0) << v.file;
    ASSERT_EQ(frames.size(), reference.size()) << "frames of " << v.file;
    auto solution = test::make_solution(2);
    Agreement a;
    std::ostringstream differing;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& hands = solution->process(frames[i], ChannelOrder::bgr, static_cast<double>(i) / fps);
        if (hands.size() != reference[i].size())
            differing << ' ' << i << ':' << hands.size() << '/' << reference[i].size();
        compare_frame(hands, reference[i], frames[i].cols, frames[i].rows, a);
    }
    std::printf("%s: count %.3f (%zu/%zu), labels %.3f (%zu/%zu), PCK@0.1 %.3f\n", v.file, a.count(), a.count_agree,
                a.frames, a.labels(), a.label_agree, a.matched, a.pck());
    if (!differing.str().empty())
        std::printf("  frames where the count differs (ours/reference):%s\n", differing.str().c_str());
    EXPECT_GE(a.count(), v.min_count);
    EXPECT_GE(a.labels(), 0.98);
    EXPECT_GE(a.pck(), 0.97);
}

INSTANTIATE_TEST_SUITE_P(
    FixtureVideos, HandReference,
    ::testing::Values(Video{"asl_bird_index_thumb_pinch_at_mouth_640x480.mkv"},
                      // Two palms pressed together (frames 22-26, 86): MediaPipe's graph finds the second palm beside
                      // the tracked hand where ours merges its detection into the tracked hand. Keeping overlapping
                      // detections apart finds it (0.972) but adds hands that MediaPipe does not see on other clips
                      // (a woman's clasped hands in a squat clip: 0.877 -> 0.738), so the merge stays as it is.
                      Video{"asl_book_two_palms_open_like_book_640x480.mkv", 0.94},
                      Video{"asl_no_index_middle_tap_thumb_640x480.mkv"},
                      Video{"asl_want_two_open_palms_up_640x480.mkv"}, Video{"asl_yes_raised_fist_nodding_640x480.mkv"},
                      Video{"mediapipe_fist_then_thumbs_up_woman_1280x720.mp4"},
                      Video{"mediapipe_open_hand_palm_up_reaching_640x360.mp4"}),
    [](const ::testing::TestParamInfo<Video>& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

}  // namespace
}  // namespace gestrel::hand
