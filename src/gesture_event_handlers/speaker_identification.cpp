/*
 * Turns speaker identification on and off in the speech engine and shows its state on the display.
 * Starting it without a locked speaker also releases two background threads: one shows the
 * introduction message, the other polls until the engine reports a lock and then updates the
 * display. The threads are created once per handler and park on events between runs. They work on
 * a Shared block that they co-own, so the handler can be destroyed without waiting for them. Other
 * commands change the saved enable and lock settings.
 */
#include "gesture_event_handlers/speaker_identification.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "config/config.hpp"
#include "config/logger.hpp"
#include "platform/desktop.hpp"
#include "platform/windows_types.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_settings.hpp"

namespace gestrel::speech {

namespace {

Logger& log() { return get_logger("scripts.gesture_event_handlers.speaker_identification"); }

// Atomic because the lock thread reads it while another thread may set it.
std::atomic<double> g_poll_seconds{2.0};

const char* kTextA =
    "\nSpeaker Identification (SPKID) could not be started.\n\n\nCommon reasons:\n  - SPKID is already on .\n"
    "  - SPKID is currently disabled\n\n\nYou could try:\n\n  - Enable SPKID by saying 'enable speaker identify'\n"
    "  - Reset SPKID by saying 'stop speaker identify' and then 'speaker identify'\n\n"
    "  - If there is a saved speaker lock you wish to remove, you could do so by saying 'remove locked speaker'\n\n"
    "Alternatively, please restart Gestrel.\n        ";
const char* kTextB =
    "\nSpeaker Identification mode is currently not turned on.\n\n\n"
    "To use this speech command, please first turn Speaker Identification ON \nby saying 'speaker identify' \n\n\n"
    "To stop the mode later just say 'stop speaker identify' at any time.\n        ";

// A manual-reset event.
class Event {
public:
    // The event stays set until clear() is called; a thread that starts waiting later passes
    // straight through.
    void set() {
        {
            std::lock_guard l(_m);
            _set = true;
        }
        _cv.notify_all();
    }
    void clear() {
        std::lock_guard l(_m);
        _set = false;
    }
    // Waits until set or the handler is gone; false when gone.
    bool wait(const std::atomic<bool>& alive) {
        std::unique_lock l(_m);
        // Testing `alive` in the condition lets a parked thread leave when the handler goes away,
        // though the event was never set.
        _cv.wait(l, [&] { return _set || !alive.load(); });
        return alive.load();
    }
    void wake() { _cv.notify_all(); }
    // Exposed so that the lock thread can do a timed sleep on the same condition variable that
    // wake() notifies.
    std::mutex& mutex() { return _m; }
    std::condition_variable& cv() { return _cv; }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _set = false;
};

}  // namespace

// Owned jointly by the handler and its detached threads, so it lives until the last of them is
// done. The threads must reach everything through this block and never through the handler's
// `this`.
struct SpeakerIdentification::Shared {
    // Held around the start, the stop and the lock query in the engine, around edits of the
    // settings, and for speaker_process_msg. It is released before alerts, message boxes and
    // display updates.
    std::mutex lock;        // the handler's plain lock
    std::mutex view_mutex;  // the view is used only while the handler lives
    Display* view = nullptr;
    // Null when the engine could not be obtained; starting is then refused.
    std::shared_ptr<Sevra> sevra;
    std::atomic<bool> alive{true};
    Event intro_pop_event;
    Event track_lock_event;
    // Written at each start and copied by the introduction thread, both under `lock`.
    std::string speaker_process_msg;

