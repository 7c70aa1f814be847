#include "pose3d/keypoint_grouping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pose3d/synthetic_person.hpp"

namespace gestrel::pose3d {
namespace {

std::vector<Keypoint> peaks_of(cv::Mat heatmap) {
    std::vector<std::vector<Keypoint>> all;
    extract_keypoints(heatmap, all, 10);
    return all.at(0);
}

TEST(ExtractKeypoints, ThresholdPlateauEdgeAndSuppression) {
    cv::Mat h = cv::Mat::zeros(20, 30, CV_32F);
    h.at<float>(5, 5) = 0.1f;      // exactly the threshold: a peak
    h.at<float>(5, 15) = 0.0999f;  // below: zeroed
    h.at<float>(10, 20) = 0.7f;    // plateau of two: no peak
    h.at<float>(10, 21) = 0.7f;
    h.at<float>(0, 29) = 0.5f;  // on the edge: a peak
    cv::Mat copy = h.clone();
    const auto peaks = peaks_of(copy);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].x, 5);
    EXPECT_EQ(peaks[0].y, 5);
    EXPECT_FLOAT_EQ(static_cast<float>(peaks[0].score), 0.1f);
    EXPECT_EQ(peaks[0].id, 10);
    EXPECT_EQ(peaks[1].x, 29);
    EXPECT_EQ(peaks[1].id, 11);
    EXPECT_EQ(copy.at<float>(5, 15), 0.0f) << "thresholding works in place";

    struct Case {
        int dx;
        int dy;
        std::size_t survivors;
    };
    for (const Case c :
         {Case{5, 0, 1}, Case{6, 0, 2}, Case{3, 4, 1}, Case{4, 4, 1}, Case{5, 4, 2}, Case{0, 5, 1}, Case{0, 6, 2}}) {
        cv::Mat m = cv::Mat::zeros(30, 30, CV_32F);
        m.at<float>(10, 10) = 0.3f;  // weaker, but first in x order
        m.at<float>(10 + c.dy, 10 + c.dx) = 0.9f;
        const auto p = peaks_of(m);
        ASSERT_EQ(p.size(), c.survivors) << c.dx << "," << c.dy;
        EXPECT_EQ(p[0].x, 10);
        EXPECT_EQ(p[0].y, 10);
    }
    // Order: by x, at equal x by y.
    cv::Mat m = cv::Mat::zeros(30, 30, CV_32F);
    m.at<float>(20, 3) = 0.5f;
    m.at<float>(2, 3) = 0.5f;
    m.at<float>(1, 15) = 0.5f;
    const auto p = peaks_of(m);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].y, 2);
    EXPECT_EQ(p[1].y, 20);
    EXPECT_EQ(p[2].x, 15);
}

TEST(Linspace2d, RunsFromStartToStopInNineSteps) {
    const auto pts = linspace2d({0, 10}, {9, 1});
    ASSERT_EQ(pts[0].size(), 10u);
    for (int k = 0; k < 10; ++k) {
        EXPECT_DOUBLE_EQ(pts[0][k], k);
        EXPECT_DOUBLE_EQ(pts[1][k], 10 - k);
    }
}

// Fields on a 64 x 64 grid (height_n 32) with the unit vector along a horizontal limb on row `row`,
// written into `columns_set` of the columns between x0 and x1.
void horizontal_field(Tensor3& pafs, int part_id, int row, int x0, int x1, int columns_set) {
    const int cx = kLimbFields[part_id][0];
    int set = 0;
    for (int x = x0; x <= x1 && set < columns_set; ++x, ++set) pafs.at(cx, row, x) = 1.0f;
}

std::vector<std::vector<Keypoint>> types_with(std::vector<std::pair<int, Keypoint>> kps) {
    std::vector<std::vector<Keypoint>> by_type(kKeypointTypes);
    for (auto& [t, k] : kps) by_type[t].push_back(k);
    return by_type;
}

