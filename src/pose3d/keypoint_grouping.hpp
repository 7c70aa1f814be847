#pragma once
// Bottom-up grouping of 2D keypoints into people: peaks of the keypoint heatmaps become candidates,
// every pair of candidates of a limb is scored along the limb's part affinity field, the best
// non-conflicting pairs are chained into one pose entry per person, and weak entries are dropped.
#include <array>
#include <opencv2/core/mat.hpp>
#include <vector>

#include "pose3d/tensor.hpp"

namespace gestrel::pose3d {

inline constexpr int kKeypointTypes = 18;
inline constexpr int kLimbs = 19;
inline constexpr int kPoseEntrySize = 20;  // 18 keypoint ids, person score, keypoint count
inline constexpr int kPoseRowSize = 3 * kKeypointTypes + 1;

// Limb i joins keypoint type kLimbKeypoints[i][0] to [i][1]; its field is channels kLimbFields[i] (x, y).
extern const std::array<std::array<int, 2>, kLimbs> kLimbKeypoints;
extern const std::array<std::array<int, 2>, kLimbs> kLimbFields;

struct Keypoint {
    double x;      // column on the upsampled grid
    double y;      // row on the upsampled grid
    double score;  // heatmap value at the peak
    int id;        // running number over all types
};

using PoseEntry = std::array<double, kPoseEntrySize>;
// One person: x, y, score of each keypoint type (-1 when missing), then the person score.
using PoseRow = std::array<float, kPoseRowSize>;

// Peaks of one heatmap channel (thresholded in place) as records numbered from total_keypoint_num,
// appended as one list to all_keypoints. Returns their number.
int extract_keypoints(cv::Mat& heatmap, std::vector<std::vector<Keypoint>>& all_keypoints, int total_keypoint_num);

// n evenly spaced points from start to stop, both included: row 0 the x, row 1 the y.
std::array<std::vector<double>, 2> linspace2d(const std::array<double, 2>& start, const std::array<double, 2>& stop,
                                              int n = 10);

struct Grouping {
    std::vector<PoseEntry> pose_entries;
    std::vector<Keypoint> all_keypoints;  // row r has id r
};
Grouping group_keypoints(const std::vector<std::vector<Keypoint>>& all_keypoints_by_type, const Tensor3& pafs,
                         double min_paf_score = 0.05);

// heatmaps: 18 channels; pafs: 38 channels on the same grid. Coordinates of the result are on the grid
// upsampled by upsample_ratio. Neither input is changed.
std::vector<PoseRow> extract_poses(const Tensor3& heatmaps, const Tensor3& pafs, int upsample_ratio);

// Each channel resized by `ratio` in both directions (bilinear).
Tensor3 upsample(const Tensor3& maps, int ratio);

}  // namespace gestrel::pose3d
