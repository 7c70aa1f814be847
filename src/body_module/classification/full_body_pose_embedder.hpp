#pragma once
// A body pose as 19 difference vectors between chosen landmarks, centred on the hips' midpoint and
// divided by the pose size (the larger of 2.5 torso lengths and the farthest landmark from the hips
// in x and y), times 100; so it does not depend on where the body stands or how large it appears.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace gestrel {

using LandmarkRow = std::array<float, 3>;
// One row per landmark (x, y, z); rows 0 to 32 in the pose solution's order, more rows allowed.
using LandmarkArray = std::vector<LandmarkRow>;
inline constexpr std::size_t kEmbeddingRows = 19;
using Embedding = std::array<LandmarkRow, kEmbeddingRows>;

class FullBodyPoseEmbedder {
public:
    static constexpr float torso_size_factor = 2.5f;

    // The embedding; no value when the array has fewer than 33 rows or its pose size is zero or not a
    // number (every landmark on the hips' midpoint, or non-finite input).
    std::optional<Embedding> operator()(const LandmarkArray& landmarks) const;

    // x-y pose size of an array (hip centre wherever it lies).
    static float pose_size(const LandmarkArray& landmarks);
};

}  // namespace gestrel
