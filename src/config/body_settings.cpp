#include "config/body_settings.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

std::string body_mode_of(const Json& value) {
    if (!value.is_string()) throw TypeError(std::string("Body mode must be a text, not ") + value.type_name());
    return value.get<std::string>();
}

double extremity_circle_radius_of(const Json& value) {
    if (!value.is_number()) {
        throw ValueError(std::string("\"").append(kExtremityCircleRadiusKey).append("\" must be a number, got ") +
                         value.dump());
    }
    return value.get<double>();
}

double extremity_circle_radius_setting() {
    return extremity_circle_radius_of(Config::get_data(kExtremityCircleRadiusKey));
}

bool is_extremity_trigger_point(const Json& value) {
    return value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number();
}

std::array<double, 2> extremity_trigger_point(const std::string& name, const Json& value) {
    if (!is_extremity_trigger_point(value)) {
        throw ValueError("Extremity trigger \"" + name + "\": coordinates must be two numbers, got " + value.dump());
    }
    return {value[0].get<double>(), value[1].get<double>()};
}

std::string body_mode_setting() { return body_mode_of(Config::get_data(kBodyModeKey)); }

}  // namespace gestrel
