/*
 * Reads the sides of the camera frame as whole numbers, from a caller's value or the shared
 * settings, with the same range for both.
 */
#include "config/camera_settings.hpp"

#include "config/checked_value.hpp"
#include "config/config.hpp"

namespace gestrel {

int checked_camera_side(const Json& value, const std::filesystem::path& file, const std::string& key_path) {
    return checked_int(value, file, key_path, 1, kMaxCameraSide);
}

int camera_width_setting() { return Config::integer(kCameraWidthKey, 1, kMaxCameraSide); }

int camera_height_setting() { return Config::integer(kCameraHeightKey, 1, kMaxCameraSide); }

}  // namespace gestrel
