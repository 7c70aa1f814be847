#pragma once
// The speech settings that the speech engine, the speech module and the speech handlers share: one reader
// of each, so that the check and the error text are defined once. The switches are true or false; anything
// else is a TypeError:
//   "<key>" in <settings file> must be true or false, got <value>
#include <filesystem>
#include <string>

#include "config/json.hpp"

namespace gestrel {

// "modules/speech/enabled"
bool speech_enabled_setting();
// "modules/speech/speaker/speaker_enabled"
bool speaker_enabled_setting();
// "modules/speech/speaker/speaker_locked"
bool speaker_locked_setting();

// The member key of "modules/speech/speaker/speaker_lock_saved" (given as read). KeyError naming the
// settings file and the key path when the value is no object or lacks the member.
const Json& speaker_lock_saved_member(const Json& lock_saved, const std::string& key);

// The speech models folder: "ml_models/speech" of the data folder.
std::filesystem::path speech_models_dir();
// Whether name can only mean an entry of one folder: not empty, no separator, not "." or "..", no control
// character.
bool is_plain_name(const std::string& name);
// The entries of the speech models folder named by the settings, each a plain name (above). ValueError
// otherwise:
//   "<key>" in <settings file> must be the name of a file or folder in <speech models folder> (no
//   separators, not "." or ".."), got <value>
// "modules/speech/language": the Vosk language model folder.
std::filesystem::path speech_language_folder_setting();
// "modules/speech/vosk_library": the Vosk library file (loaded only when its sha256 is listed).
std::filesystem::path vosk_library_setting();
// "modules/speech/speaker/speaker_model": the Vosk speaker model folder.
std::filesystem::path speaker_model_setting();
// "modules/speech/pocketsphinx_model": the PocketSphinx model folder, a text.
std::filesystem::path pocketsphinx_model_setting();
// "modules/speech/transcription_enabled" and "modules/speech/lang_change_enabled", true or false.
bool transcription_enabled_setting();
bool lang_change_enabled_setting();

// Reads every speech setting above; starts nothing and opens no file.
void check_speech_settings();

}  // namespace gestrel
