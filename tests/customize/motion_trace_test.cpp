// Motion traces with the numbers the trace rules give: key frames, angles, depth, differences, the
// stillness and similarity tests, and the trace file's text.
#include "customize/motion_trace.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "config/errors.hpp"

namespace gestrel::test {
namespace {

using namespace gestrel::trace;

TEST(MotionTrace, KeyFramesSpreadEvenly) {
    // Each row pairs a frame count n with the 16 indices it must give. Slot i takes i * (n - 1) /
    // 15 rounded down, so slot 0 is the first frame and slot 15 the last. With n = 100, slot 2 is
    // 198 / 15 = 13.2, giving 13. Recordings shorter than 16 frames repeat indices instead of
    // failing.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
        {1, std::vector<std::size_t>(16, 0)},
        {5, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4}},
        {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {31, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}},
        {100, {0, 6, 13, 19, 26, 33, 39, 46, 52, 59, 66, 72, 79, 85, 92, 99}},
        {60, {0, 3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59}},
        {90, {0, 5, 11, 17, 23, 29, 35, 41, 47, 53, 59, 65, 71, 77, 83, 89}},
    };
    for (const auto& [n, expected] : cases) EXPECT_EQ(key_frame_indices(n), expected) << n;
}

TEST(MotionTrace, AnglesAndDepth) {
    auto angles = calculate_angle(0.5, 0.5, 4.0 / 3.0);
    EXPECT_NEAR(angles[0], 53.130102, 1e-6);
    EXPECT_NEAR(angles[1], 53.130102, 1e-6);
    // The ratio scales the horizontal legs before the arctangent in degrees. Here the first angle
    // is atan(0.25 * 4/3 / 0.5) = atan(0.667), and the second measures from the opposite side,
    // atan(0.75 * 4/3 / 0.5) = atan(2).
    angles = calculate_angle(0.25, 0.5, 4.0 / 3.0);
    EXPECT_NEAR(angles[0], 33.690068, 1e-6);
    EXPECT_NEAR(angles[1], 63.434949, 1e-6);
    angles = calculate_angle(0.25, 0.5, 1.0);
    EXPECT_NEAR(angles[0], 26.565051, 1e-6);
    EXPECT_NEAR(angles[1], 56.309932, 1e-6);
    // The first two points set the depth in f[2], while the third supplies the two angles.
    const Feature f = attention_feature({0.5, 0.7, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}, 4.0 / 3.0);
    EXPECT_NEAR(f[2], 36.0, 1e-12) << "wrist and knuckle 0.2 apart";
    EXPECT_NEAR(f[0], 53.130102, 1e-6);
    // A point on the top edge has ±90° (no error); in a top corner it has no angle at all.
    EXPECT_NEAR(calculate_angle(0.3, 0.0, 1.0)[0], 90.0, 1e-12);
    // Only the third point sits in the corner, where both legs are zero and 0 / 0 leaves the angle
    // undefined, so the whole feature counts as not finite.
    EXPECT_FALSE(is_finite(attention_feature({0.5, 0.7, 0}, {0.5, 0.5, 0}, {0.0, 0.0, 0}, 1.0)));
}

TEST(MotionTrace, DifferencesAgainstTheFirstKeyFrame) {
    std::vector<FrameFeatures> frames;
    for (int k = 0; k < 16; ++k) {
        frames.push_back({{"Left", {10.0 + k, 20.0 - k, 30.0}}, {"Right", {1.0, 1.0, 1.0 + 2 * k}}});
    }
    // Every later frame is compared with frame 0, not with its neighbour, so 16 frames give 15
    // vectors and Left's x runs from 1 to 15 instead of staying at 1.
    const Trace t = translate_into_diff(frames);
    // The size checks are ASSERTs because the lines after them index into the result.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].first, "Left");
    EXPECT_EQ(t[1].first, "Right");
    ASSERT_EQ(t[0].second.size(), 15u);
    EXPECT_EQ(t[0].second[0], (Vec3{1, -1, 0}));
    EXPECT_EQ(t[0].second[14], (Vec3{15, -15, 0}));
    EXPECT_EQ(t[1].second[14], (Vec3{0, 0, 30}));
    // A hand that holds still, or a single repeated frame, gives 15 zero vectors.
    const Trace still = translate_into_diff(std::vector<FrameFeatures>(16, FrameFeatures{{"Right", {5, 6, 7}}}));
    for (const Vec3& v : still[0].second) EXPECT_EQ(v, (Vec3{0, 0, 0}));
    // Frame 3 loses its Right hand, and a hand missing from one key frame is an error, not a gap
    // to skip.
    frames[3].pop_back();
    EXPECT_THROW(translate_into_diff(frames), ValueError);
}

Trace one_hand(std::vector<Vec3> v) { return {{"Right", std::move(v)}}; }

