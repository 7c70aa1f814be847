/*
 * Reads the area-of-interest settings and throws when a value is outside its range.
 */
#include "config/aoi_settings.hpp"

#include "config/checked_value.hpp"
#include "config/config.hpp"

namespace gestrel {

int checked_aoi_offset(const Json& value, const std::filesystem::path& file, const std::string& key_path) {
    // The range check comes before the cast, so the result fits an int; the cast cuts toward zero,
    // so -2.7 becomes -2.
    return static_cast<int>(checked_number(value, file, key_path, -kMaxAoiOffset, kMaxAoiOffset));
}

int aoi_offset_x_setting() { return static_cast<int>(Config::number(kAoiOffsetXKey, -kMaxAoiOffset, kMaxAoiOffset)); }

int aoi_offset_y_setting() { return static_cast<int>(Config::number(kAoiOffsetYKey, -kMaxAoiOffset, kMaxAoiOffset)); }

std::vector<double> aoi_spacing_levels_setting() {
    // With a lowest count of 0, an empty list passes.
    return checked_numbers(Config::get_data(kAoiSpacingLevelsKey), Config::get_editor().path(), kAoiSpacingLevelsKey, 0,
                           100, 0, 1);
}

}  // namespace gestrel
