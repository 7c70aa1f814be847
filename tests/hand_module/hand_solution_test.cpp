#include "hand_module/hand_solution.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>

#include "config/errors.hpp"
#include "hand_module/hand_media.hpp"
#include "nn/interpreter.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::hand {
namespace {

using test::make_solution;
using test::mirrored_image;
using test::mirrored_video;
using test::to_rgb;

std::vector<float> read_f32(const std::string& name) {
    std::ifstream in(test::hand_fixture("reference/" + name), std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("missing reference " + name);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<float> v(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
    return v;
}

// Largest difference relative to the largest reference magnitude.
double relative_error(const float* ours, const std::vector<float>& ref) {
    double max_diff = 0.0, max_ref = 1e-12;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        max_diff = std::max(max_diff, std::abs(static_cast<double>(ours[i]) - ref[i]));
        max_ref = std::max(max_ref, std::abs(static_cast<double>(ref[i])));
    }
    return max_diff / max_ref;
}

TEST(HandSolutionMedia, RawModelOutputsMatchTheReferenceRuntimeOnARealCrop) {
    GESTREL_REQUIRE_HAND_MODELS();
    auto solution = make_solution();
    const cv::Mat rgb = to_rgb(mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));

    solution->detect_palms(rgb);
    EXPECT_LT(relative_error(solution->palm_model().output(0), read_f32("palm_open_palm_output_0.f32")), 1e-5);
    EXPECT_LT(relative_error(solution->palm_model().output(1), read_f32("palm_open_palm_output_1.f32")), 1e-5);

    HandResult r;
    solution->landmarks_for(rgb, {0.531938f, 0.519897f, 1.152716f, 1.536955f, -1.501096f}, r);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto ref = read_f32("landmark_open_palm_output_" + std::to_string(i) + ".f32");
        EXPECT_LT(relative_error(solution->landmark_model().output(i), ref), 1e-5) << "output " << i;
    }
    EXPECT_NEAR(r.presence, read_f32("landmark_open_palm_output_1.f32")[0], 1e-5);
}

struct StillCase {
    const char* file;
    std::size_t hands;
    const char* label;
};

TEST(HandSolutionMedia, StillImagesHandsLabelsAndFingertips) {
    GESTREL_REQUIRE_HAND_MODELS();
    const std::vector<StillCase> cases{
        {"opencv_open_palm_flat_on_table_640x480.jpg", 1, "Left"},
        {"mediapipe_thumb_up_teal_bg_640x521.jpg", 1, "Left"},
        // Two right hands, the rear one mostly hidden behind the front one: only the front is found.
        {"mediapipe_two_hands_thumbs_up_640x427.jpg", 1, "Right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto solution = make_solution(2, true);
        const cv::Mat rgb = to_rgb(mirrored_image(c.file));
        const auto& hands = solution->process(rgb);
        ASSERT_EQ(hands.size(), c.hands);
        const HandResult& h = hands.front();
        EXPECT_EQ(h.label, c.label);
        EXPECT_GE(h.handedness_score, 0.5f);
        EXPECT_GT(h.presence, 0.5f);
        // Every fingertip lies inside the hand's region (a rotated square in pixels).
        const float c_ = std::cos(h.roi.rotation), s_ = std::sin(h.roi.rotation);
        for (int tip : {4, 8, 12, 16, 20}) {
            const float dx = (h.landmarks[tip].x - h.roi.x_center) * rgb.cols;
            const float dy = (h.landmarks[tip].y - h.roi.y_center) * rgb.rows;
            const float u = c_ * dx + s_ * dy, v = -s_ * dx + c_ * dy;  // in the region's frame
            EXPECT_LE(std::abs(u), h.roi.width * rgb.cols / 2) << "tip " << tip;
            EXPECT_LE(std::abs(v), h.roi.height * rgb.rows / 2) << "tip " << tip;
        }
    }
}

TEST(HandSolutionMedia, ThumbsUpHasTheThumbTipHighest) {
    GESTREL_REQUIRE_HAND_MODELS();
    for (const char* file : {"mediapipe_thumb_up_teal_bg_640x521.jpg", "mediapipe_two_hands_thumbs_up_640x427.jpg"}) {
        auto solution = make_solution(2, true);
        const auto& hands = solution->process(to_rgb(mirrored_image(file)));
        ASSERT_FALSE(hands.empty()) << file;
        const Landmarks& lm = hands.front().landmarks;
        for (int tip : {8, 12, 16, 20}) EXPECT_LT(lm[4].y, lm[tip].y) << file << " tip " << tip;
        // The depth of every point is relative to the wrist and on the scale of x.
        EXPECT_NEAR(lm[0].z, 0.f, 0.05f) << file;
    }
}

TEST(HandSolutionMedia, OpenPalmLandmarksAreAnatomicallyOrdered) {
    GESTREL_REQUIRE_HAND_MODELS();
    auto solution = make_solution(2, true);
    const cv::Mat rgb = to_rgb(mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));
    const auto& hands = solution->process(rgb);
    ASSERT_EQ(hands.size(), 1u);
    const Landmarks& lm = hands.front().landmarks;
    // Mirrored, the fingers point left and the wrist is at the right edge; the thumb is on top.
    EXPECT_GT(lm[0].x, 0.85f);
    for (int finger = 0; finger < 4; ++finger) {
        const int mcp = 5 + 4 * finger;
        EXPECT_LT(lm[mcp + 3].x, lm[mcp].x) << "finger " << finger;  // tip left of its base
    }
    EXPECT_LT(lm[4].y, lm[8].y);
    EXPECT_LT(lm[8].y, lm[12].y);
    EXPECT_LT(lm[12].y, lm[20].y);
}

