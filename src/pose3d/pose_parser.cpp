/*
 * Groups the network's heatmaps and pafs into people, lifts each person to 3D by reading the
 * feature channels at its keypoints, and shifts the result into camera coordinates. parse_poses
 * drives this: get_root_relative_poses returns 2D and 3D rows with matching indices, and
 * pose_translation compares the two to find the shift. The 2D rows on the grid are kept for that
 * step, while a separate copy is scaled to frame pixels. In video mode ids are propagated before
 * translations are filtered, because a matched person inherits its filters. A confidence of -1
 * marks a missing keypoint throughout.
 */
#include "pose3d/pose_parser.hpp"

#include <cmath>
#include <cstddef>

#include "pose3d/keypoint_grouping.hpp"

namespace gestrel::pose3d {
namespace {

// Indexed by the keypoint type of the grouping step: type 0 goes to panoptic 1 (nose), type 1 to 0
// (neck). No type maps to 2, so that keypoint stays missing in the 2D rows.
constexpr std::array<int, kKeypointTypes> kMapIdToPanoptic = {1,  0,  9, 10, 11, 3,  4,  5,  12,
                                                              13, 14, 6, 7,  8,  15, 16, 17, 18};
constexpr std::array<std::array<int, 3>, 6> kChains = {
    {{18, 17, 1}, {16, 15, 1}, {5, 4, 3}, {8, 7, 6}, {11, 10, 9}, {14, 13, 12}}};
constexpr double kKeypointThreshold = 0.1;
constexpr int kUpsampleRatio = 4;

// The features of keypoint k at a keypoint's cell; a cell outside the features' grid (or no number)
// reads nothing, so no model output indexes beyond the tensor.
void read_features(const Tensor3& features, float row_value, float col_value, int k, Pose3dRow& pose) {
    // Written as a negated conjunction so that NaN, which fails every comparison, is turned away
    // too. It has to come before the casts, as converting an out-of-range float to int is
    // undefined.
    if (!(row_value >= 0.f && row_value < static_cast<float>(features.rows) && col_value >= 0.f &&
          col_value < static_cast<float>(features.cols)))
        return;
    const int row = static_cast<int>(row_value);
    const int col = static_cast<int>(col_value);
    for (int d = 0; d < 3; ++d) {
        pose[4 * k + d] = static_cast<float>(features.at(3 * k + d, row, col) * kAvgPersonHeight);
    }
}

}  // namespace

RootRelativePoses get_root_relative_poses(const PoseNetworkOutput& output) {
    Tensor3 heatmaps = output.heatmaps;
    heatmaps.channels -= 1;  // the last channel is not a keypoint type
    // Channels are the outermost dimension, so shortening the data cuts off exactly the last one.
    // This is done on a copy because the output is const.
    heatmaps.data.resize(static_cast<std::size_t>(heatmaps.channels) * heatmaps.rows * heatmaps.cols);
    std::vector<PoseRow> found = extract_poses(heatmaps, output.pafs, kUpsampleRatio);

    RootRelativePoses result;
    for (PoseRow& row : found) {
        for (int t = 0; t < kKeypointTypes; ++t) {
            // Brings upsampled positions back to grid cells: 42 becomes 10.5. Missing keypoints
            // are divided as well, which does not matter because only their confidence is tested
            // below.
            row[3 * t] /= kUpsampleRatio;
            row[3 * t + 1] /= kUpsampleRatio;
        }
        if (row[5] == -1.0f) continue;  // no neck
        Pose2dRow pose;
        pose.fill(-1.0f);
        for (int t = 0; t < kKeypointTypes; ++t) {
            if (row[3 * t + 2] == -1.0f) continue;
            const int p = kMapIdToPanoptic[t];
            pose[3 * p] = row[3 * t];
            pose[3 * p + 1] = row[3 * t + 1];
            pose[3 * p + 2] = row[3 * t + 2];
        }
        pose[3 * kPanopticKeypoints] = row[kPoseRowSize - 1];
        result.poses_2d.push_back(pose);
    }
    const Tensor3& features = output.features;
    for (const Pose2dRow& pose_2d : result.poses_2d) {
        Pose3dRow pose;
        pose.fill(-1.0f);
        // With a weaker neck the 3D row stays at -1 throughout, yet it is still pushed, so that
        // both result vectors keep the same index per person.
        if (static_cast<double>(pose_2d[2]) > kKeypointThreshold) {
            for (int k = 0; k < kPanopticKeypoints; ++k) {
                // First pass: all keypoints are read at the neck's cell (y gives the row, x the
                // column), so joints not found in the image get a position too.
                read_features(features, pose_2d[1], pose_2d[0], k, pose);
                pose[4 * k + 3] = pose_2d[3 * k + 2];
            }
            for (const auto& chain : kChains) {
                for (const int anchor : chain) {
                    // The first confident keypoint of a chain supplies the cell for all three of
                    // its joints, replacing the neck reading. In {5, 4, 3} with 5 at 0.05 and 4 at
                    // 0.6, all three are read at the cell of 4, and the break keeps 3 from
                    // overwriting them.
                    if (!(static_cast<double>(pose_2d[3 * anchor + 2]) > kKeypointThreshold)) continue;
                    for (const int j : chain)
                        read_features(features, pose_2d[3 * anchor + 1], pose_2d[3 * anchor], j, pose);
                    break;
                }
            }
        }
        result.poses_3d.push_back(pose);
    }
    return result;
}

std::optional<std::array<double, 3>> pose_translation(const Pose2dRow& p2, const Pose3dRow& p3, int grid_cols,
                                                      int grid_rows, double focal_cells) {
    const double half_w = grid_cols / 2.0;
    const double half_h = grid_rows / 2.0;
    double mx = 0, my = 0, mu = 0, mv = 0;
    int valid = 0;
    for (int k = 0; k < kPanopticKeypoints; ++k) {
        if (p2[3 * k + 2] == -1.0f) continue;
        mx += p3[4 * k];
        my += p3[4 * k + 1];
        mu += p2[3 * k] - half_w;
        mv += p2[3 * k + 1] - half_h;
        ++valid;
    }
    if (valid == 0) return std::nullopt;
    mx /= valid;
    my /= valid;
    mu /= valid;
    mv /= valid;
    double s3 = 0, s2 = 0;
    for (int k = 0; k < kPanopticKeypoints; ++k) {
        if (p2[3 * k + 2] == -1.0f) continue;
        const double X = p3[4 * k] - mx, Y = p3[4 * k + 1] - my;
        const double u = p2[3 * k] - half_w - mu, v = p2[3 * k + 1] - half_h - mv;
        s3 += X * X + Y * Y;
        s2 += u * u + v * v;
    }
    s3 = std::sqrt(s3);
    s2 = std::sqrt(s2);
    // One valid keypoint, or several on one point, give s2 = 0 and no ratio; the negated test also
    // catches NaN.
    if (!(s2 > 0.0)) return std::nullopt;
    // Centimetres per grid cell. Two keypoints 40 cm apart in 3D and 4 cells apart on the grid
    // give 10; with a mean offset of 2 cells and a mean x of 5 cm the x shift is 10 * 2 - 5 = 15,
    // and a focal length of 30 cells puts the depth at 300 cm.
    const double ratio = s3 / s2;
    return std::array<double, 3>{ratio * mu - mx, ratio * mv - my, ratio * focal_cells};
}

ParsedPoses parse_poses(const PoseNetworkOutput& output, double input_scale, int stride, double fx,
                        PoseTrackingState* video) {
    const RootRelativePoses relative = get_root_relative_poses(output);
    const std::size_t n = relative.poses_2d.size();

    std::vector<Pose2dRow> scaled(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Pose2dRow& in = relative.poses_2d[i];
        Pose2dRow& out = scaled[i];
        out.fill(-1.0f);
        for (int k = 0; k < kPanopticKeypoints; ++k) {
            if (in[3 * k + 2] == -1.0f) continue;
            // Cells to network pixels to frame pixels: cell 10.3 with stride 8 and scale 0.5 gives
            // 164.8, cut to 164. Whole values let the tracker's int casts below lose nothing.
            out[3 * k] = static_cast<float>(std::trunc(in[3 * k] * stride / input_scale));
            out[3 * k + 1] = static_cast<float>(std::trunc(in[3 * k + 1] * stride / input_scale));
            out[3 * k + 2] = in[3 * k + 2];
        }
        out[3 * kPanopticKeypoints] = in[3 * kPanopticKeypoints];
    }

    std::vector<TrackedPose> current;
    if (video != nullptr) {
        for (const Pose2dRow& row : scaled) {
            TrackedPose::Keypoints kps;
            for (int k = 0; k < kNumTrackedKeypoints; ++k) {
                kps[k] = row[3 * k + 2] == -1.0f
                             ? std::array<int, 2>{-1, -1}
                             : std::array<int, 2>{static_cast<int>(row[3 * k]), static_cast<int>(row[3 * k + 1])};
            }
            current.emplace_back(kps, row[3 * kPanopticKeypoints]);
        }
        propagate_ids(video->previous_poses, current, video->ids);
        // Must follow propagate_ids, which still needs the last frame's poses. From here on
        // previous_poses[i] is person i of this frame, as the filtering below expects. A frame
        // without people empties the list, so someone missing for one frame comes back with a new
        // id.
        video->previous_poses = current;
    }

    // Focal length in grid cells: 1000 frame pixels at scale 0.5 and stride 8 make 62.5.
    const double f = fx * input_scale / stride;
    ParsedPoses result;
    for (std::size_t i = 0; i < n; ++i) {
        Pose3dRow p3 = relative.poses_3d[i];
        const auto shift = pose_translation(relative.poses_2d[i], p3, output.features.cols, output.features.rows, f);
        if (!shift) continue;  // no spread in the image: no scale for this person
        std::array<double, 3> translation = *shift;
        if (video != nullptr) translation = video->previous_poses[i].filter(translation);
        for (int k = 0; k < kPanopticKeypoints; ++k) {
            for (int d = 0; d < 3; ++d) p3[4 * k + d] = static_cast<float>(p3[4 * k + d] + translation[d]);
        }
        result.poses_3d.push_back(p3);
        result.poses_2d.push_back(scaled[i]);
    }
    return result;
}

}  // namespace gestrel::pose3d
