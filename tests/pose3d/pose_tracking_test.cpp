/*
 * Checks how poses keep their identity from frame to frame, starting with the smoothing filters
 * they carry. Poses are compared by counting keypoints that lie close together; propagate_ids uses
 * that count to hand an id and its filters from a previous pose to a current one, or draws a new
 * id from the shared counter. The counter runs on through a whole test, so the expected ids depend
 * on the order of the calls.
 */
#include "pose3d/pose_tracking.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "pose3d/one_euro_filter.hpp"

namespace gestrel::pose3d {
namespace {

TEST(OneEuroFilter, AlphaAndFiltersFollowTheWorkedNumbers) {
    // The numbers follow 1 / (1 + rate / (2 * pi * cutoff)). The default equals rate 30 and cutoff
    // 1: 30 / 6.2832 = 4.7746, and 1 / 5.7746 = 0.1732.
    EXPECT_DOUBLE_EQ(get_alpha(), 0.17317071954915414);
    EXPECT_DOUBLE_EQ(get_alpha(80, 1), 0.0728205070873382);
    EXPECT_DOUBLE_EQ(get_alpha(15, 1), 0.2952182775507781);

    LowPassFilter low;
    EXPECT_DOUBLE_EQ(low(2), 2);
    // Each new value is averaged half and half with the last output: (4 + 2) / 2 = 3, then (4 + 3)
    // / 2 = 3.5.
    EXPECT_DOUBLE_EQ(low(4), 3);
    EXPECT_DOUBLE_EQ(low(4), 3.5);

    struct Case {
        OneEuroFilter filter;
        std::vector<double> expected;
    };
    std::vector<Case> cases = {
        {OneEuroFilter(80, 1, 0.01), {0, 0.07673722873643636, 0.1473235560656633}},
        {OneEuroFilter(), {0, 0.6945436482535444, 0.8879547115719513}},
    };
    // In the first case the step from 0 to 1 at rate 80 is a speed of 80, smoothed to 0.0728 * 80
    // = 5.83. That raises the cutoff to 1 + 0.01 * 5.83 = 1.058, whose alpha 0.0767 is the second
    // expected value.
    for (auto& c : cases) {
        const std::vector<double> inputs = {0, 1, 1};
        for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_NEAR(c.filter(inputs[i]), c.expected[i], 1e-15) << i;
    }
}

TrackedPose::Keypoints missing() {
    TrackedPose::Keypoints k;
    for (auto& p : k) p = {-1, -1};
    return k;
}

// A pose with a 100 x 100 box (corners at keypoints 0 and 5) and the nose at (50 + nose_dx, 50).
TrackedPose box_pose(int nose_dx, double confidence = 1.0) {
    auto k = missing();
    k[0] = {0, 0};
    k[5] = {99, 99};
    k[1] = {50 + nose_dx, 50};
    return TrackedPose(k, confidence);
}

TEST(PoseTracking, BoundingBoxCoversFoundKeypointsOnly) {
    const TrackedPose pose = box_pose(0);
    // Both corners are inclusive, so 0 to 99 is 100 wide. Counting the -1 markers would move the
    // origin to -1.
    EXPECT_EQ(pose.bbox(), cv::Rect(0, 0, 100, 100));
    EXPECT_FALSE(pose.id().has_value());
}

TEST(PoseTracking, IdsComeFromTheCounterUnlessGiven) {
    PoseIdCounter ids;
    TrackedPose a = box_pose(0), b = box_pose(0), c = box_pose(0), d = box_pose(0);
    a.update_id(std::nullopt, ids);
    b.update_id(std::nullopt, ids);
    // A given id does not advance the counter, so d gets 2 below.
    c.update_id(7, ids);
    d.update_id(std::nullopt, ids);
    EXPECT_EQ(a.id(), 0);
    EXPECT_EQ(b.id(), 1);
    EXPECT_EQ(c.id(), 7);
    EXPECT_EQ(d.id(), 2);
}

TEST(PoseTracking, SimilarityCountsKeypointsWithinTheirTolerance) {
    const TrackedPose base = box_pose(0);
    EXPECT_EQ(get_similarity(base, base), 3);
    // Only the nose moves: 6 px apart it still counts (0.5139...), 7 px apart it does not (0.4041...).
    EXPECT_EQ(get_similarity(base, box_pose(6)), 3);
    EXPECT_EQ(get_similarity(base, box_pose(7)), 2);
    EXPECT_EQ(get_similarity(box_pose(7), base), 2);
    auto k = missing();
    k[0] = {0, 0};
    k[5] = {99, 99};
    EXPECT_EQ(get_similarity(base, TrackedPose(k, 1)), 2) << "a keypoint missing in one pose never counts";
}

TEST(PoseTracking, PropagateIdsMatchesByConfidenceAndHandsOverFilters) {
    PoseIdCounter ids;
    std::vector<TrackedPose> none;
    std::vector<TrackedPose> first = {box_pose(0, 0.5), box_pose(0, 0.9)};
    propagate_ids(none, first, ids);
    EXPECT_EQ(first[1].id(), 0) << "the most confident pose draws first";
    EXPECT_EQ(first[0].id(), 1);
    first[1].filter({0, 0, 0});
    first[1].filter({1, 1, 1});

    // Both current poses best match previous pose 1 (id 0): the more confident takes it with its filters,
    // the other takes the remaining free previous pose (3 similar keypoints reach the threshold).
    std::vector<TrackedPose> second = {box_pose(0, 0.4), box_pose(0, 0.8)};
    // All pairs share 3 keypoints. The 0.8 pose chooses first and takes first[0], which has id 1;
    // that leaves first[1], with id 0 and the used filters, to the 0.4 pose.
    propagate_ids(first, second, ids);
    EXPECT_EQ(second[1].id(), 1) << "previous pose 0 is the lowest index among equal counts";
    EXPECT_EQ(second[0].id(), 0);
    EXPECT_EQ(second[0].translation_filter(), first[1].translation_filter());
    const auto continued = second[0].filter({1, 1, 1});
    EXPECT_NEAR(continued[0], 0.1473235560656633, 1e-15) << "smoothing continues instead of passing through";

    // Two shared keypoints are below the threshold: a new id, fresh filters.
    auto k = missing();
    k[0] = {0, 0};
    k[5] = {99, 99};
    std::vector<TrackedPose> previous = {TrackedPose(k, 1)};
    previous[0].update_id(std::nullopt, ids);
    std::vector<TrackedPose> third = {box_pose(0)};
    propagate_ids(previous, third, ids);
    // The counter stood at 2 for previous[0], so this pose draws 3.
    EXPECT_EQ(third[0].id(), ids.last_id());
    EXPECT_NE(third[0].id(), previous[0].id());
    EXPECT_NE(third[0].translation_filter(), previous[0].translation_filter());
    EXPECT_EQ(third[0].filter({5, 5, 5})[0], 5) << "fresh filters pass the first value through";

    std::vector<TrackedPose> fourth = {box_pose(0)};
    propagate_ids(previous, fourth, ids, 0);
    EXPECT_EQ(fourth[0].id(), previous[0].id()) << "with threshold 0 any shared keypoint matches";
    std::vector<TrackedPose> far = {TrackedPose(
        [] {
            auto m = missing();
            m[3] = {500, 500};
            return m;
        }(),
        1)};
    // Only keypoint 3 is set here and previous[0] lacks it, so the count is 0. That reaches the
    // threshold of 0, but there is still no pose to take an id from.
    propagate_ids(previous, far, ids, 0);
    EXPECT_EQ(far[0].id(), ids.last_id()) << "no similar previous pose: a new id, not a crash";
}

}  // namespace
}  // namespace gestrel::pose3d