    // Callers release `lock` first, so the two mutexes are never held together and no lock order
    // is needed. After the handler is gone, or without a view, the update is dropped.
    void overlay(bool identification, bool locked, const std::string& id, const std::string& name) {
        std::lock_guard l(view_mutex);
        if (!view || !alive) return;
        view->update_display_element("speaker_identification_element", Json{{"speaker_identification", identification},
                                                                            {"speaker_locked", locked},
                                                                            {"spk_lock_id", id},
                                                                            {"spk_lock_name", name}});
    }
};

// The lock thread loads the value for each round, so a change applies from its next sleep.
void SpeakerIdentification::set_lock_poll_seconds(double seconds) { g_poll_seconds = seconds; }

SpeakerIdentification::SpeakerIdentification(Display* view) : _shared(std::make_shared<Shared>()) {
    try {
        _shared->sevra = Sevra::request();
    } catch (const std::exception&) {
        _shared->sevra = nullptr;  // the engine said why, once
    }
    _shared->view = view;
}

// Taking view_mutex waits for a display update in progress, and later ones see `alive` false. Once
// the destructor returns, no thread touches the view, and its owner may destroy it. The threads
// are told to end but are not joined.
SpeakerIdentification::~SpeakerIdentification() {
    {
        std::lock_guard l(_shared->view_mutex);
        _shared->alive = false;
    }
    _shared->intro_pop_event.wake();
    _shared->track_lock_event.wake();
}

void SpeakerIdentification::popup_already_on() {
    platform::desktop().timed_alert(kTextA, "SPKID", "auto closes in 15 seconds", 15000);
}

void SpeakerIdentification::popup_already_off() {
    platform::desktop().timed_alert(kTextB, "SPKID", "auto closes in 7 seconds", 7000);
}

// Refusals come first: already running, no running engine, disabled in the settings, or no speaker
// vectors in the recogniser. None of them changes the running state. After that the engine is
// started and the path depends on whether it already holds a locked speaker.
void SpeakerIdentification::start_speaker_identification() {
    Shared& s = *_shared;
    if (is_running() || !s.sevra || !s.sevra->is_running()) {
        popup_already_on();
        return;
    }
    bool enabled;
    {
        std::lock_guard l(s.lock);
        enabled = speaker_enabled_setting();
    }
    if (!enabled) {
        popup_already_on();
        return;
    }
    if (!s.sevra->recogniser().speaker_vectors()) {
        // Said once by the engine; the command itself is refused quietly after that.
        static std::once_flag once;
        // The flag is static, so the alert appears once per process even when several handlers are
        // made.
        std::call_once(once, [&] {
            platform::desktop().timed_alert(
                "Speaker identification is unavailable: " + s.sevra->recogniser().speaker_unavailable_reason(), "SPKID",
                "auto closes in 7 seconds", 7000);
        });
        return;
    }
    bool locked;
    Json details;
    {
        std::lock_guard l(s.lock);
        s.sevra->spk().spk_start_speaker();
        // The state is read after the start and under the same lock, and what is needed is copied
        // out, so the display can be updated with the lock released.
        const auto st = s.sevra->spk().state();
        locked = st.locked;
        details = st.locked_details;
        const Json msg = Config::get_data("modules/speech/speaker/speaker_process_msg");
        // A setting that is not text is shown as its JSON form instead of being refused.
        s.speaker_process_msg = msg.is_string() ? msg.get<std::string>() : msg.dump();
    }
    // With a speaker already locked there is nothing to introduce or wait for, so the display goes
    // straight to locked and neither thread is created or woken.
    if (locked) {
        // Values that are not text are written as JSON, so a saved id of 7 is displayed as "7".
        auto text = [&](const char* key) {
            const Json& v = speaker_lock_saved_member(details, key);
            return v.is_string() ? v.get<std::string>() : v.dump();
        };
        s.overlay(false, true, text("speaker_saved_id"), text("speaker_saved_name"));
    } else {
        s.overlay(true, false, "", "");
        if (_threads_started) {
            log().info("SPKID main two threads already started");
        } else {
            // Set once for the life of the handler; later starts only set the events again.
            _threads_started = true;
            std::shared_ptr<Shared> shared = _shared;
            // Captures the shared block by value to keep it alive. The thread is detached because
            // it can sit in a message box until the user answers, and joining it would block the
            // destructor for just as long.
            std::thread([shared] {
                pthread_setname_np(pthread_self(), "SPKID: intro");
                if (!shared->intro_pop_event.wait(shared->alive)) return;
                log().info("SPKID: Started Thread _intro_popup_thread_target");
                try {
                    while (shared->alive && shared->sevra->is_running()) {
                        std::string msg;
                        {
                            std::lock_guard l(shared->lock);
                            // The engine is paused for as long as the message is open and resumed
                            // afterwards. The lock is taken separately for each step, so a stop
                            // command is not blocked while the user reads.
                            shared->sevra->pause_Sevra(true);
                            msg = shared->speaker_process_msg;
                        }
                        platform::desktop().message_box(msg, "[SPKID] Speaker Identification Process",
                                                        platform::MB_OK | platform::MB_TOPMOST);
                        {
                            std::lock_guard l(shared->lock);
                            shared->sevra->pause_Sevra(false);
                        }
                        // One showing per start: the thread parks here until the next start sets
                        // the event.
                        shared->intro_pop_event.clear();
                        if (!shared->intro_pop_event.wait(shared->alive)) return;
                    }
                } catch (const std::exception& e) {
                    log().error(std::string("SPKID introduction thread ended: ") + e.what());
                }
            }).detach();
            std::thread([shared] {
                pthread_setname_np(pthread_self(), "SPKID: lock");
                if (!shared->track_lock_event.wait(shared->alive)) return;
                log().info("SPKID: Started Thread _track_lock_thread_target");
                try {
                    while (shared->alive && shared->sevra->is_running()) {
                        {
                            std::unique_lock l(shared->track_lock_event.mutex());
                            // Sleeps one poll interval, 2 seconds by default, and ends early only
                            // when the handler is gone; setting the event doesn't shorten it.
                            // Because the sleep comes first, the first query is made one interval
                            // after the start.
                            shared->track_lock_event.cv().wait_for(l,
                                                                   std::chrono::duration<double>(g_poll_seconds.load()),
                                                                   [&] { return !shared->alive.load(); });
                        }
                        if (!shared->alive) return;
                        std::tuple<bool, std::string, std::string> info;
                        {
                            std::lock_guard l(shared->lock);
                            // Copied under the lock, so the display update below runs without it.
                            info = shared->sevra->spk().spk_get_lock_display_info();
                        }
                        // The first member tells whether a speaker is locked. If not, the loop
                        // sleeps and asks again; if so, the id and name are displayed and the
                        // thread parks until the next start.
                        if (std::get<0>(info)) {
                            shared->overlay(false, true, std::get<1>(info), std::get<2>(info));
                            shared->track_lock_event.clear();
                            if (!shared->track_lock_event.wait(shared->alive)) return;
                        }
                    }
                } catch (const std::exception& e) {
                    log().error(std::string("SPKID lock-track thread ended: ") + e.what());
                }
            }).detach();
        }
        // The events keep their state, so it doesn't matter whether the new threads are already
        // waiting at this point.
        s.intro_pop_event.set();
        s.track_lock_event.set();
    }
    // Reached with and without a locked speaker; in both cases a stop command is needed before the
    // next start.
    set_running(true);
    log().info("SPKID ON");
}

void SpeakerIdentification::stop_speaker_identification() {
    Shared& s = *_shared;
    if (!is_running()) {
        popup_already_off();
        return;
    }
    {
        // Clearing the events, marking the handler as stopped and stopping the engine's speaker
        // part happen under one lock, so a thread taking the same lock sees either none of it or
        // all of it.
        std::lock_guard l(s.lock);
        s.intro_pop_event.clear();
        s.track_lock_event.clear();
        set_running(false);
        if (s.sevra) s.sevra->spk().spk_stop_speaker();
    }
    s.overlay(false, false, "", "");
    log().info("SPKID OFF");
}

// Does nothing when no speaker is locked. It changes the saved settings and the display, and makes
// no call to the engine.
void SpeakerIdentification::remove_locked_speaker() {
    if (!speaker_locked_setting()) return;
    // The record keeps its four keys with empty values, so readers of the members still find them.
    const Json empty = {{"speaker_saved_id", ""},
                        {"speaker_saved_name", ""},
                        {"speaker_saved_username", ""},
                        {"speaker_saved_vector", Json::array()}};
    try {
        {
            std::lock_guard l(_shared->lock);
            ConfigEditor& editor = Config::get_editor();
            // Both changes go out in one save under the lock, so the other commands here can't
            // save the flag without the emptied record. If anything throws, the display keeps its
            // old state and the error is only logged.
            editor.update("modules/speech/speaker/speaker_locked", false);
            editor.update("modules/speech/speaker/speaker_lock_saved", empty);
            editor.save();
        }
        _shared->overlay(false, false, "", "");
    } catch (const std::exception& e) {
        log().error(std::string("Remove locked speaker Error: ") + e.what());
    }
}

// Saves the setting only; identification still has to be started by its own command. When it is
// already enabled, the command returns without an alert.
void SpeakerIdentification::enable_speaker_identify() {
    {
        std::lock_guard l(_shared->lock);
        if (speaker_enabled_setting()) return;
    }
    try {
        {
            std::lock_guard l(_shared->lock);
            Config::get_editor().update("modules/speech/speaker/speaker_enabled", true);
            Config::get_editor().save();
        }
        // Shown after the save succeeded and with the lock released, so the alert doesn't hold up
        // the background threads.
        platform::desktop().timed_alert("SPKID has been ENABLED.", "SPKID", "auto closes in 5 seconds", 5000);
    } catch (const std::exception& e) {
        log().error(std::string("Enable SPKID Error: ") + e.what());
    }
}

// The mirror of enable_speaker_identify, which in addition stops the engine's speaker part.
void SpeakerIdentification::disable_speaker_identify() {
    {
        std::lock_guard l(_shared->lock);
        if (!speaker_enabled_setting()) return;
    }
    try {
        {
            std::lock_guard l(_shared->lock);
            Config::get_editor().update("modules/speech/speaker/speaker_enabled", false);
            Config::get_editor().save();
        }
        platform::desktop().timed_alert("SPKID has been DISABLED.", "SPKID", "auto closes in 5 seconds", 5000);
        // Comes after the save: if saving throws, the setting is reported as an error in the log
        // and the engine is not stopped.
        if (_shared->sevra) _shared->sevra->spk().spk_stop_speaker();
    } catch (const std::exception& e) {
        log().error(std::string("Disable SPKID Error: ") + e.what());
    }
}

}  // namespace gestrel::speech
