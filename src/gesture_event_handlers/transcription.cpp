/*
 * Switches dictation on and off by handing the speech engine a typist or taking it away, and
 * stores a new recognition language in the settings. Starting obtains the engine, starts it if
 * needed, sets a fresh typist and raises the process-wide flag in CorrectionMode; stopping clears
 * typist and flag but leaves the engine running. Both then bring the display in line. Changing the
 * language only writes the configuration, which is why the user is asked to restart.
 */
#include "gesture_event_handlers/transcription.hpp"

#include <filesystem>
#include <iostream>

#include "config/config.hpp"
#include "config/logger.hpp"
#include "config/paths.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "platform/desktop.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_settings.hpp"

namespace gestrel::speech {

namespace {

// One lock for all transcribers, because the running flag it guards is shared by the whole
// process. It also covers the configuration edit and its save.
std::recursive_mutex g_lock;

Logger& log() { return get_logger("scripts.gesture_event_handlers.transcription"); }

const char* kPrompt =
    "\nPlease provide in a single word the language you wish to change transcription to.\n\n"
    "The available languages for transcription are: English, Indian English, Italian, Spanish, \n"
    "French, German, Ukrainian, Russian and Turkish.\n\n"
    "Note1: Speech Commands are currently only available in English and Indian English,\n"
    "while transcription is available in all the languages mentioned.\n\n"
    "Note2: To enable transcription in your desired language, please make sure that you have\n"
    "the language keyboard available and turned on on your device.\n\n"
    "Note3: For the change to take place, please restart GX.\n"
    "Note4: This feature is experimental and still in its early stages.\n";

// Passes the engine's text on to a keyboard handler that each typist creates for itself, so no two
// typists made here share one.
class KeyboardTypist : public Typist {
public:
    KeyboardTypist() : _kb(std::make_shared<Keyboard>()) {}
    void type_write(const std::string& phrase) override { _kb->type_write(phrase); }
    void spk_type_write(const std::string& phrase, const std::string& id, const std::string& name) override {
        _kb->spk_type_write(phrase, id, name);
    }

private:
    std::shared_ptr<Keyboard> _kb;
};

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    // Text made only of whitespace has no first character to keep and gives an empty string.
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    // Both positions are inclusive, hence the + 1: for " ab " they are 1 and 2, giving a length of
    // 2.
    return s.substr(b, e - b + 1);
}

}  // namespace

std::shared_ptr<Typist> make_keyboard_typist() { return std::make_shared<KeyboardTypist>(); }

Transcriber::Transcriber(Display* view) : _typist_factory(make_keyboard_typist) {
    try {
        _sevra = Sevra::request();
    } catch (const std::exception&) {
        // A missing engine does not fail the construction; _engine asks again when transcription
        // is started.
        _sevra = nullptr;  // the engine said why, once
    }
    std::lock_guard l(g_lock);
    _enabled = transcription_enabled_setting();
    _lang_change_enabled = lang_change_enabled_setting();
    // When the setting is off, the view and the correction mode stay null, and start, stop and
    // is_running return early on the same flag.
    if (!_enabled) return;
    _view = view;
    _corr = std::make_unique<CorrectionMode>();
}

// Retries the request as long as no engine is held and keeps the first one obtained. A failed
// retry is swallowed, so callers must check for null.
std::shared_ptr<Sevra> Transcriber::_engine() {
    if (!_sevra) {
        try {
            _sevra = Sevra::request();  // a microphone plugged in since, or speech switched on
        } catch (const std::exception&) {
        }
    }
    return _sevra;
}

bool Transcriber::is_running() {
    if (!_enabled) return false;
    std::lock_guard l(g_lock);
    return CorrectionMode::is_transcription_running();
}

void Transcriber::start_transcribe() {
    if (!_enabled || is_running()) return;
    auto engine = _engine();
    if (!engine) {
        // The flag is static, so the message appears once per process, however many transcribers
        // or attempts there are.
        static std::once_flag once;
        std::call_once(once,
                       [] { std::cerr << "Transcription is not available: speech recognition is off" << std::endl; });
        return;
    }
    if (!engine->is_running()) engine->start();
    {
        // Typist and flag change under one lock, so is_running cannot report the new state between
        // the two steps.
        std::lock_guard l(g_lock);
        engine->set_transcription(_typist_factory());
        CorrectionMode::set_transcription(true);
    }
    // The display is updated after the lock is released; without a view, transcription still
    // switches on.
    if (_view) {
        _view->update_display_element("transcribe_element", Json{{"transcribing", true}});
        const bool corr = CorrectionMode::is_running();
        _view->update_display_element("correction_element",
                                      Json{{"correction_mode", corr}, {"transcriber_required", false}});
    }
    log().info("Transcription ON");
}

void Transcriber::stop_transcribe() {
    if (!_enabled || !is_running()) return;
    {
        std::lock_guard l(g_lock);
        // Taking the typist away ends the dictation; the engine itself is not stopped here.
        if (_sevra) _sevra->set_transcription(nullptr);
        CorrectionMode::set_transcription(false);
    }
    if (_view) {
        _view->update_display_element("transcribe_element", Json{{"transcribing", false}});
        _view->update_display_element("correction_element",
                                      Json{{"correction_mode", false}, {"transcriber_required", false}});
    }
    log().info("Transcription OFF");
}

// Trims and lowercases the answer, then accepts it if an entry of that name exists under the
// speech directory: " Italian " becomes "italian". The result is the lowercase name, which is what
// gets stored.
std::string Transcriber::checked_language(const std::string& answer, const std::string& speech_dir) {
    const std::string name = trim(answer);
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A folder name only: no separators, no "." or "..".
    if (lower.empty() || lower == "." || lower == ".." || lower.find_first_of("/\\") != std::string::npos) return "";
    std::error_code ec;
    // With the error code passed in, a failed file lookup counts as not found instead of throwing.
    return std::filesystem::exists(std::filesystem::path(speech_dir) / lower, ec) ? lower : "";
}

void Transcriber::change_speech_language() {
    if (!_lang_change_enabled) return;
    std::optional<std::string> answer;
    for (;;) {
        answer = platform::desktop().prompt(kPrompt, "", "");
        if (!answer) return;  // cancelled: nothing changes
        // An empty answer or one containing a space opens the prompt again, so " Italian" is asked
        // for anew although the later check would trim it.
        if (!answer->empty() && answer->find(' ') == std::string::npos) break;
    }
    const std::string language = checked_language(*answer, (data_dir() / "ml_models" / "speech").string());
    if (!language.empty()) {
        {
            // The lock covers only the edit and the save, so it is not held while an alert is
            // shown.
            std::lock_guard l(g_lock);
            ConfigEditor& editor = Config::get_editor();
            editor.update("modules/speech/language", Json(language));
            editor.save();
        }
        platform::desktop().timed_alert(
            "Your selected language has now been set up.\n Please restart Gestrel for the change to take place.",
            "Language Change Success", "auto closes in 7 seconds", 5000);
    } else {
        platform::desktop().timed_alert(
            "Unfortunately, the name provided was now a valid language.\nPlease try again later.",
            "Language Change Error", "auto closes in 7 seconds", 5000);
    }
}

}  // namespace gestrel::speech
