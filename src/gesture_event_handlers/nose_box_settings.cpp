/*
 * Fetches the nose box settings through Config, holding the centre and half-size to 0 to 1 and
 * checking a bound's shape before unpacking it.
 */
#include "gesture_event_handlers/nose_box_settings.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

double nose_box_centre_x_setting() { return Config::number(kNoseBoxCentreXKey, 0.0, 1.0); }

double nose_box_centre_y_setting() { return Config::number(kNoseBoxCentreYKey, 0.0, 1.0); }

double nose_box_size_setting() { return Config::number(kNoseBoxSizeKey, 0.0, 1.0); }

NoseBoxBound nose_box_bound_setting(const std::string& key) {
    const Json value = Config::get_data(key);
    // Type and length are tested before the elements are indexed. The coordinates have no range
    // limit here.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
        throw ValueError(key + " must be a list of two numbers [x, y], got " + value.dump());
    }
    return {value[0].get<double>(), value[1].get<double>()};
}

}  // namespace gestrel
