#pragma once
// The speech engine: one per process. It records the default microphone, recognises speech offline on
// its own thread ("Thread Sevra") and publishes each command it heard, once, when its utterance ended
// (the recogniser's final result; partial results are not published, so a phrase that flickers in and
// out of them fires nothing). The frame loop takes the published phrases one per frame, in order
// (take_phrase). While transcription is on it types dictated results through the typist it was
// handed; while speaker identification runs it hands final results with a speaker vector to its
// speaker process first.
//
// Tests and the replay harness replace the audio source and the recogniser (set_backends) and may
// feed audio themselves (feed) and wait until every queued block was handled (wait_idle).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/json.hpp"
#include "speech_module/audio_source.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_module/sevra_speaker_process.hpp"

namespace gestrel::speech {

// What the engine types final results through (the keyboard handler, or a fake).
class Typist {
public:
    virtual ~Typist() = default;
    virtual void type_write(const std::string& phrase) = 0;
    virtual void spk_type_write(const std::string& phrase, const std::string& spk_id, const std::string& spk_name) = 0;
};

struct SpeechBackends {
    // The microphone; default: PortAudio.
    std::function<std::unique_ptr<AudioSource>()> audio;
    // The recogniser for a sample rate, with a speaker model when asked; default: Vosk when the
    // language folder holds a Vosk model, PocketSphinx otherwise.
    std::function<std::unique_ptr<Recogniser>(int sample_rate, bool speaker)> recogniser;
};

class Sevra : public std::enable_shared_from_this<Sevra> {
public:
    static constexpr int kFramesPerBlock = 8000;
    // Said before the speaker check; while a speaker is locked they act only for that speaker.
    static const std::vector<std::string>& control_phrases();
    // How the speech events of an events file use the phrases: guarded, starting dictation, stopping.
    static PhraseKinds phrase_kinds(const Json& events, const std::vector<std::string>& phrases);

    // The engine, created on the first request made while "modules/speech/enabled" is true; null while
    // none exists and speech is off. Errors of the creation (no input device, a model that cannot be
    // loaded) propagate and leave no engine behind, so the next request tries again.
    static std::shared_ptr<Sevra> request();
    // The start-up check of the speaker profiles that the engine's creation reads: a damaged file is said
    // now, once, in the words request() would fail with ("Speech is off: " and the file and key path), and
    // request() does not say it again. Throws nothing: every mode also runs without speech.
    static void check_speaker_profiles();
    // The engine if one exists, without creating one.
    static std::shared_ptr<Sevra> existing();
    static void set_backends(SpeechBackends backends);
    static SpeechBackends default_backends();
    // Ends and drops the engine (tests).
    static void reset_for_tests();

    ~Sevra();
    Sevra(const Sevra&) = delete;
    Sevra& operator=(const Sevra&) = delete;

    // Ends the loop, drops the typist and waits a little for the thread (the program's stop: nothing
    // of the engine may type or touch the keyboards once the program's objects go).
    static void shutdown();

    // Runs the loop on an engine thread. A loop that was ended but has not left yet (its step may be
    // waiting for a dialog) goes on instead; the caller never waits for it.
    void start();
    bool is_running() const;
    // The loop ends after the step it is in; a loop waiting for audio or paused ends at once.
    void end();
    // The last phrase published.
    std::string current_phrase() const;
    // The frame's phrase: the next published phrase not taken yet, or "" when there is none. A phrase
    // published twice in a row is taken with a "" between, so each fires.
    std::string take_phrase();
    // The typist for final results; null stops typing (and returns the recogniser to the commands).
    void set_transcription(std::shared_ptr<Typist> keyboard);
    bool is_transcribing() const;
    // true pauses (the stream is closed), false resumes (a new stream).
    void pause_Sevra(bool value);
    SPKProcess& spk() { return *_spk; }
    const Recogniser& recogniser() const { return *_recogniser; }
    int samplerate() const { return _samplerate; }

    // The phrases the current mode listens for; the recogniser's grammar is rebuilt from them (and the
    // control phrases) before the next block when they changed.
    void set_command_phrases(const std::vector<std::string>& phrases);

    // Queues one block as the audio callback does.
    void feed(std::span<const std::int16_t> block);
    // Blocks until every queued block was handled, or the loop does not run.
    void wait_idle();
    // Blocks handled since creation.
    std::uint64_t blocks_handled() const { return _blocks_handled.load(); }

private:
    Sevra() = default;
    void _run();
    void _perform_action(const Json& json_data);
    void _regular_action(const Json& json_data, const std::vector<std::string>& heard);
    void _publish(const std::vector<std::string>& phrases);
    void _start_audio_recording();
    void _stop_audio_recording();
    void _sevra_error(const std::exception& e);
    void _apply_recogniser_changes();

    mutable std::recursive_mutex _lock;    // creation, running flag
    std::atomic<bool> _is_running{false};  // written under _lock
    bool _loop_alive = false;              // a loop thread has not decided to leave yet (under _lock)
    std::condition_variable_any _left;     // the loop left
    bool _speech_enabled = false;
    std::thread _thread;

    std::mutex _q_mutex;
    std::condition_variable _q_cv;
    std::deque<std::vector<std::int16_t>> _q;
    bool _busy = false;
    bool _paused = true;  // the pause flag is clear until the loop starts
    std::atomic<std::uint64_t> _blocks_handled{0};

    std::recursive_mutex _stream_lock;  // opening and closing the stream
    std::unique_ptr<AudioSource> _audio;
    std::unique_ptr<Recogniser> _recogniser;
    std::unique_ptr<SPKProcess> _spk;
    int _samplerate = 0;

    mutable std::mutex _phrase_mutex;
    std::string _current_phrase;
    std::deque<std::string> _published;  // not taken yet
    std::string _last_taken;
    std::shared_ptr<Typist> _keyboard;

    std::mutex _pending_mutex;
    bool _phrases_changed = false;
    std::vector<std::string> _command_phrases;
    bool _dictation_changed = false;
    bool _dictation = false;
};

}  // namespace gestrel::speech