TEST(GroupKeypoints, LimbAcceptanceNeedsNineOfTenSamples) {
    // Limb 0 joins type 1 to type 2. Samples lie at x = 10, 12, ..., 28 (ten columns of even x).
    for (const auto& [passing_samples, accepted] :
         std::vector<std::pair<int, bool>>{{8, false}, {9, true}, {10, true}}) {
        Tensor3 pafs(38, 64, 64);
        const int cx = kLimbFields[0][0];
        for (int k = 0; k < passing_samples; ++k) pafs.at(cx, 5, 10 + 2 * k) = 1.0f;
        Tensor3 pafs3 = pafs;
        const int cx2 = kLimbFields[2][0];
        for (int x = 28; x <= 46; ++x) pafs3.at(cx2, 5, x) = 1.0f;
        const auto by_type3 = types_with({{1, {10, 5, 0.9, 0}}, {2, {28, 5, 0.9, 1}}, {3, {46, 5, 0.9, 2}}});
        const Grouping g3 = group_keypoints(by_type3, pafs3);
        if (accepted) {
            ASSERT_EQ(g3.pose_entries.size(), 1u) << passing_samples;
            const PoseEntry& e = g3.pose_entries[0];
            EXPECT_EQ(e[1], 0);
            EXPECT_EQ(e[2], 1);
            EXPECT_EQ(e[3], 2);
            EXPECT_EQ(e[19], 3);
            EXPECT_NEAR(e[18], 0.9 * 3 + 1.0 + 1.0, 1e-6) << "keypoint scores plus two limb means of 1";
        } else {
            EXPECT_TRUE(g3.pose_entries.empty()) << "8 of 10 samples leave limb 0 out, so no entry reaches 3";
        }
    }
}

TEST(GroupKeypoints, DistantPairsArePenalisedBeyondHalfTheGridHeight) {
    // 64 rows: height_n 32. A 40-long limb loses 1 - 32/40 = 0.2 of its mean; a 30-long keeps it.
    for (const auto& [length, expected_limb] : std::vector<std::pair<int, double>>{{30, 1.0}, {40, 0.8}}) {
        Tensor3 pafs(38, 64, 64);
        horizontal_field(pafs, 0, 5, 2, 2 + length, length + 1);
        horizontal_field(pafs, 2, 5, 2 + length, 2 + length + 10, 11);
        const auto by_type =
            types_with({{1, {2, 5, 0.5, 0}}, {2, {2.0 + length, 5, 0.5, 1}}, {3, {2.0 + length + 10, 5, 0.5, 2}}});
        const Grouping g = group_keypoints(by_type, pafs);
        ASSERT_EQ(g.pose_entries.size(), 1u);
        EXPECT_NEAR(g.pose_entries[0][18], 1.5 + expected_limb + 1.0, 1e-6) << length;
    }
}

TEST(GroupKeypoints, EqualScoresKeepCreationOrderAndEachKeypointIsUsedOnce) {
    // One neck, two right shoulders placed symmetrically about it: both pairings score alike and only one
    // can be taken; the one created first (the upper shoulder) wins. Limb 2 then links each shoulder to an
    // elbow, which shows which shoulder joined the neck's entry.
    Tensor3 pafs(38, 64, 64);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
            pafs.at(kLimbFields[0][0], r, c) = 1.0f;
            pafs.at(kLimbFields[2][0], r, c) = 1.0f;
        }
    const auto by_type = types_with(
        {{1, {2, 7, 0.5, 0}}, {2, {20, 5, 0.5, 1}}, {2, {20, 9, 0.5, 2}}, {3, {40, 5, 0.5, 3}}, {3, {40, 9, 0.5, 4}}});
    const Grouping g = group_keypoints(by_type, pafs);
    ASSERT_EQ(g.pose_entries.size(), 1u) << "the lower shoulder's entry has two keypoints and is dropped";
    EXPECT_EQ(g.pose_entries[0][1], 0);
    EXPECT_EQ(g.pose_entries[0][2], 1);
    EXPECT_EQ(g.pose_entries[0][3], 3);
    EXPECT_EQ(g.all_keypoints.size(), 5u);
}