TEST(HandSolutionMedia, ThePalmDetectorRunsWhileFewerHandsThanTheMaximumAreTracked) {
    GESTREL_REQUIRE_HAND_MODELS();
    auto frames = mirrored_video("mediapipe_open_hand_palm_up_reaching_640x360.mp4");
    frames.resize(110);
    auto one = make_solution(1);
    auto two = make_solution(2);
    std::size_t frames_with_hand = 0;
    for (const auto& f : frames) {
        const cv::Mat rgb = to_rgb(f);
        const std::size_t tracked = one->process_results().size();
        const std::size_t runs = one->palm_detector_runs();
        frames_with_hand += one->process(rgb).size();
        // With a maximum of one the detector runs only while no hand is tracked.
        EXPECT_EQ(one->palm_detector_runs() - runs, tracked == 0 ? 1u : 0u);
        // With a maximum of two and one hand in view it runs on every frame.
        two->process(rgb);
    }
    EXPECT_GT(frames_with_hand, frames.size() * 9 / 10);
    EXPECT_LE(one->palm_detector_runs(), 3u);
    EXPECT_EQ(two->palm_detector_runs(), frames.size());

    // Static images: detection every time, nothing carried over.
    auto still = make_solution(1, true);
    for (std::size_t i = 0; i < 5; ++i) still->process(to_rgb(frames[100 + i]), ChannelOrder::rgb, i / 30.0);
    EXPECT_EQ(still->palm_detector_runs(), 5u);

    // After a reset the next frame starts with detection again.
    one->reset();
    const std::size_t before = one->palm_detector_runs();
    one->process(to_rgb(frames.back()));
    EXPECT_EQ(one->palm_detector_runs(), before + 1);
}

TEST(HandSolutionMedia, TwoHandsAreTrackedWithTheirOwnLabels) {
    GESTREL_REQUIRE_HAND_MODELS();
    const auto frames = mirrored_video("asl_bird_index_thumb_pinch_at_mouth_640x480.mkv");
    auto solution = make_solution(2);
    std::size_t both = 0;
    for (const auto& f : frames) {
        const auto& hands = solution->process(to_rgb(f));
        if (hands.size() == 2) {
            ++both;
            EXPECT_NE(hands[0].label, hands[1].label);
            // Two different hands, not one hand found twice.
            EXPECT_GT(std::abs(hands[0].landmarks[0].x - hands[1].landmarks[0].x), 0.1f);
        }
        EXPECT_LE(hands.size(), 2u);
    }
    EXPECT_GT(both, frames.size() / 2);
    EXPECT_LT(solution->palm_detector_runs(), frames.size() / 2);
}

