#pragma once
// Identity tracking of 2D poses across video frames, and one-euro smoothing of each pose's 3D
// translation; a pose that continues a pose of the previous frame takes over its filters.
#include <array>
#include <memory>
#include <opencv2/core/types.hpp>
#include <optional>
#include <vector>

#include "pose3d/one_euro_filter.hpp"

namespace gestrel::pose3d {

inline constexpr int kNumTrackedKeypoints = 18;

// Hands out pose ids: 0, 1, 2, ... never reused. One counter per tracking session.
class PoseIdCounter {
public:
    int next() { return ++_last_id; }
    int last_id() const { return _last_id; }

private:
    int _last_id = -1;
};

// Keypoint similarity tolerance per keypoint index, (2 * sigma / 10)^2 in single precision.
const std::array<float, kNumTrackedKeypoints>& keypoint_vars();

class TrackedPose {
public:
    using Keypoints = std::array<std::array<int, 2>, kNumTrackedKeypoints>;  // x == -1: missing
    using Filters = std::array<OneEuroFilter, 3>;

    TrackedPose(const Keypoints& keypoints, double confidence);

    // Takes `id`, or draws a new one from the counter when none is given.
    void update_id(std::optional<int> id, PoseIdCounter& counter);
    // The translation smoothed component by component.
    std::array<double, 3> filter(const std::array<double, 3>& translation);

    const Keypoints& keypoints() const { return _keypoints; }
    double confidence() const { return _confidence; }
    // Bounding rectangle of the found keypoints (empty when none was found).
    const cv::Rect& bbox() const { return _bbox; }
    std::optional<int> id() const { return _id; }
    const std::shared_ptr<Filters>& translation_filter() const { return _translation_filter; }
    void share_filters_of(const TrackedPose& other) { _translation_filter = other._translation_filter; }

private:
    Keypoints _keypoints;
    double _confidence;
    cv::Rect _bbox;
    std::optional<int> _id;
    std::shared_ptr<Filters> _translation_filter;
};

// Number of keypoints found in both poses that lie within the tolerance of their index.
int get_similarity(const TrackedPose& a, const TrackedPose& b, double threshold = 0.5);

// Gives every current pose an id: that of the most similar free previous pose when they share at least
// `threshold` keypoints (the current pose then continues its filters), else a new one. Most confident
// current poses choose first.
void propagate_ids(std::vector<TrackedPose>& previous_poses, std::vector<TrackedPose>& current_poses,
                   PoseIdCounter& counter, int threshold = 3);

}  // namespace gestrel::pose3d