TEST(GroupKeypoints, LoneTypesStartEntriesAndLateLimbsOnlyFillSlots) {
    // Type 1 absent: limb 12 (1 -> 0) makes an entry for the type-0 keypoint with count 1; limbs 13 and 15
    // (0 -> 14, 0 -> 15) raise it to 3. Limb 17 (2 -> 16) has no type 2: type 16 gets an entry of its own.
    SyntheticMaps m(64, 64);
    m.limb(13, 10, 10, 20, 10);
    m.limb(15, 10, 10, 20, 30);
    std::vector<std::vector<Keypoint>> by_type(kKeypointTypes);
    by_type[0] = {{10, 10, 0.5, 0}};
    by_type[14] = {{20, 10, 0.5, 1}};
    by_type[15] = {{20, 30, 0.5, 2}};
    by_type[16] = {{50, 50, 0.5, 3}};
    const Tensor3& pafs = m.pafs;
    const Grouping g = group_keypoints(by_type, pafs);
    ASSERT_EQ(g.pose_entries.size(), 1u) << "the lone type-16 entry (count 1) is dropped";
    const PoseEntry& e = g.pose_entries[0];
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[14], 1);
    EXPECT_EQ(e[15], 2);
    EXPECT_EQ(e[19], 3);
    EXPECT_EQ(e[16], -1);
    EXPECT_NEAR(e[18], 0.5 * 3 + 2.0, 1e-6);
}

TEST(ExtractPoses, OnePersonOnTheUpsampledGrid) {
    SyntheticMaps m;
    // neck (type 1), nose (0), right shoulder (2), left shoulder (5), eyes (14, 15)
    const std::vector<std::tuple<int, double, double>> kps = {{1, 20.3, 16.3}, {0, 20.3, 10.3}, {2, 14.3, 16.3},
                                                              {5, 26.3, 16.3}, {14, 18.3, 8.3}, {15, 22.3, 8.3}};
    for (auto [t, x, y] : kps) m.keypoint(t, x, y);
    auto pos = [&](int t) {
        for (auto [tt, x, y] : kps)
            if (tt == t) return std::pair{x, y};
        return std::pair{0.0, 0.0};
    };
    for (int part = 0; part < kLimbs; ++part) {
        const int a = kLimbKeypoints[part][0], b = kLimbKeypoints[part][1];
        const auto [xa, ya] = pos(a);
        const auto [xb, yb] = pos(b);
        if (xa == 0 || xb == 0) continue;
        m.limb(part, xa, ya, xb, yb);
    }
    const Tensor3 heatmaps_before = m.heatmaps;
    const auto rows = extract_poses(m.heatmaps, m.pafs, 4);
    EXPECT_EQ(m.heatmaps.data, heatmaps_before.data) << "the caller's maps are not changed";
    ASSERT_EQ(rows.size(), 1u);
    const PoseRow& row = rows[0];
    for (auto [t, x, y] : kps) {
        // The upsampled grid maps cell c to 4c + 1.5; the off-centre peak lands next to it.
        EXPECT_NEAR(row[3 * t], 4 * x + 1.5, 1.0) << t;
        EXPECT_NEAR(row[3 * t + 1], 4 * y + 1.5, 1.0) << t;
        EXPECT_GT(row[3 * t + 2], 0.5f) << t;
    }
    for (int t : {3, 4, 6, 7, 8, 16, 17}) EXPECT_EQ(row[3 * t + 2], -1.0f) << t;
    EXPECT_GT(row[54], 6 * 0.5f) << "the person score sums keypoint and limb scores";

    EXPECT_TRUE(extract_poses(Tensor3(kKeypointTypes, 8, 8), Tensor3(38, 8, 8), 4).empty());
}

}  // namespace
}  // namespace gestrel::pose3d