// The graph's rule done one step after another with the solution's stages: while fewer hands than the
// maximum are tracked, detect on the frame, merge the detections with the tracked regions and run the
// landmark model on each region of that same frame.
class EveryFrameSearch {
public:
    explicit EveryFrameSearch(std::size_t max_hands)
        : _stages(make_solution(static_cast<int>(max_hands))), _max(max_hands) {}

    std::vector<HandResult> process(const cv::Mat& rgb) {
        std::vector<NormalizedRect> detected;
        if (_previous.size() < _max) {
            auto palms = _stages->detect_palms(rgb);
            if (palms.size() > _max) palms.resize(_max);
            for (const auto& p : palms) detected.push_back(palm_detection_to_roi(p, rgb.cols, rgb.rows));
        }
        std::vector<HandResult> hands;
        const auto regions = associate_rects(detected, _previous, _max);
        _previous.clear();
        for (const auto& roi : regions) {
            HandResult r;
            if (!_stages->landmarks_for(rgb, roi, r)) continue;
            hands.push_back(r);
            _previous.push_back(landmarks_to_roi(r.landmarks, rgb.cols, rgb.rows));
        }
        return hands;
    }

private:
    std::unique_ptr<HandSolution> _stages;
    std::size_t _max;
    std::vector<NormalizedRect> _previous;
};

void expect_same_hands(const std::vector<HandResult>& got, const std::vector<HandResult>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t h = 0; h < got.size(); ++h) {
        SCOPED_TRACE("hand " + std::to_string(h));
        EXPECT_EQ(got[h].label, want[h].label);
        EXPECT_EQ(got[h].handedness_score, want[h].handedness_score);
        EXPECT_EQ(got[h].presence, want[h].presence);
        EXPECT_EQ(got[h].roi.x_center, want[h].roi.x_center);
        EXPECT_EQ(got[h].roi.rotation, want[h].roi.rotation);
        for (std::size_t i = 0; i < kNumLandmarks; ++i) {
            EXPECT_EQ(got[h].landmarks[i].x, want[h].landmarks[i].x) << "landmark " << i;
            EXPECT_EQ(got[h].landmarks[i].y, want[h].landmarks[i].y) << "landmark " << i;
            EXPECT_EQ(got[h].landmarks[i].z, want[h].landmarks[i].z) << "landmark " << i;
            EXPECT_EQ(got[h].world_landmarks[i].x, want[h].world_landmarks[i].x) << "landmark " << i;
        }
    }
}

