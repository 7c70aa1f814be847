#pragma once
// The body landmark names in the pose solution's index order, and the five extremity landmarks (their
// left and right name the opposite side from the plain names: mirrored-view names).
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace gestrel::body {

inline constexpr std::array<std::string_view, 33> kLandmarkNames{
    "nose",        "left_eye_inner",  "left_eye",        "left_eye_outer", "right_eye_inner",
    "right_eye",   "right_eye_outer", "left_ear",        "right_ear",      "mouth_left",
    "mouth_right", "left_shoulder",   "right_shoulder",  "left_elbow",     "right_elbow",
    "left_wrist",  "right_wrist",     "left_pinky",      "right_pinky",    "left_index",
    "right_index", "left_thumb",      "right_thumb",     "left_hip",       "right_hip",
    "left_knee",   "right_knee",      "left_ankle",      "right_ankle",    "left_heel",
    "right_heel",  "left_foot_index", "right_foot_index"};

inline constexpr std::array<std::pair<std::string_view, std::size_t>, 5> kExtremityLandmarks{{
    {"nose_extremity", 0},
    {"left_wrist_extremity", 16},
    {"right_wrist_extremity", 15},
    {"left_ankle_extremity", 28},
    {"right_ankle_extremity", 27},
}};

inline constexpr std::size_t kLeftShoulder = 11;
inline constexpr std::size_t kRightShoulder = 12;
inline constexpr std::size_t kLeftHip = 23;
inline constexpr std::size_t kRightHip = 24;
inline constexpr std::size_t kLeftAnkle = 27;
inline constexpr std::size_t kRightAnkle = 28;

inline bool is_extremity_landmark(std::string_view name) {
    for (const auto& [n, i] : kExtremityLandmarks) {
        if (n == name) return true;
    }
    return false;
}

}  // namespace gestrel::body
