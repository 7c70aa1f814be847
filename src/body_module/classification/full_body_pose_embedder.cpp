/*
 * Turns one set of landmarks into vectors that PoseClassification::distance() compares row by row,
 * for loaded samples and for the pose to classify alike. operator() works on a copy: it moves the
 * hips' midpoint to the origin, takes the scale from pose_size(), rescales and then forms the
 * differences. A changed pair, order or scale therefore reaches both sides of the comparison. No
 * state is kept between calls.
 */
#include "body_module/classification/full_body_pose_embedder.hpp"

#include <algorithm>
#include <cmath>

namespace gestrel {

namespace {

enum Row : std::size_t {
    kLeftShoulder = 11,
    kRightShoulder = 12,
    kLeftElbow = 13,
    kRightElbow = 14,
    kLeftHip = 23,
    kRightHip = 24,
    kLeftKnee = 25,
    kRightKnee = 26,
    kLeftAnkle = 27,
    kRightAnkle = 28,
};

// Rows 2 to 19 of the embedding: (from, to).
constexpr std::array<std::array<std::size_t, 2>, kEmbeddingRows - 1> kPairs{{
    {kLeftHip, kLeftKnee},
    {kRightHip, kRightKnee},
    {kLeftKnee, kLeftAnkle},
    {kRightKnee, kRightAnkle},
    {kLeftShoulder, kLeftKnee},
    {kRightShoulder, kRightKnee},
    {kLeftAnkle, kRightAnkle},
    {kLeftShoulder, kLeftElbow},
    {kRightShoulder, kRightElbow},
    {kLeftElbow, kLeftKnee},
    {kRightElbow, kRightKnee},
    {kLeftHip, kLeftAnkle},
    {kRightHip, kRightAnkle},
    {kLeftShoulder, kLeftAnkle},
    {kRightShoulder, kRightAnkle},
    {kLeftShoulder, kRightShoulder},
    {kLeftKnee, kRightKnee},
    {kLeftAnkle, kRightAnkle},
}};

LandmarkRow midpoint(const LandmarkRow& a, const LandmarkRow& b) {
    return {(a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f, (a[2] + b[2]) * 0.5f};
}

LandmarkRow difference(const LandmarkRow& from, const LandmarkRow& to) {
    return {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
}

}  // namespace

float FullBodyPoseEmbedder::pose_size(const LandmarkArray& lm) {
    const LandmarkRow hips = midpoint(lm[kLeftHip], lm[kRightHip]);
    const LandmarkRow shoulders = midpoint(lm[kLeftShoulder], lm[kRightShoulder]);
    const float torso = std::hypot(shoulders[0] - hips[0], shoulders[1] - hips[1]);
    float farthest = 0.f;
    for (const auto& row : lm) farthest = std::max(farthest, std::hypot(row[0] - hips[0], row[1] - hips[1]));
    // A torso of 0.2 gives 0.5; an ankle 0.6 from the hips raises the size to 0.6, while one at
    // 0.4 leaves it at 0.5.
    return std::max(torso * torso_size_factor, farthest);
}

std::optional<Embedding> FullBodyPoseEmbedder::operator()(const LandmarkArray& landmarks) const {
    if (landmarks.size() < 33) return std::nullopt;
    LandmarkArray lm = landmarks;
    const LandmarkRow centre = midpoint(lm[kLeftHip], lm[kRightHip]);
    for (auto& row : lm) {
        for (std::size_t k = 0; k < 3; ++k) row[k] -= centre[k];
    }
    const float size = pose_size(lm);
    // The negated comparison also refuses NaN, for which size > 0 is false.
    if (!(size > 0.f) || !std::isfinite(size)) return std::nullopt;
    for (auto& row : lm) {
        for (auto& v : row) v = v / size * 100.f;
    }
    Embedding e;
    e[0] = difference(midpoint(lm[kLeftHip], lm[kRightHip]), midpoint(lm[kLeftShoulder], lm[kRightShoulder]));
    for (std::size_t i = 0; i < kPairs.size(); ++i) e[i + 1] = difference(lm[kPairs[i][0]], lm[kPairs[i][1]]);
    // std::max keeps its first argument when the second is NaN, so a NaN knee does not show in the
    // size, and z never enters it. Such values are caught here if an embedding row uses them.
    for (const auto& row : e) {
        for (float v : row) {
            if (!std::isfinite(v)) return std::nullopt;
        }
    }
    return e;
}

}  // namespace gestrel