// The solution runs the detector beside the tracked hands and the hands it finds beside them, two
// hands side by side, a lone hand (one that comes into view with none tracked, or the one hand
// followed with at most one) and a search with no hand tracked on models with more threads, and reads
// the BGR frame directly; its hands are exactly those of the plain every-frame, same-frame search on
// RGB with one thread.
TEST(HandSolutionMedia, ResultsEqualTheEveryFrameSameFrameSearch) {
    GESTREL_RELEASE_STAGE_ONLY();
    GESTREL_REQUIRE_HAND_MODELS();
    struct Case {
        const char* file;
        std::size_t max_hands;
        std::size_t frames;               // the clip's first frames
        int lone_hand_threads;            // 0: a lone hand on the lanes' models
        int lone_search_threads;          // 0: a search with no hand tracked on the search's model
        bool one_landmark_model = false;  // models loaded elsewhere: every hand on the one landmark model
        bool models_beside = false;       // other modules' models beside it: no search on the lone search's model
    };
    const std::vector<Case> cases{
        // Two hands coming up together, then apart and back.
        {"asl_want_two_open_palms_up_640x480.mkv", 2, 47, 4, 4},
        // One hand rising to the mouth while the other rests at the bottom edge.
        {"asl_bird_index_thumb_pinch_at_mouth_640x480.mkv", 2, 63, 4, 4},
        // One hand coming into view from the side.
        {"mediapipe_open_hand_palm_up_reaching_640x360.mp4", 2, 60, 4, 4},
        // At most one hand with two in view: which one is followed, and the detector only between.
        {"asl_want_two_open_palms_up_640x480.mkv", 1, 47, 4, 4},
        // Lone hands and searches on the lanes' and the search's models, or on two threads.
        {"asl_bird_index_thumb_pinch_at_mouth_640x480.mkv", 2, 63, 0, 0},
        {"asl_want_two_open_palms_up_640x480.mkv", 2, 47, 2, 2},
        // One landmark model for every hand: a hand the search finds comes after the tracked ones.
        {"asl_want_two_open_palms_up_640x480.mkv", 2, 47, 0, 0, true},
        // Other modules' models beside it: the searches with no hand tracked on the search's model.
        {"mediapipe_open_hand_palm_up_reaching_640x360.mp4", 2, 60, 4, 4, false, true},
    };
    std::size_t two_hand_frames = 0, second_hand_joins = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", max_num_hands " + std::to_string(c.max_hands) + ", lone hand threads " +
                     std::to_string(c.lone_hand_threads) + (c.models_beside ? ", models beside" : ""));
        auto frames = mirrored_video(c.file);
        frames.resize(std::min(frames.size(), c.frames));
        auto solution = make_solution(static_cast<int>(c.max_hands), false, c.lone_hand_threads, c.lone_search_threads);
        if (c.one_landmark_model) {
            solution = std::make_unique<HandSolution>(
                solution->options(), nn::Interpreter::load(test::hand_models_dir() / "palm_detection_full.tflite", 1),
                nn::Interpreter::load(test::hand_models_dir() / "hand_landmark_full.tflite", 1));
        }
        solution->set_models_beside(c.models_beside);
        ASSERT_EQ(solution->landmark_lanes(), c.one_landmark_model ? 1u : c.max_hands);
        EveryFrameSearch reference(c.max_hands);
        std::size_t last = 0, hand_frames = 0, searches_with_none_tracked = 0;
        std::size_t joins_to_tracked = 0;  // frames where the search found hands beside tracked ones
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            searches_with_none_tracked += solution->process_results().empty();
            const auto want = reference.process(to_rgb(frames[i]));
            expect_same_hands(solution->process(frames[i], ChannelOrder::bgr), want);
            two_hand_frames += want.size() == 2;
            second_hand_joins += want.size() == 2 && last == 1;
            hand_frames += !want.empty();
            joins_to_tracked += last > 0 && want.size() > last;
            last = want.size();
        }
        // A hand the search finds beside a tracked one got its landmarks beside the tracked hand's; with
        // at most one hand the search runs only while none is tracked.
        if (c.max_hands > 1 && !c.one_landmark_model) {
            EXPECT_GE(solution->joined_beside_runs(), joins_to_tracked);
        } else {
            EXPECT_EQ(solution->joined_beside_runs(), 0u);
        }
        // Every clip has a hand joining alone (with none tracked, or beside a tracked one): it ran on the
        // model of its own when there is one.
        if (c.lone_hand_threads > 1) {
            EXPECT_GT(solution->lone_hand_runs(), 0u);
            // With at most one hand, every hand found or followed ran alone.
            if (c.max_hands == 1) {
                EXPECT_GE(solution->lone_hand_runs(), hand_frames);
            }
        } else {
            EXPECT_EQ(solution->lone_hand_runs(), 0u);
        }
        // Every frame after one without a hand searched with no hand tracked, on the model of its own
        // when there is one.
        EXPECT_GT(searches_with_none_tracked, 0u);
        EXPECT_EQ(solution->lone_search_runs(),
                  c.lone_search_threads > 1 && !c.models_beside ? searches_with_none_tracked : 0u);
    }
    // The clips exercise two hands side by side and a second hand joining a tracked one.
    EXPECT_GT(two_hand_frames, 50u);
    EXPECT_GT(second_hand_joins, 0u);
}