TEST(MotionTrace, StillnessLimitIsTwentyFive) {
    auto fifteen = [](Vec3 v) { return std::vector<Vec3>(15, v); };
    // The limit applies to each axis total separately. These vectors total 15 per axis and pass,
    // although their lengths add up to about 26.
    EXPECT_TRUE(check_if_static(one_hand(fifteen({1, 1, 1}))));
    EXPECT_FALSE(check_if_static(one_hand(fifteen({2, 0, 0}))));
    std::vector<Vec3> edge(14, Vec3{0, 0, 0});
    edge.push_back({25, 0, 0});
    EXPECT_TRUE(check_if_static(one_hand(edge))) << "exactly 25 is still";
    // Only z exceeds the limit, at 15 * 1.7 = 25.5, and one axis is enough to count as movement.
    EXPECT_FALSE(check_if_static(one_hand(fifteen({1, 1, 1.7}))));
}

TEST(MotionTrace, SimilarityCombinesDistanceAndCosine) {
    std::vector<Vec3> recorded;
    for (int i = 1; i <= 15; ++i) recorded.push_back({double(i), -double(i), 0.5 * i});
    // The offset moves all three axes, but scale touches x alone, which lets the cosine checks
    // below disturb one axis while y and z still match.
    auto shifted = [&](Vec3 by, double scale = 1) {
        std::vector<Vec3> live;
        for (const Vec3& v : recorded) live.push_back({v[0] * scale + by[0], v[1] + by[1], v[2] + by[2]});
        return live;
    };
    EXPECT_TRUE(check_similarity(one_hand(recorded), one_hand(recorded), 5));
    // Each vector is off by (3, 4, 0), length 5, and the distance is half of that.
    EXPECT_DOUBLE_EQ(trace_distance(one_hand(shifted({3, 4, 0})), one_hand(recorded)), 2.5);
    EXPECT_TRUE(check_similarity(one_hand(shifted({3, 4, 0})), one_hand(recorded), 5));
    EXPECT_DOUBLE_EQ(trace_distance(one_hand(shifted({6, 8, 0})), one_hand(recorded)), 5.0);
    EXPECT_FALSE(check_similarity(one_hand(shifted({6, 8, 0})), one_hand(recorded), 5)) << "5 is not below 5";
    EXPECT_DOUBLE_EQ(calculate_trace_similarity(shifted({0, 0, 0}, 2), recorded), 1.0);
    // Reversing x alone gives -1 although y and z still agree perfectly, so matching axes do not
    // average away a bad one.
    EXPECT_DOUBLE_EQ(calculate_trace_similarity(shifted({0, 0, 0}, -1), recorded), -1.0);
    EXPECT_DOUBLE_EQ(calculate_trace_similarity(shifted({0, 0, 0}, 0), recorded), 0.0) << "zeros give 0, no division";
    // Two hands: distances 4 and 8 give 3; similarities 0.9 and 0.5 refuse whatever the distance.
    const Trace rec2 = {{"Left", std::vector<Vec3>(15, Vec3{1, 0, 0})},
                        {"Right", std::vector<Vec3>(15, Vec3{1, 0, 0})}};
    const Trace live2 = {{"Left", std::vector<Vec3>(15, Vec3{1, 4, 0})},
                         {"Right", std::vector<Vec3>(15, Vec3{1, 8, 0})}};
    // The hands' differences of 4 and 8 average to 6, which is then halved.
    EXPECT_DOUBLE_EQ(trace_distance(live2, rec2), 3.0);
    std::vector<Vec3> half = recorded;
    // Flipping x from the eighth vector on leaves its cosine at (140 - 1100) / 1240, about -0.77.
    for (std::size_t i = 0; i < half.size(); ++i) half[i][0] = i < 7 ? recorded[i][0] : -recorded[i][0];
    EXPECT_LT(calculate_trace_similarity(half, recorded), 0.6);
    // The limit of 100 is far above the real distance, so the refusal must come from the Right
    // hand's similarity.
    EXPECT_FALSE(
        check_similarity({{"Left", recorded}, {"Right", half}}, {{"Left", recorded}, {"Right", recorded}}, 100));
    // A live trace without the recorded hand cannot be compared.
    EXPECT_THROW(check_similarity({{"Left", recorded}}, one_hand(recorded), 5), ValueError);
}

TEST(MotionTrace, FileTextRoundTrips) {
    const Trace t = {{"Left", {{1.5, -1.25, 0.75}, {3.0, 0.0, 0.1}}}, {"Right", {{0.0, 2.0, -0.3333333333333333}}}};
    const std::string text = to_file_text(t);
    EXPECT_EQ(text, "{\"Left\": [[1.5, -1.25, 0.75], [3.0, 0.0, 0.1]], \"Right\": [[0.0, 2.0, -0.3333333333333333]]}");
    // The comparison is exact, so the text must carry enough digits to restore each double. The
    // hands may hold different numbers of vectors.
    EXPECT_EQ(from_json(Json::parse(text), "t.json"), t);
    // All of these are valid JSON, so the error comes from the shape check: a root that is not an
    // object, no hands, a vector of two numbers, a component that is text, and a hand that is not
    // a list.
    for (const char* bad : {"[]", "{}", "{\"Left\": [[1, 2]]}", "{\"Left\": [[1, 2, \"x\"]]}", "{\"Left\": 3}"}) {
        EXPECT_THROW(from_json(Json::parse(bad), "t.json"), ValueError) << bad;
    }
}

}  // namespace
}  // namespace gestrel::test
