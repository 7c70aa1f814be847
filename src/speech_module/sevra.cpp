/*
 * Runs the speech engine: the audio callback queues blocks through feed(), and one loop thread
 * takes them in order, passes each to the recogniser and publishes the phrases heard or types the
 * dictated text. Callers on other threads do not change the recogniser directly; they leave new
 * phrases or a dictation switch under _pending_mutex, and the loop applies them before its next
 * block. request() makes the single engine, start() begins the loop or keeps a leaving one going,
 * and end() only asks it to leave. Opening and closing the stream is serialised by _stream_lock.
 */
#include "speech_module/sevra.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/logger.hpp"
#include "platform/desktop.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/speech_settings.hpp"
#include "speech_module/vosk_recogniser.hpp"

namespace gestrel::speech {

namespace {

std::recursive_mutex g_lock;  // the engine's creation
std::shared_ptr<Sevra> g_instance;
std::mutex g_backends_mutex;
SpeechBackends g_backends;

Logger& log() { return get_logger("scripts.speech_module.sevra"); }

const char* kErrorText =
    "\nThere was a problem with Sevra. \n\nUnfortunately Speech functionalities have to be disabled.\n\n"
    "If you require this feature, please click EXIT, restart Gestrel, and try again.\n        ";

// Said once per process: why speech or speaker identification does not work.
void say_once(const std::string& key, const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard l(mutex);
    // insert tells whether the key is new, so the first text given under a key is the one shown.
    if (!said.insert(key).second) return;
    std::cerr << text << std::endl;
    log().warning(text);
}

// The events file could not be read: every phrase counts as guarded, as starting dictation and as
// changing the mode, and none as a stop phrase.
PhraseKinds kinds_from_events_file(const std::vector<std::string>& phrases) {
    try {
        const EventEditor events;
        return Sevra::phrase_kinds(events.get_all_data(), phrases);
    } catch (const std::exception& e) {
        log().warning(std::string("<Sevra> the events file could not be read, every phrase is guarded: ") + e.what());
        return PhraseKinds{phrases, phrases, {}, {}, phrases};
    }
}

}  // namespace

// These belong to the engine rather than to a mode: they are added to every phrase list and are
// guarded whatever the events file says.
const std::vector<std::string>& Sevra::control_phrases() {
    static const std::vector<std::string> phrases = {"stop speaker identify", "disable speaker mode",
                                                     "restart speaker mode", "remove locked speaker",
                                                     "speaker identify"};
    return phrases;
}

// The phrases whose speech events change what happens to the user's speech or the desktop at large:
// their handlers start dictation or correction, identify speakers, change the language or the mode.
// Ending dictation or correction is not guarded: taken by mistake it only stops them, and it must be
// heard whenever it is said (those are the stop phrases). The phrases of the speech module's events
// that are not among the phrases (those of the other modes) are the rivals.
PhraseKinds Sevra::phrase_kinds(const Json& events, const std::vector<std::string>& phrases) {
    // Matched on the first element of a trigger, whatever function it calls.
    static const std::set<std::string> handlers = {"Transcriber", "CorrectionMode", "SpeakerIdentification",
                                                   "ModeChange", "IterativeModeChange"};
    // Matched on both elements and tested before the handlers, since "Transcriber" is in both
    // sets. So Transcriber/stop_transcribe makes a stop phrase, while Transcriber/start_transcribe
    // is guarded and also starts dictation.
    static const std::set<std::pair<std::string, std::string>> stop_calls = {
        {"Transcriber", "stop_transcribe"}, {"CorrectionMode", "stop_correction_mode"}};
    std::set<std::string> guarded(control_phrases().begin(), control_phrases().end());
    std::set<std::string> stops, starting, spoken, mode_changes;
    for (const auto& [name, event] : events.items()) {
        // Every phrase of an event of the speech module, whatever mode holds it.
        if (event.is_object() && event.contains("bodypart_names_to_type") && event.contains("triggers") &&
            event["triggers"].is_object()) {
            const Json& parts = event["bodypart_names_to_type"];
            if (parts.is_object() && std::any_of(parts.begin(), parts.end(), [](const Json& t) {
                    return t.is_string() && t.get<std::string>() == "speech";
                })) {
                for (const auto& [phrase, trigger] : event["triggers"].items()) spoken.insert(phrase);
            }
        }
        if (!event.is_object() || event.value("type", "") != "SpeechEvent" || !event.contains("triggers") ||
            !event["triggers"].is_object())
            continue;
        for (const auto& [phrase, trigger] : event["triggers"].items()) {
            // A malformed trigger is passed over on its own; the event's other phrases still
            // count.
            if (!trigger.is_array() || trigger.size() < 2 || !trigger[0].is_string() || !trigger[1].is_string())
                continue;
            const std::pair<std::string, std::string> call{trigger[0], trigger[1]};
            if (stop_calls.count(call)) {
                stops.insert(phrase);
            } else if (handlers.count(call.first)) {
                guarded.insert(phrase);
            }
            if (call == std::pair<std::string, std::string>{"Transcriber", "start_transcribe"}) starting.insert(phrase);
            if (call.first == "ModeChange" || call.first == "IterativeModeChange") mode_changes.insert(phrase);
        }
    }
    PhraseKinds out;
    for (const auto& p : spoken)
        if (std::find(phrases.begin(), phrases.end(), p) == phrases.end()) out.rivals.push_back(p);
    for (const auto& p : phrases) {
        // Guarded wins: a phrase bound to a stop call in one event and to a guarded handler in
        // another is not listed as a stop phrase. Starting and mode-changing phrases are listed
        // only inside this branch, so both lists stay subsets of the guarded one.
        if (guarded.count(p)) {
            out.guarded.push_back(p);
            if (starting.count(p)) out.starting.push_back(p);
            if (mode_changes.count(p)) out.mode_changes.push_back(p);
        } else if (stops.count(p)) {
            out.stops.push_back(p);
        }
    }
    return out;
}

SpeechBackends Sevra::default_backends() {
    SpeechBackends b;
    b.audio = [] { return make_portaudio_source(); };
    b.recogniser = [](int sample_rate, bool speaker) -> std::unique_ptr<Recogniser> {
        const std::filesystem::path folder = speech_language_folder_setting();
        const std::string language = folder.filename().string();
        // A Vosk model in the language folder decides the back end; without one PocketSphinx is
        // used whatever the language.
        if (VoskRecogniser::is_model_folder(folder)) {
            const auto library = vosk_library_setting();
            std::filesystem::path speaker_model;
            if (speaker) {
                speaker_model = speaker_model_setting();
                if (!std::filesystem::is_directory(speaker_model)) {
                    say_once("spk-model", "Speech: speaker identification is unavailable: no speaker model at " +
                                              speaker_model.string() + " (run tools/fetch_speech_models.sh)");
                    // Commands still work without the speaker model, so the recogniser is made
                    // with an empty path instead of failing.
                    speaker_model.clear();
                }
            }
            return std::make_unique<VoskRecogniser>(library, folder, speaker_model, sample_rate);
        }
        const std::filesystem::path ps_model = pocketsphinx_model_setting();
        // Only the start of the folder name counts: "en-us" falls back silently, "de" is told that
        // English is listened for.
        if (language.rfind("en", 0) != 0) {
            say_once("language",
                     "Speech: no Vosk model in " + folder.string() + "; listening in English with PocketSphinx");
        }
        return std::make_unique<PocketSphinxRecogniser>(ps_model, sample_rate);
    };
    return b;
}

// Read only when request() makes an engine, so an engine that already exists keeps the back ends
// it has.
void Sevra::set_backends(SpeechBackends backends) {
    std::lock_guard l(g_backends_mutex);
    g_backends = std::move(backends);
}

std::shared_ptr<Sevra> Sevra::existing() {
    std::lock_guard l(g_lock);
    return g_instance;
}

void Sevra::check_speaker_profiles() {
    try {
        SPKProcess::check_speakers_file();
    } catch (const std::exception& e) {
        // The key has the same form as in request(), so the same error met in both places is
        // printed once.
        say_once(std::string("create:") + e.what(), std::string("Speech is off: ") + e.what());
    }
}

// g_lock is held through the whole creation, so two callers cannot make two engines. An existing
// engine only gets its switch updated; it is neither started nor stopped here. Returns null when
// speech is off and no engine exists. A failure is thrown on and leaves g_instance empty, so the
// next call tries again.
std::shared_ptr<Sevra> Sevra::request() {
    std::lock_guard l(g_lock);
    const bool enabled = speech_enabled_setting();
    if (g_instance) {
        std::lock_guard el(g_instance->_lock);
        g_instance->_speech_enabled = enabled;
        return g_instance;
    }
    if (!enabled) return nullptr;
    SpeechBackends backends;
    {
        std::lock_guard bl(g_backends_mutex);
        backends = g_backends;
    }
    const SpeechBackends defaults = default_backends();
    // Each back end is filled in separately, so a caller may replace just one of them.
    if (!backends.audio) backends.audio = defaults.audio;
    if (!backends.recogniser) backends.recogniser = defaults.recogniser;

    std::shared_ptr<Sevra> engine(new Sevra());
    try {
        engine->_speech_enabled = true;
        engine->_audio = backends.audio();
        engine->_samplerate = engine->_audio->default_sample_rate();
        engine->_spk = std::make_unique<SPKProcess>();
        const bool speaker = engine->_spk->is_spk_enabled();
        engine->_recogniser = backends.recogniser(engine->_samplerate, speaker);
        if (speaker && !engine->_recogniser->speaker_vectors()) {
            say_once("spk", "Speech: speaker identification is unavailable: " +
                                engine->_recogniser->speaker_unavailable_reason());
        }
        // The engine listens for the control phrases alone until the loop applies the first list
        // from set_command_phrases().
        engine->_recogniser->set_phrases(control_phrases());
        engine->_recogniser->set_kinds(PhraseKinds{control_phrases(), {}, {}});
    } catch (const std::exception& e) {
        say_once(std::string("create:") + e.what(), std::string("Speech is off: ") + e.what());
        throw;
    }
    g_instance = engine;
    return engine;
}

void Sevra::reset_for_tests() {
    std::shared_ptr<Sevra> engine;
    {
        std::lock_guard l(g_lock);
        // Taken out before it is ended, so a request() from now on makes a new engine.
        engine.swap(g_instance);
    }
    if (!engine) return;
    engine->end();
    std::thread loop;
    {
        std::lock_guard l(engine->_lock);
        loop = std::move(engine->_thread);
    }
    // Joined without _lock, because the loop needs that lock to mark itself as gone.
    if (loop.joinable()) loop.join();
}

void Sevra::shutdown() {
    const std::shared_ptr<Sevra> engine = existing();
    if (!engine) return;
    // Dictation goes off first, so results the loop still works through find no keyboard to type
    // with.
    engine->set_transcription(nullptr);
    engine->end();
    std::thread loop;
    {
        std::unique_lock l(engine->_lock);
        // A loop inside a dialog is left behind: the engine thread never holds up the end.
        if (!engine->_left.wait_for(l, std::chrono::seconds(2), [&] { return !engine->_loop_alive; })) return;
        loop = std::move(engine->_thread);
    }
    if (loop.joinable()) loop.join();
}

// shutdown() can give up waiting and leave the thread joinable. Destroying a joinable std::thread
// ends the process, and a thread cannot join itself, hence the detach.
Sevra::~Sevra() {
    // The loop holds the engine while it runs, so this runs after it ended, possibly on its own thread.
    if (_thread.joinable()) _thread.detach();
}

// Starts the loop, or keeps the present one when it has not left yet. An old thread is joined with
// _lock free, so the state is checked again afterwards. With speech switched off no loop is
// started.
void Sevra::start() {
    std::thread ended;
    {
        std::lock_guard l(_lock);
        if (_loop_alive) {
            // The loop has not left: it goes on (after the step it is in) instead of ending.
            if (!_speech_enabled) return;
            _is_running = true;
            return;
        }
        // A loop that decided to leave has nothing left to do but return.
        ended = std::move(_thread);
    }
    if (ended.joinable()) ended.join();
    std::lock_guard l(_lock);
    if (_loop_alive || _thread.joinable()) return;  // another caller started it meanwhile
    _is_running = _speech_enabled;
    if (!_speech_enabled) return;
    // Set here rather than in the new thread, so a second start() sees the loop before it has run
    // a single step.
    _loop_alive = true;
    {
        std::lock_guard q(_q_mutex);
        _paused = false;  // the loop sets the pause flag as it starts; waiters see it at once
        _published.clear();
        _last_taken.clear();
    }
    // The captured shared_ptr keeps the engine alive until the loop returns. Linux limits a thread
    // name to 15 characters; this one has 12.
    _thread = std::thread([self = shared_from_this()] {
        pthread_setname_np(pthread_self(), "Thread Sevra");
        self->_run();
    });
}

bool Sevra::is_running() const { return _is_running.load(); }

void Sevra::end() {
    {
        std::lock_guard l(_lock);
        _is_running = false;
    }
    { std::lock_guard q(_q_mutex); }
    // Taking _q_mutex for a moment after clearing the flag means that a waiter which still saw it
    // set is asleep by now, so this wake-up cannot be lost between its test and its wait.
    _q_cv.notify_all();
}

// The last phrase published; take_phrase() does not clear it.
std::string Sevra::current_phrase() const {
    std::lock_guard l(_phrase_mutex);
    return _current_phrase;
}

// Adds the phrases in order and drops the oldest beyond eight: after nine that nobody took, the
// first is gone.
void Sevra::_publish(const std::vector<std::string>& phrases) {
    // Phrases nobody takes (no speech module runs) are not kept for long.
    constexpr std::size_t kKept = 8;
    std::lock_guard l(_phrase_mutex);
    for (const auto& p : phrases) {
        if (p.empty()) continue;
        _current_phrase = p;
        _published.push_back(p);
        if (_published.size() > kKept) _published.pop_front();
    }
}

// Gives one phrase a call, with an empty answer between two equal ones so that a caller watching
// for changes notices both. With "copy", "copy" waiting, the calls return "copy", "", "copy" and
// then "".
std::string Sevra::take_phrase() {
    std::lock_guard l(_phrase_mutex);
    if (_published.empty() || (!_last_taken.empty() && _published.front() == _last_taken)) {
        _last_taken.clear();
        return "";
    }
    _last_taken = std::move(_published.front());
    _published.pop_front();
    return _last_taken;
}

// A null keyboard ends dictation. Typing follows the new keyboard at once, the recogniser only
// when the loop reaches its next block.
void Sevra::set_transcription(std::shared_ptr<Typist> keyboard) {
    {
        std::lock_guard l(_phrase_mutex);
        _keyboard = keyboard;
    }
    std::lock_guard p(_pending_mutex);
    _dictation = keyboard != nullptr;
    _dictation_changed = true;
}

bool Sevra::is_transcribing() const {
    std::lock_guard l(_phrase_mutex);
    return _keyboard != nullptr;
}

void Sevra::set_command_phrases(const std::vector<std::string>& phrases) {
    std::lock_guard p(_pending_mutex);
    // An unchanged list is dropped here, which spares setting the recogniser's phrases again.
    if (phrases == _command_phrases) return;
    _command_phrases = phrases;
    _phrases_changed = true;
}

// Called by the loop before each block. The wishes are copied and their flags cleared under the
// lock, then applied without it, so callers are not held up by the recogniser. Several changes
// between two blocks come down to the last one.
void Sevra::_apply_recogniser_changes() {
    std::vector<std::string> phrases;
    bool phrases_changed, dictation_changed, dictation;
    {
        std::lock_guard p(_pending_mutex);
        phrases_changed = std::exchange(_phrases_changed, false);
        dictation_changed = std::exchange(_dictation_changed, false);
        dictation = _dictation;
        if (phrases_changed) phrases = _command_phrases;
    }
    if (phrases_changed) {
        // The list {"copy", ""} becomes "copy" and the five control phrases: missing ones are
        // added, empty ones removed.
        for (const auto& c : control_phrases()) {
            if (std::find(phrases.begin(), phrases.end(), c) == phrases.end()) phrases.push_back(c);
        }
        std::erase(phrases, std::string());
        // The events file is read again at each phrase change, so edits to it take effect here.
        _recogniser->set_kinds(kinds_from_events_file(phrases));
        for (const auto& dropped : _recogniser->set_phrases(phrases)) {
            say_once("phrase:" + dropped,
                     "Speech: the phrase \"" + dropped + "\" cannot be recognised (a word is not in the dictionary)");
        }
    }
    if (dictation_changed) _recogniser->set_dictation(dictation);
}

// Runs on the audio thread, so it only copies the block, whose memory belongs to the caller, and
// wakes the loop.
void Sevra::feed(std::span<const std::int16_t> block) {
    {
        std::lock_guard q(_q_mutex);
        _q.emplace_back(block.begin(), block.end());
    }
    _q_cv.notify_all();
}

// Also returns when the engine is paused or not running, so blocks may still be queued afterwards.
void Sevra::wait_idle() {
    std::unique_lock q(_q_mutex);
    _q_cv.wait(q, [&] { return (_q.empty() && !_busy) || _paused || !is_running(); });
}

// The inner loop handles blocks until the engine is ended; the outer one opens the audio again if
// start() was called before this thread had left.
void Sevra::_run() {
    {
        std::lock_guard q(_q_mutex);
        _paused = false;
    }
    auto leave = [&] {
        std::lock_guard l(_lock);
        _loop_alive = false;
        _left.notify_all();
    };
    try {
        _start_audio_recording();
        for (;;) {
            while (_is_running.load()) {
                std::vector<std::int16_t> block;
                {
                    std::unique_lock q(_q_mutex);
                    // A pause holds the queued blocks back without dropping them; ending the
                    // engine wakes the loop even while paused.
                    _q_cv.wait(q, [&] { return (!_paused && !_q.empty()) || !_is_running.load(); });
                    if (!_is_running.load()) break;
                    block = std::move(_q.front());
                    _q.pop_front();
                    // Set under the same lock as the removal, so wait_idle() cannot take an empty
                    // queue for idle while this block is in hand.
                    _busy = true;
                }
                try {
                    // Applied first, so this block is already heard with the new phrases.
                    _apply_recogniser_changes();
                    _perform_action(_recogniser->accept(block));
                } catch (...) {
                    {
                        std::lock_guard q(_q_mutex);
                        _busy = false;
                    }
                    _q_cv.notify_all();
                    throw;
                }
                {
                    std::lock_guard q(_q_mutex);
                    _busy = false;
                }
                ++_blocks_handled;
                _q_cv.notify_all();
            }
            _stop_audio_recording();
            {
                std::lock_guard l(_lock);
                // The test and the clearing of _loop_alive happen under the lock start() takes. So
                // start() either sets the flag in time for this loop to go on, or finds the loop
                // gone and makes a new thread.
                if (!_is_running.load()) {
                    _loop_alive = false;
                    _left.notify_all();
                    break;
                }
            }
            // Started again while the last step ran: this loop goes on.
            _start_audio_recording();
        }
    } catch (const std::exception& e) {
        std::cerr << "Exception in thread Thread Sevra: " << e.what() << std::endl;
        log().error(std::string("<Sevra> the engine thread ended: ") + e.what());
        try {
            std::lock_guard s(_stream_lock);
            // The stream's callback holds a plain pointer to this engine, so the stream is closed
            // before the thread lets go of it.
            _audio->close();
        } catch (...) {
        }
        {
            // An engine whose thread ended reports not running.
            std::lock_guard l(_lock);
            _is_running = false;
        }
        leave();
    }
    _q_cv.notify_all();
}

// Sorts a final result: a control phrase is published by itself, anything else goes on to
// _regular_action(), and with identification on the speaker is looked at in between.
void Sevra::_perform_action(const Json& json_data) {
    // Commands are heard whole: partial results change nothing.
    if (!json_data.contains("text")) return;
    const Json& t = json_data["text"];
    const std::string said = t.is_string() ? t.get<std::string>() : "";
    // The phrases heard: the recogniser's list, or the whole text from a recogniser without one.
    std::vector<std::string> heard;
    // A list counts even when empty: {"text": "hello", "commands": []} gives no phrase, while
    // {"text": "hello"} alone gives "hello".
    if (json_data.contains("commands") && json_data["commands"].is_array()) {
        for (const Json& c : json_data["commands"]) {
            if (c.is_string() && !c.get<std::string>().empty()) heard.push_back(c.get<std::string>());
        }
    } else if (!said.empty()) {
        heard.push_back(said);
    }
    bool control = false;
    for (const auto& phrase : control_phrases()) {
        // Only a control phrase heard alone counts; together with another phrase it takes the
        // regular way.
        if (heard.size() == 1 && heard[0] == phrase) control = true;
    }
    const bool spk_active = _spk->is_spk_enabled() && _spk->is_spk_on();
    const bool locked = spk_active && _spk->state().locked;
    // With no speaker locked, control phrases skip the speaker check, so an unverified user can
    // still reach them.
    if (control && !locked) {
        _publish(heard);
        return;
    }
    if (spk_active && json_data.contains("spk")) {
        // Recording stops meanwhile, so nothing said during the identification is queued. The step
        // comes before the is_spk_verified() tests here and in _regular_action().
        _stop_audio_recording();
        _spk->speaker_identification_action(json_data);
        _start_audio_recording();
    }
    if (control) {
        // While a speaker is locked the control phrases act only for that speaker.
        if (_spk->is_spk_verified()) _publish(heard);
        return;
    }
    _regular_action(json_data, heard);
}

void Sevra::_regular_action(const Json& json_data, const std::vector<std::string>& heard) {
    // With identification on, an unverified speaker gets nothing published and nothing typed.
    if (_spk->is_spk_enabled() && _spk->is_spk_on() && !_spk->is_spk_verified()) return;
    _publish(heard);
    std::shared_ptr<Typist> keyboard;
    {
        std::lock_guard l(_phrase_mutex);
        // The copy keeps the keyboard alive if dictation is switched off meanwhile, and typing
        // happens without the lock.
        keyboard = _keyboard;
    }
    if (!keyboard) return;
    // What is typed: the dictated text; from a recogniser that tells no commands apart, every final
    // text (even an empty one).
    std::string text;
    // With "dictated": "hi" the text typed is "hi"; {"text": "copy", "commands": ["copy"]} types
    // nothing; {"text": "hi"} alone types "hi".
    if (json_data.contains("dictated")) {
        const Json& d = json_data["dictated"];
        text = d.is_string() ? d.get<std::string>() : "";
    } else if (!json_data.contains("commands")) {
        const Json& t = json_data["text"];
        text = t.is_string() ? t.get<std::string>() : "";
    } else {
        return;
    }
    if (_spk->is_spk_on()) {
        const auto s = _spk->state();
        keyboard->spk_type_write(text, s.current_id, s.current_name);
    } else {
        keyboard->type_write(text);
    }
}

// Called from the loop and from pause_Sevra(). If opening fails and the user chooses to go on
// without speech, this returns normally with no stream, and the cleared running flag ends the
// loop.
void Sevra::_start_audio_recording() {
    std::lock_guard s(_stream_lock);
    try {
        _audio->open(_samplerate, kFramesPerBlock,
                     [this](std::span<const std::int16_t> block, const std::string& status) {
                         if (!status.empty()) std::cerr << status << std::endl;
                         feed(block);
                     });
    } catch (const std::exception& e) {
        log().critical(std::string("<Sevra> sd.RawInputStream could not be initialised: ") + e.what());
        _sevra_error(e);
    }
}

void Sevra::_stop_audio_recording() {
    std::lock_guard s(_stream_lock);
    // Stopping twice is harmless, as when the engine is ended while paused.
    if (!_audio->is_open()) return;
    try {
        _audio->close();
    } catch (const std::exception& e) {
        log().critical(std::string("<Sevra> Audio Stream could not be stopped: ") + e.what());
        _sevra_error(e);
    }
}

// Pausing sets the flag before closing the stream, so the loop takes no further block, though one
// in hand is finished. Resuming goes the other way round: the stream is open before the loop is
// let on.
void Sevra::pause_Sevra(bool value) {
    if (value) {
        {
            std::lock_guard q(_q_mutex);
            _paused = true;
        }
        _q_cv.notify_all();
        _stop_audio_recording();
    } else {
        _start_audio_recording();
        {
            std::lock_guard q(_q_mutex);
            _paused = false;
        }
        _q_cv.notify_all();
    }
}

// Asks the user what to do about a sound failure. Continuing switches speech off in the settings
// and ends the loop; EXIT or a dialog closed without an answer throws, which on the loop's thread
// leads to the handler in _run().
void Sevra::_sevra_error(const std::exception& e) {
    const auto answer = platform::desktop().confirm(kErrorText, "ERROR", {"Continue without Speech", "EXIT"});
    if (answer && *answer == "Continue without Speech") {
        // Saved before the loop is ended, so an engine seen not running has its switch off on disk.
        std::lock_guard l(_lock);
        ConfigEditor& editor = Config::get_editor();
        editor.update("modules/speech/enabled", false);
        editor.save();
        end();
        return;
    }
    throw RuntimeError(e.what());
}

}  // namespace gestrel::speech