// With nobody in view the search is paced by the frames' time, and a picture that has not changed
// since the last search skips it; a hand coming into view is found at most two frames (67 ms at 30 fps)
// after the every-frame search finds it, whichever frame of the pace it comes in on.
TEST(HandSolutionMedia, WithNobodyInViewTheSearchIsPacedYetFindsTheFirstHandWithin100ms) {
    GESTREL_REQUIRE_HAND_MODELS();
    const auto clip = mirrored_video("asl_want_two_open_palms_up_640x480.mkv");
    struct Case {
        const char* room;
        bool changing;  // the empty room's picture changes on every frame (light flickering)
    };
    for (const Case& c : {Case{"changing", true}, Case{"still", false}}) {
        for (std::size_t lead : {9u, 10u, 11u}) {
            SCOPED_TRACE(std::string(c.room) + " room, blank frames " + std::to_string(lead));
            std::vector<cv::Mat> frames;
            for (std::size_t i = 0; i < lead; ++i) {
                const double level = c.changing && i % 2 == 1 ? 60 : 20;
                frames.emplace_back(clip.front().size(), CV_8UC3, cv::Scalar(level + 70, level + 80, level + 90));
            }
            frames.insert(frames.end(), clip.begin(), clip.begin() + 12);
            auto paced = make_solution();
            auto every = make_solution();
            std::size_t first_paced = frames.size(), first_every = frames.size();
            std::size_t paced_runs_while_blank = 0;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const double t = static_cast<double>(i) / 30.0;
                if (!paced->process(frames[i], ChannelOrder::bgr, t).empty()) first_paced = std::min(first_paced, i);
                if (!every->process(frames[i], ChannelOrder::bgr).empty()) first_every = std::min(first_every, i);
                if (i + 1 == lead) paced_runs_while_blank = paced->palm_detector_runs();
            }
            ASSERT_LT(first_every, frames.size());
            EXPECT_GE(first_every, lead);
            EXPECT_GE(first_paced, first_every);
            EXPECT_LE(first_paced - first_every, 2u);
            if (c.changing) {
                // A third of the blank frames searched (every third frame at 30 fps), not all of them.
                EXPECT_GE(paced_runs_while_blank, lead / 3);
                EXPECT_LE(paced_runs_while_blank, lead / 3 + 1);
                EXPECT_EQ(paced->still_skips(), 0u);
            } else {
                // The first frame only: the same picture again finds nothing new.
                EXPECT_EQ(paced_runs_while_blank, 1u);
                EXPECT_GE(paced->still_skips(), lead / 3 - 1);
            }
        }
    }
}

