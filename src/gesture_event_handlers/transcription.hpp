#pragma once
// The transcription handler: switches dictation on and off (a new keyboard handler types every final
// result the engine hears) and changes the recognition language for the next start. Whether
// transcription runs is the process-wide flag of the correction mode.
#include <memory>
#include <mutex>
#include <string>

#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/transcription_control.hpp"
#include "view/display.hpp"

namespace gestrel::speech {

class Sevra;
class Typist;

class Transcriber : public TranscriptionControl {
public:
    // Obtains the engine (never starts it); reads "modules/speech/transcription_enabled" and
    // "modules/speech/lang_change_enabled". Without an engine (speech off, no microphone) start and
    // stop say so once and do nothing else.
    explicit Transcriber(Display* view);

    void start_transcribe() override;
    void stop_transcribe() override;
    bool is_running() override;
    void change_speech_language();

    // Makes the typist handed to the engine at each start (default: a new keyboard handler).
    using TypistFactory = std::function<std::shared_ptr<Typist>()>;
    void set_typist_factory(TypistFactory factory) { _typist_factory = std::move(factory); }

    // The language answer as stored, or empty when it names no folder under `speech_dir`.
    static std::string checked_language(const std::string& answer, const std::string& speech_dir);

private:
    std::shared_ptr<Sevra> _engine();

    std::shared_ptr<Sevra> _sevra;
    bool _enabled = false;
    bool _lang_change_enabled = false;
    Display* _view = nullptr;
    std::unique_ptr<CorrectionMode> _corr;
    TypistFactory _typist_factory;
};

// The typist over a keyboard handler.
std::shared_ptr<Typist> make_keyboard_typist();

}  // namespace gestrel::speech
