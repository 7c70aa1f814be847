#pragma once
// Turns the three outputs of the 3D pose network for one frame into 3D poses in camera coordinates
// (centimetres; x with the image column, y with the image row, z the distance along the viewing axis)
// and 2D poses in frame pixels, both with 19 keypoints in panoptic order (0 neck, 1 nose).
#include <array>
#include <optional>
#include <vector>

#include "pose3d/pose_tracking.hpp"
#include "pose3d/tensor.hpp"

namespace gestrel::pose3d {

inline constexpr int kPanopticKeypoints = 19;
inline constexpr double kAvgPersonHeight = 180.0;

struct PoseNetworkOutput {
    Tensor3 features;  // 3 channels (x, y, z root-relative, in person heights) per panoptic keypoint
    Tensor3 heatmaps;  // 18 keypoint types plus one unused channel
    Tensor3 pafs;      // 38 channels
};

using Pose2dRow = std::array<float, 3 * kPanopticKeypoints + 1>;  // x, y, confidence per keypoint; score
using Pose3dRow = std::array<float, 4 * kPanopticKeypoints>;      // x, y, z, confidence per keypoint

struct RootRelativePoses {
    std::vector<Pose3dRow> poses_3d;
    std::vector<Pose2dRow> poses_2d;  // on the output grid
};
RootRelativePoses get_root_relative_poses(const PoseNetworkOutput& output);

struct ParsedPoses {
    std::vector<Pose3dRow> poses_3d;  // camera coordinates
    std::vector<Pose2dRow> poses_2d;  // frame pixels
};

// Video-mode state: the poses of the previous frame and the id counter.
struct PoseTrackingState {
    std::vector<TrackedPose> previous_poses;
    PoseIdCounter ids;
};

// The shift from root-relative to camera coordinates of one person: the spread of its valid keypoints
// in 3D (x and y) over their spread on the grid, times their mean grid offset from the grid centre, and
// times the focal length in grid cells for depth. None when the keypoints have no spread on the grid.
std::optional<std::array<double, 3>> pose_translation(const Pose2dRow& pose_2d, const Pose3dRow& pose_3d, int grid_cols,
                                                      int grid_rows, double focal_cells);

// input_scale: network-input pixels per frame pixel; stride: network-input pixels per output cell;
// fx: focal length in frame pixels. With `video` the translations are smoothed per tracked person.
// A person whose valid keypoints all share one 2D point has no scale and is left out of both results.
ParsedPoses parse_poses(const PoseNetworkOutput& output, double input_scale, int stride, double fx,
                        PoseTrackingState* video = nullptr);

}  // namespace gestrel::pose3d
