#pragma once
// The names under which a hand's landmarks are stored, with the hand model's point index of each.
#include <array>
#include <string_view>
#include <utility>

namespace gestrel::hand {

// The 18 stored model landmarks, in storing order: (model index, name).
inline constexpr std::array<std::pair<int, std::string_view>, 18> kLandmarkNames{{
    {4, "thumb_tip"},
    {8, "index_tip"},
    {12, "middle_tip"},
    {16, "ring_tip"},
    {20, "pinky_tip"},
    {2, "thumb_base"},
    {5, "index_base"},
    {9, "middle_base"},
    {13, "ring_base"},
    {17, "pinky_base"},
    {0, "wrist"},
    {3, "thumb_upperj"},
    {7, "index_upperj"},
    {11, "middle_upperj"},
    {15, "ring_upperj"},
    {19, "pinky_upperj"},
    {6, "index_lowerj"},
    {10, "middle_lowerj"},
}};

inline constexpr std::string_view kPalmCenter = "palm_center";
inline constexpr std::string_view kPalmNormal = "palm_normal";

inline constexpr std::array<std::string_view, 5> kFingerNames{"thumb", "index", "middle", "ring", "pinky"};

}  // namespace gestrel::hand
