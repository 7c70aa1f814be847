#pragma once
// Small helpers for hand tests: a stylised open hand as a landmark map, with points to override.
#include <map>
#include <memory>
#include <string>

#include "core/raw_data.hpp"

namespace gestrel::test {

using Points = std::map<std::string, Coordinates>;

// An upright open hand: fingers up, wrist at the bottom, all z 0.
inline Points open_hand() {
    return {
        {"thumb_tip", {0.30, 0.50, 0.0}},    {"index_tip", {0.40, 0.20, 0.0}},     {"middle_tip", {0.50, 0.18, 0.0}},
        {"ring_tip", {0.58, 0.22, 0.0}},     {"pinky_tip", {0.66, 0.30, 0.0}},     {"thumb_base", {0.38, 0.62, 0.0}},
        {"index_base", {0.40, 0.50, 0.0}},   {"middle_base", {0.50, 0.50, 0.0}},   {"ring_base", {0.56, 0.50, 0.0}},
        {"pinky_base", {0.60, 0.50, 0.0}},   {"wrist", {0.50, 0.80, 0.0}},         {"thumb_upperj", {0.33, 0.55, 0.0}},
        {"index_upperj", {0.40, 0.26, 0.0}}, {"middle_upperj", {0.50, 0.24, 0.0}}, {"ring_upperj", {0.58, 0.28, 0.0}},
        {"pinky_upperj", {0.65, 0.35, 0.0}}, {"index_lowerj", {0.40, 0.36, 0.0}},  {"middle_lowerj", {0.50, 0.34, 0.0}},
        {"palm_center", {0.50, 0.65, 0.0}},  {"palm_normal", {0.50, 0.65, -0.03}},
    };
}

inline LandmarkMapPtr landmark_map(const Points& points) {
    auto map = std::make_shared<LandmarkMap>();
    for (const auto& [name, c] : points) map->set(name, c);
    return map;
}

}  // namespace gestrel::test
