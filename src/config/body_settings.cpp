/*
 * Turns body settings into typed values and throws an error naming the key path when one has the
 * wrong type or range. The functions ending in "_of" hold the check for a value the caller already
 * has; their "_setting" partners fetch the current value and send it through the same check, so
 * both routes fail with the same message. No value is cached here, so each call sees the settings
 * as they are in memory at that moment.
 */
#include "config/body_settings.hpp"

#include <cmath>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"

namespace gestrel {

double min_confidence_threshold_setting() { return Config::number("modules/body/min_confidence_threshold", 0, 10); }

int exercise_state_gap_frames_setting() { return Config::integer("modules/body/exercise_state_gap_frames", 0, 100000); }

double ankle_visibility_threshold_setting() { return Config::number("modules/body/ankle_visibility_threshold", 0, 1); }

double passing_speed_setting() { return Config::number("modules/body/passing_speed", -1e6, 1e6); }

std::set<std::string> bend_and_rise_states_setting() {
    const std::string key = "modules/body/bend_and_rise_states";
    // This is a copy, so an update of the settings during the loop below can't change the list
    // being read.
    const Json value = Config::get_data(key);
    const std::filesystem::path& file = Config::get_editor().path();
    if (!value.is_array()) {
        // The replace handler keeps dump from throwing on invalid UTF-8, which would hide this
        // message.
        throw TypeError(value_place(file, key) + " must be a list of exercise state names, got " +
                        value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // The set drops repeated names, and an empty list gives an empty set.
    std::set<std::string> states;
    // The index becomes part of the key path, so a bad third element is reported at
    // "modules/body/bend_and_rise_states/2".
    for (std::size_t i = 0; i < value.size(); ++i)
        states.insert(checked_text(value[i], file, key + "/" + std::to_string(i)));
    return states;
}

bool body_entry_activated(const Json& entry, const std::string& entry_path) {
    const std::filesystem::path& file = Config::get_editor().path();
    if (!entry.is_object()) {
        throw TypeError(value_place(file, entry_path) + " must be an object, got " +
                        entry.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // The entry is const, where operator[] on a missing key is undefined behaviour; find lets the
    // absence become a KeyError.
    const auto it = entry.find("activated");
    if (it == entry.end()) throw KeyError("JSON path does not exist: " + value_place(file, entry_path + "/activated"));
    return checked_bool(*it, file, entry_path + "/activated");
}

std::string body_mode_of(const Json& value, const std::filesystem::path& file) {
    if (!value.is_string()) {
        throw TypeError(value_place(file, kBodyModeKey) +
                        " must be a text, the body mode (a section of \"body_gestures/exercises\"), got " +
                        shown_value(value));
    }
    return value.get<std::string>();
}

double extremity_circle_radius_of(const Json& value) {
    if (!value.is_number()) {
        // No file is passed in, so the message builds the path of config.json itself.
        throw ValueError(value_place(get_data_path() / "config.json", kExtremityCircleRadiusKey) +
                         " must be a number, got " + shown_value(value));
    }
    return value.get<double>();
}

double extremity_circle_radius_setting() {
    return extremity_circle_radius_of(Config::get_data(kExtremityCircleRadiusKey));
}

bool is_extremity_trigger_point(const Json& value) {
    // Pixels of the camera frame; far beyond any frame the point could never be reached.
    const auto pixel = [](const Json& v) {
        // The type test must come first, because get<double> throws on a text. Both limits count
        // as inside: -8192 and 8192 pass, 8192.5 does not.
        return v.is_number() && std::abs(v.get<double>()) <= static_cast<double>(kMaxCameraSide);
    };
    // The size is tested before the elements are indexed, since indexing a const array past its
    // end is undefined.
    return value.is_array() && value.size() == 2 && pixel(value[0]) && pixel(value[1]);
}

std::array<double, 2> extremity_trigger_point(const std::string& name, const Json& value) {
    if (!is_extremity_trigger_point(value)) {
        throw ValueError(
            value_place(get_data_path() / "config.json", "body_gestures/extremity_triggers/" + name + "/coordinates") +
            " must be two numbers [x, y] from -" + std::to_string(kMaxCameraSide) + " to " +
            std::to_string(kMaxCameraSide) + " (pixels of the camera frame), got " + shown_value(value));
    }
    return {value[0].get<double>(), value[1].get<double>()};
}

std::string body_mode_setting() { return body_mode_of(Config::get_data(kBodyModeKey), Config::get_editor().path()); }

}  // namespace gestrel
