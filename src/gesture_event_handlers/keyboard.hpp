#pragma once
// The keyboard handler: key presses, holds and releases by name, hotkeys, key combinations, the
// named key actions, typing of transcribed speech, and help and settings per mode family.
//
// key_press, key_down and key_up go to one ordered worker per Keyboard (scan codes, with their
// pauses), so the frame loop never waits for them and their keys reach the desktop in call order.
// Everything else runs on the caller's thread. Every key that goes down also comes up: press()
// sends a tap, except for a modifier, which stays down until the next key it modifies has been
// sent (or release_held_keys()).
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/json.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/key_senders.hpp"

namespace gestrel {

// The help folder and settings program of a mode name, by the first of "hand", "head", "fps" that
// it contains (case-sensitive); "general" and no program otherwise.
struct KeyboardModeFamily {
    std::string help_folder;
    std::string settings_program;
};
KeyboardModeFamily keyboard_mode_family(const std::string& mode);

class Keyboard {
public:
    // Errors of the correction rules or of the modes file propagate.
    Keyboard();
    // Drops the key jobs not yet started (a stop never waits for their pauses), waits for the one under
    // way, then lets go of every key still held (modifiers of press(), keys of key_down without their
    // key_up).
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // ---- key sending ----
    void key_press(const std::string& key);
    void key_down(const std::string& key);
    // Only for a key that key_down (or spiderman_run) holds: a key that is not down gets no key up.
    void key_up(const std::string& key);
    // Blocks until the worker has sent everything handed to it so far (tests, shutdown).
    void wait_for_worker();
    // The same for every keyboard of the process (the replay harness: each frame's keys in its frame).
    static void wait_for_all_workers();
    // Drops the key jobs (and their pauses) not yet started, then lets go of every key still held,
    // after the job under way. At a mode switch; the destructor does the same.
    void drop_queued_and_release();
    std::string thread_name() const;

    // One key tap through the key controller (a modifier stays down until the next key).
    void press(const ControllerKey& key);
    // Lets go of modifiers that press() holds.
    void release_held_keys();
    static void hotkey_combination(const std::vector<std::string>& keys);
    // Presses every key, then releases them in the same order; the release pass also runs after
    // a key failed (only for the keys that went down), then the error is passed on.
    void key_combination(const std::vector<std::string>& keys);
    // A text is taken as a sequence of one-character names.
    void key_combination(const Json& keys);
    void press_release_keys(const std::vector<std::string>& keys, bool press);
    ControllerKey resolve_key(const std::string& name) const;

    // ---- named actions ----
    static void up_arrow();
    static void down_arrow();
    static void left_arrow();
    static void right_arrow();
    static void up_arrow_press();
    static void down_arrow_press();
    static void left_arrow_press();
    static void right_arrow_press();
    static void enter();
    static void escape();
    static void space();
    static void backspace();
    static void page_up();
    static void page_down();
    static void volume_up();
    static void volume_down();
    static void capital_letters();
    static void windows_key();
    void delete_press();
    static void copy();
    static void cut();
    static void switch_();
    static void windows_run();
    static void vs_open_all_windows();
    static void vs_maximize();
    static void vs_minimize();
    static void vs_zoom_in();
    static void vs_zoom_out();
    static void vs_reset_zoom();
    static void vs_insert_to_editor();
    static void vs_copy_to_clipboard();
    void macros();
    // While correction mode runs: pastes "#" and puts the earlier clipboard text back.
    void hashtag();
    static void qorvex_game_e();
    static void qorvex_game_q();
    static void spiderman_shoot();
    static void spiderman_throw();
    static void spiderman_step();
    static void spiderman_strike();
    void spiderman_run();  // holds shift (until spiderman_walk or the keyboard goes away)
    void spiderman_walk();
    static void spiderman_jump();

    // ---- help and settings ----
    void help();
    void settings();

    // ---- typed speech ----
    void type_write(const std::string& phrase);
    void spk_type_write(const std::string& phrase, const std::string& spk_id, const std::string& spk_name);
    static std::string phrases_to_ignore(const std::string& phrase);
    static std::string transcription_conversions(const std::string& phrase);
    std::string correction_conversions(const std::string& phrase) const;

    const std::map<std::string, VirtualKey>& special_keys() const { return _special_keys; }
    KeyController& key_controller() { return _kb; }
    CorrectionMode& correction_mode() { return _correction_mode; }

private:
    void _run_thread(std::function<void()> job);
    // Sends a key down or up and keeps the list of keys held down; a key up only for a key held down.
    void _send_down(const std::string& key);
    void _send_up(const std::string& key);
    bool _is_down(const std::string& key);
    void _forget_down(const std::string& key);
    void _worker_loop();

    mutable std::mutex _name_mutex;
    std::string _thread_name = "Keyboard: Not defined";
    KeyController _kb;
    CorrectionMode _correction_mode;
    ModeEditor _mode_editor;
    std::map<std::string, VirtualKey> _special_keys;
    std::vector<ControllerKey> _held_modifiers;
    std::mutex _down_mutex;
    std::vector<std::string> _down_keys;  // held with key_down, oldest first

    struct Job {
        std::string name;
        std::function<void()> run;
    };
    std::mutex _queue_mutex;
    std::condition_variable _queue_cv;
    std::condition_variable _idle_cv;
    std::deque<Job> _queue;
    bool _busy = false;
    bool _stopping = false;
    std::thread _worker;
};

}  // namespace gestrel
