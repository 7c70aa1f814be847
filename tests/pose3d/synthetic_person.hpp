#pragma once
// Synthetic pose network maps for tests: heatmap peaks slightly off cell centres (so the upsampled peak
// is unique) and part affinity fields along each limb, plus a whole person with root-relative features.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "pose3d/keypoint_grouping.hpp"
#include "pose3d/pose_parser.hpp"

namespace gestrel::pose3d {

struct SyntheticMaps {
    Tensor3 heatmaps;
    Tensor3 pafs;
    SyntheticMaps(int rows = 32, int cols = 40) : heatmaps(kKeypointTypes, rows, cols), pafs(38, rows, cols) {}

    void keypoint(int type, double x, double y, float peak = 1.0f) {
        for (int r = 0; r < heatmaps.rows; ++r)
            for (int c = 0; c < heatmaps.cols; ++c) {
                const double d2 = (c - x) * (c - x) + (r - y) * (r - y);
                heatmaps.at(type, r, c) =
                    std::max(heatmaps.at(type, r, c), static_cast<float>(peak * std::exp(-d2 / 1.0)));
            }
    }
    void limb(int part_id, double xa, double ya, double xb, double yb) {
        const double len = std::hypot(xb - xa, yb - ya);
        const double ux = (xb - xa) / len, uy = (yb - ya) / len;
        for (int r = 0; r < pafs.rows; ++r)
            for (int c = 0; c < pafs.cols; ++c) {
                const double t = ((c - xa) * ux + (r - ya) * uy) / len;
                const double dist = std::abs((c - xa) * uy - (r - ya) * ux);
                if (t < -0.2 || t > 1.2 || dist > 1.5) continue;
                pafs.at(kLimbFields[part_id][0], r, c) = static_cast<float>(ux);
                pafs.at(kLimbFields[part_id][1], r, c) = static_cast<float>(uy);
            }
    }
};

// A person with neck, nose, shoulders, eyes and ears at the given grid cells (type -> (x, y)), its
// fields along every limb of two present types, and features whose value at cell (r, c) for channel
// ch is ch + r / 100 + c / 10000 (so a test can tell which cell a value was read at). The heatmaps get
// the network's extra last channel.
inline PoseNetworkOutput synthetic_person(const std::map<int, std::pair<double, double>>& keypoints, int rows = 32,
                                          int cols = 40) {
    SyntheticMaps m(rows, cols);
    for (const auto& [t, p] : keypoints) m.keypoint(t, p.first, p.second);
    for (int part = 0; part < kLimbs; ++part) {
        const auto a = keypoints.find(kLimbKeypoints[part][0]);
        const auto b = keypoints.find(kLimbKeypoints[part][1]);
        if (a == keypoints.end() || b == keypoints.end()) continue;
        m.limb(part, a->second.first, a->second.second, b->second.first, b->second.second);
    }
    PoseNetworkOutput out;
    out.heatmaps = Tensor3(kKeypointTypes + 1, rows, cols);
    std::copy(m.heatmaps.data.begin(), m.heatmaps.data.end(), out.heatmaps.data.begin());
    out.pafs = m.pafs;
    out.features = Tensor3(3 * kPanopticKeypoints, rows, cols);
    for (int ch = 0; ch < out.features.channels; ++ch)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) out.features.at(ch, r, c) = static_cast<float>(ch + r / 100.0 + c / 10000.0);
    return out;
}

inline double feature_at(int channel, int r, int c) { return static_cast<float>(channel + r / 100.0 + c / 10000.0); }

}  // namespace gestrel::pose3d
