#pragma once
// Settings of the area of interest read by more than one room, each checked in one place:
// - its offset in the first-person modes, "events/fps_mode_keys/aoi_coordinates/x" and ".../y", read by the
//   area-of-interest handler and the preview element that draws it;
// - its spacing levels "handlers/aoi/spacing_levels", read by the handler and the palm height event.
#include <filesystem>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

inline constexpr const char* kAoiOffsetXKey = "events/fps_mode_keys/aoi_coordinates/x";
inline constexpr const char* kAoiOffsetYKey = "events/fps_mode_keys/aoi_coordinates/y";
inline constexpr double kMaxAoiOffset = 1e6;

// value as an offset in pixels: a number from -kMaxAoiOffset to kMaxAoiOffset, fraction cut off. For readers
// that have a settings source of their own; ValueError as for checked_number otherwise.
int checked_aoi_offset(const Json& value, const std::filesystem::path& file, const std::string& key_path);
// The offsets as the settings hold them now, checked as above.
int aoi_offset_x_setting();
int aoi_offset_y_setting();

inline constexpr const char* kAoiSpacingLevelsKey = "handlers/aoi/spacing_levels";
// The spacing of each level: a list of at most 100 numbers, each from 0 to 1; ValueError as for
// checked_numbers otherwise.
std::vector<double> aoi_spacing_levels_setting();

}  // namespace gestrel
