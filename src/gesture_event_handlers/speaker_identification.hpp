#pragma once
// The speaker identification handler: voice commands that start and stop speaker identification in the
// engine, remove the saved voice lock, and enable or disable the feature in the settings. While it runs
// without a saved lock, an introduction box is shown with the engine paused (one background thread),
// and another thread watches for a speaker locking the engine and shows the lock on the preview.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/json.hpp"
#include "view/display.hpp"

namespace gestrel::speech {

class Sevra;

class SpeakerIdentification {
public:
    explicit SpeakerIdentification(Display* view);
    ~SpeakerIdentification();
    SpeakerIdentification(const SpeakerIdentification&) = delete;
    SpeakerIdentification& operator=(const SpeakerIdentification&) = delete;

    void start_speaker_identification();
    void stop_speaker_identification();
    void remove_locked_speaker();
    void enable_speaker_identify();
    void disable_speaker_identify();

    void set_running(bool value) { _is_running = value; }
    bool is_running() const { return _is_running; }
    static void popup_already_on();
    static void popup_already_off();

    // Seconds between two looks at the lock (2 s; tests shorten it).
    static void set_lock_poll_seconds(double seconds);

    // Shared with the two threads, which may outlive the handler.
    struct Shared;

private:
    bool _is_running = false;
    std::shared_ptr<Shared> _shared;
    bool _threads_started = false;
};

}  // namespace gestrel::speech
