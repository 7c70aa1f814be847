/*
 * Every reader asks Config for its value at the time of the call and keeps no copy here. Switches
 * go through Config::flag, while the language, library and speaker model entries go through
 * speech_entry, which joins one checked name to speech_models_dir(). check_speech_settings calls
 * the readers only for their exceptions, so the first bad value ends the check.
 */
#include "speech_module/speech_settings.hpp"

#include <algorithm>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/paths.hpp"

namespace gestrel {

namespace {

std::filesystem::path speech_entry(const std::string& key) {
    // The type is tested before get<std::string>(), which throws the JSON library's own error on a
    // non-string. Nothing here asks whether the entry exists: "en" becomes <models folder>/en,
    // while "../en" is refused for its slash.
    const Json value = Config::get_data(key);
    if (!value.is_string() || !is_plain_name(value.get<std::string>())) {
        throw ValueError(value_place(Config::get_editor().path(), key) + " must be the name of a file or folder in " +
                         speech_models_dir().string() + " (no separators, not \".\" or \"..\"), got " +
                         value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return speech_models_dir() / value.get<std::string>();
}

}  // namespace

bool speech_enabled_setting() { return Config::flag("modules/speech/enabled"); }

bool speaker_enabled_setting() { return Config::flag("modules/speech/speaker/speaker_enabled"); }

bool speaker_locked_setting() { return Config::flag("modules/speech/speaker/speaker_locked"); }

// The result refers into lock_saved, so the caller must keep that object alive while using it.
const Json& speaker_lock_saved_member(const Json& lock_saved, const std::string& key) {
    const auto it = lock_saved.is_object() ? lock_saved.find(key) : lock_saved.end();
    if (it == lock_saved.end()) {
        throw KeyError("JSON path does not exist: " +
                       value_place(Config::get_editor().path(), "modules/speech/speaker/speaker_lock_saved/" + key));
    }
    return *it;
}

std::filesystem::path speech_models_dir() { return data_dir() / "ml_models" / "speech"; }

bool is_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters, refusing UTF-8 names.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

std::filesystem::path speech_language_folder_setting() { return speech_entry("modules/speech/language"); }

std::filesystem::path vosk_library_setting() { return speech_entry("modules/speech/vosk_library"); }

std::filesystem::path speaker_model_setting() { return speech_entry("modules/speech/speaker/speaker_model"); }

// Unlike the other model settings, this text is taken as a path of its own, not joined to the
// speech models folder.
std::filesystem::path pocketsphinx_model_setting() { return Config::text("modules/speech/pocketsphinx_model"); }

bool transcription_enabled_setting() { return Config::flag("modules/speech/transcription_enabled"); }

bool lang_change_enabled_setting() { return Config::flag("modules/speech/lang_change_enabled"); }

void check_speech_settings() {
    speech_enabled_setting();
    speaker_enabled_setting();
    // The saved members are required only while the lock is on; an unlocked configuration may lack
    // them.
    if (speaker_locked_setting()) {
        // Read when the speaker process starts locked.
        const Json saved = Config::get_data("modules/speech/speaker/speaker_lock_saved");
        for (const char* key :
             {"speaker_saved_id", "speaker_saved_name", "speaker_saved_username", "speaker_saved_vector"})
            speaker_lock_saved_member(saved, key);
    }
    speech_language_folder_setting();
    vosk_library_setting();
    speaker_model_setting();
    pocketsphinx_model_setting();
    transcription_enabled_setting();
    lang_change_enabled_setting();
}

}  // namespace gestrel
