#include "speech_module/speech_settings.hpp"

#include <string>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

namespace {

bool switch_setting(const std::string& key) {
    const Json value = Config::get_data(key);
    if (!value.is_boolean()) {
        throw TypeError(value_place(Config::get_editor().path(), key) + " must be true or false, got " + value.dump());
    }
    return value.get<bool>();
}

}  // namespace

bool speech_enabled_setting() { return switch_setting("modules/speech/enabled"); }

bool speaker_enabled_setting() { return switch_setting("modules/speech/speaker/speaker_enabled"); }

bool speaker_locked_setting() { return switch_setting("modules/speech/speaker/speaker_locked"); }

}  // namespace gestrel
