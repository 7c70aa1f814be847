#pragma once
// The camera frame size under "general/camera": one check of each side, shared by the camera, the preview
// window, the head landmark detector, the area of interest and the in-air keyboard.
#include <filesystem>
#include <string>

#include "config/json.hpp"

namespace gestrel {

inline constexpr const char* kCameraWidthKey = "general/camera/camera_w";
inline constexpr const char* kCameraHeightKey = "general/camera/camera_h";

// value as one side of the camera frame: a whole number from 1 to kMaxCameraSide. For readers that have a
// settings source of their own; ValueError as for checked_int:
//   "<key_path>" in <file> must be a whole number from 1 to 8192, got <value>
int checked_camera_side(const Json& value, const std::filesystem::path& file, const std::string& key_path);

// The sides as the settings hold them now, checked as above.
int camera_width_setting();
int camera_height_setting();

}  // namespace gestrel