TEST(HandSolutionMedia, ALostHandIsLookedForAtOnceAndThenThePaceResumes) {
    GESTREL_REQUIRE_HAND_MODELS();
    const cv::Mat hand = to_rgb(mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg"));
    const cv::Mat blank(hand.size(), CV_8UC3, cv::Scalar(128, 128, 128));
    struct Step {
        const cv::Mat* frame;
        std::size_t hands;
        std::size_t runs;  // palm detector runs so far
    };
    struct Case {
        const char* what;
        int max_hands;
        double delay;  // idle_search_delay
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"one hand at most: a tracked hand is not searched for; once it is lost the next frame searches "
         "at once, however soon after the previous search",
         1,
         0.0,
         {{&hand, 1, 1},
          {&blank, 0, 1},
          {&hand, 1, 2},
          {&blank, 0, 2},
          {&blank, 0, 3},
          {&blank, 0, 3},
          {&blank, 0, 3},
          {&blank, 0, 4}}},
        {"two at most: with one hand tracked every frame searches, the frame after a loss too",
         2,
         0.0,
         {{&hand, 1, 1},
          {&blank, 0, 2},
          {&hand, 1, 3},
          {&hand, 1, 4},
          {&blank, 0, 5},
          {&blank, 0, 6},
          {&blank, 0, 6},
          {&blank, 0, 6},
          {&blank, 0, 7}}},
        {"the pace waits until no hand has been seen for the delay (0.11 s: four frames)",
         2,
         0.11,
         {{&hand, 1, 1},
          {&blank, 0, 2},
          {&blank, 0, 3},
          {&blank, 0, 4},
          {&blank, 0, 5},
          {&blank, 0, 5},
          {&blank, 0, 5},
          {&blank, 0, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandSolutionOptions o;
        o.max_num_hands = c.max_hands;
        o.idle_search_delay = c.delay;
        o.num_threads = 1;
        HandSolution solution(o, test::hand_models_dir());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(solution.process(*c.steps[i].frame, ChannelOrder::rgb, static_cast<double>(i) / 30.0).size(),
                      c.steps[i].hands);
            EXPECT_EQ(solution.palm_detector_runs(), c.steps[i].runs);
        }
    }
}

TEST(HandSolution, RefusesBadOptionsAndImages) {
    GESTREL_REQUIRE_HAND_MODELS();
    HandSolutionOptions o;
    o.max_num_hands = 0;
    EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError);
    o.max_num_hands = 2;
    for (double seconds : {-0.1, std::nan("")}) {
        o.idle_search_period = seconds;
        EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError) << seconds;
        o.idle_search_period = 0.09;
        o.idle_search_delay = seconds;
        EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError) << seconds;
        o.idle_search_delay = 1.0;
    }
    o.lone_hand_threads = -1;
    EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError);
    o.lone_hand_threads = 4;
    o.lone_search_threads = -1;
    EXPECT_THROW(HandSolution(o, test::hand_models_dir()), ValueError);
    o.lone_search_threads = 4;
    // A missing model folder: the checksum check names the missing file before anything is loaded.
    EXPECT_THROW(HandSolution(HandSolutionOptions{}, test::hand_models_dir() / "missing"), FileNotFoundError);
    auto solution = make_solution();
    EXPECT_THROW(solution->process(cv::Mat()), ValueError);
    EXPECT_THROW(solution->process(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))), ValueError);
    // A frame without a hand gives no result.
    EXPECT_TRUE(solution->process(cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 40, 40))).empty());
}

}  // namespace
}  // namespace gestrel::hand

namespace gestrel::hand {
namespace {

// A palm detector with 64 changed bytes would load and find no hands; it is refused by its checksum, with
// a message naming the file and how to restore it. The intact copy beside it loads.
TEST(HandSolutionModels, ADamagedModelIsRefusedNamingTheFile) {
    GESTREL_REQUIRE_HAND_MODELS();
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("gestrel-damaged-models-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "hand");
    for (const char* name : {"palm_detection_full.tflite", "hand_landmark_full.tflite"}) {
        fs::copy_file(test::hand_models_dir() / name, root / "hand" / name);
    }
    fs::copy_file(test::hand_models_dir().parent_path() / "SHA256SUMS", root / "SHA256SUMS");
    HandSolutionOptions o;
    o.num_threads = 1;
    EXPECT_NO_THROW(HandSolution(o, root / "hand"));
    {
        std::fstream f(root / "hand" / "palm_detection_full.tflite", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100000);
        f.write(std::string(64, '\x5a').data(), 64);
    }
    fs::last_write_time(root / "hand" / "palm_detection_full.tflite",
                        fs::last_write_time(root / "hand" / "palm_detection_full.tflite") + std::chrono::seconds(5));
    try {
        HandSolution solution(o, root / "hand");
        ADD_FAILURE() << "the damaged model loaded";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find((root / "hand" / "palm_detection_full.tflite").string()), std::string::npos) << msg;
        EXPECT_NE(msg.find("bash tools/setup.sh"), std::string::npos) << msg;
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace gestrel::hand
