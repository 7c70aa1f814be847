/*
 * Carries person ids from one video frame to the next by counting keypoints that stayed close.
 * propagate_ids compares each current pose with the previous poses still free, using
 * get_similarity, whose tolerance grows with body size and comes from keypoint_vars. A matched
 * pose takes over both the id and the filter objects of its predecessor, so smoothing goes on
 * without a restart. Filters are held by shared pointer, so copies of a pose advance the same
 * state.
 */
#include "pose3d/pose_tracking.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace gestrel::pose3d {

// Computed once, on the first call. A table entry of .79 gives sigma 0.079, doubled 0.158, squared
// about 0.025; a smaller value makes that keypoint stricter.
const std::array<float, kNumTrackedKeypoints>& keypoint_vars() {
    static const std::array<float, kNumTrackedKeypoints> vars = [] {
        constexpr std::array<float, kNumTrackedKeypoints> sigmas_x10 = {.79f, .26f, .79f, .72f, .62f, 1.07f,
                                                                        .87f, .89f, .79f, .72f, .62f, 1.07f,
                                                                        .87f, .89f, .25f, .25f, .35f, .35f};
        std::array<float, kNumTrackedKeypoints> v{};
        for (int k = 0; k < kNumTrackedKeypoints; ++k) {
            const float sigma = sigmas_x10[k] / 10.0f;
            const float two_sigma = sigma * 2.0f;
            v[k] = two_sigma * two_sigma;
        }
        return v;
    }();
    return vars;
}

TrackedPose::TrackedPose(const Keypoints& keypoints, double confidence)
    : _keypoints(keypoints),
      _confidence(confidence),
      _translation_filter(std::make_shared<Filters>(
          Filters{OneEuroFilter(80, 1, 0.01), OneEuroFilter(80, 1, 0.01), OneEuroFilter(80, 1, 0.01)})) {
    int min_x = 0, min_y = 0, max_x = -1, max_y = -1;
    bool any = false;
    for (const auto& kp : _keypoints) {
        if (kp[0] == -1) continue;
        if (!any) {
            min_x = max_x = kp[0];
            min_y = max_y = kp[1];
            any = true;
            continue;
        }
        min_x = std::min(min_x, kp[0]);
        max_x = std::max(max_x, kp[0]);
        min_y = std::min(min_y, kp[1]);
        max_y = std::max(max_y, kp[1]);
    }
    // Both edges count as inside, hence the + 1: x from 10 to 14 gives width 5, and a single
    // keypoint a 1 x 1 box, so the area is never zero once a keypoint was found.
    if (any) _bbox = cv::Rect(min_x, min_y, max_x - min_x + 1, max_y - min_y + 1);
}

void TrackedPose::update_id(std::optional<int> id, PoseIdCounter& counter) { _id = id ? *id : counter.next(); }

// Each call advances the filter state, which is shared with matched poses and copies, so a
// person's translation should pass through once per frame.
std::array<double, 3> TrackedPose::filter(const std::array<double, 3>& translation) {
    Filters& f = *_translation_filter;
    return {f[0](translation[0]), f[1](translation[1]), f[2](translation[2])};
}

int get_similarity(const TrackedPose& a, const TrackedPose& b, double threshold) {
    const auto& vars = keypoint_vars();
    // The larger box sets the scale. With an area of 10000 and a variance of 0.025 the divisor is
    // about 500: a keypoint that moved 10 pixels scores exp(-0.2) = 0.82 and counts at threshold
    // 0.5, one that moved 20 scores 0.45 and does not.
    const double area = std::max(static_cast<double>(a.bbox().area()), static_cast<double>(b.bbox().area()));
    int num_similar_kpt = 0;
    for (int k = 0; k < kNumTrackedKeypoints; ++k) {
        const auto& ka = a.keypoints()[k];
        const auto& kb = b.keypoints()[k];
        if (ka[0] == -1 || kb[0] == -1) continue;
        const double dx = ka[0] - kb[0];
        const double dy = ka[1] - kb[1];
        const double distance = dx * dx + dy * dy;
        const double similarity = std::exp(-distance / (2.0 * (area + 2.220446049250313e-16) * vars[k]));
        if (similarity > threshold) ++num_similar_kpt;
    }
    return num_similar_kpt;
}

void propagate_ids(std::vector<TrackedPose>& previous_poses, std::vector<TrackedPose>& current_poses,
                   PoseIdCounter& counter, int threshold) {
    std::vector<std::size_t> order(current_poses.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices leaves current_poses in place, which callers rely on to match poses by
    // index; equal confidences keep their original order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
        return current_poses[l].confidence() > current_poses[r].confidence();
    });
    std::vector<bool> free(previous_poses.size(), true);
    for (const std::size_t c : order) {
        TrackedPose& current = current_poses[c];
        std::optional<std::size_t> best_matched;
        std::optional<int> best_matched_pose_id;
        int best_matched_iou = 0;
        for (std::size_t p = 0; p < previous_poses.size(); ++p) {
            if (!free[p]) continue;
            const int iou = get_similarity(current, previous_poses[p]);
            // The value compared is a count of similar keypoints. The strict comparison leaves
            // ties with the earlier previous pose and keeps a count of zero from matching.
            if (iou > best_matched_iou) {
                best_matched_iou = iou;
                best_matched_pose_id = previous_poses[p].id();
                best_matched = p;
            }
        }
        if (best_matched && best_matched_iou >= threshold) {
            free[*best_matched] = false;
        } else {
            // The loop notes an id for a best count below the threshold too, so it is dropped
            // here. With a best count of 2 against a threshold of 3, the current pose draws a new
            // id and the previous pose stays free for others.
            best_matched_pose_id.reset();
        }
        current.update_id(best_matched_pose_id, counter);
        if (best_matched_pose_id) current.share_filters_of(previous_poses[*best_matched]);
    }
}

}  // namespace gestrel::pose3d
