/*
 * Carries out the keyboard actions a caller asks for. key_press, key_down and key_up queue jobs
 * for one worker thread per object, which sends scan codes in order and notes the keys still down;
 * the other actions send on the calling thread. press and key_combination use the _kb controller,
 * with modifiers kept down until an ordinary key or a release ends them. Spoken phrases are
 * filtered, rewritten and then typed. Live objects are listed in a shared set so that all workers
 * can be waited for, and the destructor lets go of what its object still holds.
 */
#include "gesture_event_handlers/keyboard.hpp"

#include <filesystem>
#include <set>

#include "config/errors.hpp"
#include "config/logger.hpp"
#include "config/paths.hpp"
#include "gesture_event_handlers/number_words.hpp"
#include "platform/desktop.hpp"
#include "platform/windows_types.hpp"

namespace gestrel {

using namespace platform;
namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("gesture_event_handlers.keyboard"); }

// The keyboards alive, for wait_for_all_workers. Never destroyed: a keyboard held by an object of
// another file (the speech engine's typist) may go at the process's end, after this file's statics.
std::mutex& keyboards_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<Keyboard*>& keyboards() {
    static auto* k = new std::set<Keyboard*>;
    return *k;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: an empty one matches at every position and the
// loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Upper case of the first character (ASCII and Latin-1 letters).
std::string upper_first(const std::string& text) {
    if (text.empty()) return text;
    auto cps = utf8_code_points(text);
    char32_t& c = cps[0];
    if (c >= 'a' && c <= 'z') {
        c = c - 'a' + 'A';
    } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        // In Latin-1 the capital lies 0x20 below the small letter, so U+00E9 becomes U+00C9.
        // U+00F7 is the division sign, not a letter, and U+00FF is left out because its capital
        // lies outside this range.
        c -= 0x20;
    } else {
        return text;
    }
    std::string out;
    for (char32_t cp : cps) out += utf8_encode(cp);
    return out;
}

// Opens the clipboard, trying for up to 0.5 s while another program holds it.
void open_clipboard_with_retries() {
    // 50 tries with 0.01 s between them. On return the clipboard is open and the caller has to
    // close it; after the last failed try nothing is open and the throw tells so.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (desktop().open_clipboard()) return;
        desktop().sleep_for(0.01);
    }
    throw RuntimeError("The clipboard could not be opened: another program keeps it open");
}

}  // namespace

// Matches parts of the mode name, and the first hit wins: a name with both "hand" and "head"
// counts as "hand". Any other name gets the general help and an empty program, which settings()
// takes as nothing to start.
KeyboardModeFamily keyboard_mode_family(const std::string& mode) {
    if (mode.find("hand") != std::string::npos) return {"hand", "GX3-Palmtap-3.11-MFC.exe"};
    if (mode.find("head") != std::string::npos) return {"head", "GX3-Browline-3.11-MFC.exe"};
    if (mode.find("fps") != std::string::npos) return {"pseudovr", "GX3-Depthview-3.11-MFC.exe"};
    return {"general", ""};
}

Keyboard::Keyboard() {
    // The names resolve_key understands. They differ from those of VirtualKeyInput ("page_up"
    // here, "pageup" there), so lists for key_combination and for hotkey_combination are not
    // interchangeable. The flag marks extended keys, whose scan codes are shared with the numeric
    // keypad.
    _special_keys = {
        {"esc", {VK_ESCAPE, false}},
        {"ctrl", {VK_CONTROL, false}},
        {"shift", {VK_LSHIFT, false}},
        {"alt", {VK_MENU, false}},
        {"windows", {VK_LWIN, false}},
        {"enter", {VK_RETURN, false}},
        {"print_screen", {VK_SNAPSHOT, true}},
        {"insert", {VK_INSERT, true}},
        {"delete", {VK_DELETE, true}},
        {"home", {VK_HOME, true}},
        {"end", {VK_END, true}},
        {"page_up", {VK_PRIOR, true}},
        {"page_down", {VK_NEXT, true}},
        {"space", {VK_SPACE, false}},
    };
    for (int i = 1; i <= 12; ++i) {
        _special_keys[std::string("f").append(std::to_string(i))] = {static_cast<std::uint16_t>(VK_F1 + i - 1), false};
    }
    const std::lock_guard lock(keyboards_mutex());
    keyboards().insert(this);
}

// The order matters. The object leaves the shared set first, waiting for a running
// wait_for_all_workers, so nobody can reach it from there any more. Then the held modifiers go up,
// the worker is stopped and joined, and only then are the remaining keys released.
Keyboard::~Keyboard() {
    {
        const std::lock_guard lock(keyboards_mutex());
        keyboards().erase(this);
    }
    try {
        release_held_keys();
    } catch (...) {
        // The desktop may already be gone at the end of the run.
    }
    {
        std::lock_guard lock(_queue_mutex);
        // Waiting jobs are dropped, key-ups among them; the loop at the end releases the keys
        // these would have let go. A job already running is finished first.
        _queue.clear();
        // Set under the mutex, so the worker cannot test the flag, miss the change and then sleep
        // through the notification.
        _stopping = true;
    }
    _queue_cv.notify_all();
    // Not joinable when no job was ever queued. After the join no other thread of this object is
    // left, so _down_keys is read without its mutex.
    if (_worker.joinable()) _worker.join();
    // Keys pressed with key_down and never let go are released last, newest first.
    for (auto it = _down_keys.rbegin(); it != _down_keys.rend(); ++it) {
        // One try per key, so a key-up refused by the fail-safe does not keep the others down.
        try {
            ScanCodeInput::key_up(*it);
        } catch (...) {
        }
    }
}

// Sends first and records afterwards, so a key refused by the fail-safe is not listed as down. A
// repeated key-down adds no second entry, and one key-up settles it.
void Keyboard::_send_down(const std::string& key) {
    ScanCodeInput::key_down(key);
    std::lock_guard lock(_down_mutex);
    if (std::find(_down_keys.begin(), _down_keys.end(), key) == _down_keys.end()) _down_keys.push_back(key);
}

bool Keyboard::_is_down(const std::string& key) {
    std::lock_guard lock(_down_mutex);
    return std::find(_down_keys.begin(), _down_keys.end(), key) != _down_keys.end();
}

void Keyboard::_forget_down(const std::string& key) {
    std::lock_guard lock(_down_mutex);
    _down_keys.erase(std::remove(_down_keys.begin(), _down_keys.end(), key), _down_keys.end());
}

void Keyboard::_send_up(const std::string& key) {
    // A key this keyboard did not put down gets no key up.
    if (!_is_down(key)) return;
    // Forgotten only after the key-up went out. When the fail-safe refuses it, the key stays
    // listed and a later release can try again.
    ScanCodeInput::key_up(key);
    _forget_down(key);
}

// ---- worker ------------------------------------------------------------------------------------

std::string Keyboard::thread_name() const {
    std::lock_guard lock(_name_mutex);
    return _thread_name;
}

// The job keeps the name that was current when it was queued, for the error log. The queue mutex
// is held while thread_name takes the name mutex, so callers must have let go of the latter.
void Keyboard::_run_thread(std::function<void()> job) {
    std::lock_guard lock(_queue_mutex);
    _queue.push_back({thread_name(), std::move(job)});
    // The thread starts with the first job. Creating it under the mutex rules out a second one,
    // and it can take the job only once this call has released the lock.
    if (!_worker.joinable()) _worker = std::thread([this] { _worker_loop(); });
    _queue_cv.notify_one();
}

// Holds the mutex except while a job runs, so callers can go on queueing during the pauses of a
// key.
void Keyboard::_worker_loop() {
    std::unique_lock lock(_queue_mutex);
    while (true) {
        _queue_cv.wait(lock, [this] { return _stopping || !_queue.empty(); });
        // The stop flag alone does not end the loop: jobs still queued would run first, which is
        // why the destructor clears the queue.
        if (_queue.empty()) return;  // stopping, nothing left
        Job job = std::move(_queue.front());
        _queue.pop_front();
        // Set under the same lock as the pop. Otherwise wait_for_worker could see an empty queue
        // and an idle worker between taking the job and running it.
        _busy = true;
        lock.unlock();
        // An exception leaving the thread function would end the whole program, so each is logged
        // here, and a failure of the logging itself is swallowed too. The worker then takes the
        // next job.
        try {
            job.run();
        } catch (const std::exception& e) {
            try {
                log().error(job.name + ": " + e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                log().error(job.name + ": unknown error");
            } catch (...) {
            }
        }
        lock.lock();
        _busy = false;
        _idle_cv.notify_all();
    }
}

// Stops queued input without interrupting the job in progress. The key-ups are queued behind that
// job, so a key it is just pressing is released as well, while the modifiers of the controller go
// up at once on the calling thread.
void Keyboard::drop_queued_and_release() {
    {
        std::lock_guard lock(_queue_mutex);
        _queue.clear();
    }
    _run_thread([this] {
        std::vector<std::string> down;
        {
            // The list is copied because _send_up takes the same mutex and removes entries from
            // it.
            std::lock_guard lock(_down_mutex);
            down = _down_keys;
        }
        for (auto it = down.rbegin(); it != down.rend(); ++it) _send_up(*it);
    });
    release_held_keys();
}

// Holds the set's mutex for the whole wait, so no keyboard can appear or vanish meanwhile. For the
// same reason a queued job must not create or destroy a Keyboard: it would wait for this mutex
// while this call waits for the job.
void Keyboard::wait_for_all_workers() {
    const std::lock_guard lock(keyboards_mutex());
    for (Keyboard* k : keyboards()) k->wait_for_worker();
}

// Must not be called from a job, because _busy stays true until that job returns.
void Keyboard::wait_for_worker() {
    std::unique_lock lock(_queue_mutex);
    _idle_cv.wait(lock, [this] { return _queue.empty() && !_busy; });
}

void Keyboard::key_press(const std::string& key) {
    {
        // The inner block frees the name mutex before _run_thread, which takes it again through
        // thread_name.
        std::lock_guard lock(_name_mutex);
        _thread_name = "Keyboard: key_press";
    }
    // A tap ends with the key up, also when key_down held it before.
    _run_thread([this, key] {
        ScanCodeInput::press(key);
        _forget_down(key);
    });
}

void Keyboard::key_down(const std::string& key) {
    {
        std::lock_guard lock(_name_mutex);
        _thread_name = "Keyboard: key_down";
    }
    // The key is captured by value, since the job runs after this call has returned.
    _run_thread([this, key] { _send_down(key); });
}

void Keyboard::key_up(const std::string& key) {
    {
        std::lock_guard lock(_name_mutex);
        _thread_name = "Keyboard: key_up";
    }
    _run_thread([this, key] { _send_up(key); });
}

// ---- key controller operations ---------------------------------------------------------------

ControllerKey Keyboard::resolve_key(const std::string& name) const {
    // Single characters skip the table. A longer name that it lacks is returned as text and makes
    // the controller throw a ValueError once it is pressed.
    if (utf8_length(name) != 1) {
        if (auto it = _special_keys.find(name); it != _special_keys.end()) return it->second;
    }
    return name;
}

// Modifiers are sticky. Ctrl followed by "c" gives Ctrl down, C down, C up, Ctrl up, as the
// ordinary key ends with release_held_keys.
void Keyboard::press(const ControllerKey& key) {
    if (const auto* vk = std::get_if<VirtualKey>(&key); vk && KeyController::is_modifier(vk->vk)) {
        // A second press of a held modifier lets it go again.
        for (auto it = _held_modifiers.begin(); it != _held_modifiers.end(); ++it) {
            if (*it == key) {
                _held_modifiers.erase(it);
                _kb.release(key);
                return;
            }
        }
        _kb.press(key);
        _held_modifiers.push_back(key);
        return;
    }
    _kb.press(key);
    _kb.release(key);
    release_held_keys();
}

void Keyboard::release_held_keys() {
    std::vector<ControllerKey> held;
    // The swap empties the member before anything is sent, so the list is clear even if a release
    // throws. With nothing held no event goes out.
    held.swap(_held_modifiers);
    for (auto it = held.rbegin(); it != held.rend(); ++it) _kb.release(*it);
}

void Keyboard::hotkey_combination(const std::vector<std::string>& keys) { VirtualKeyInput::hotkey(keys); }

// Does not use _held_modifiers: a modifier pressed here stays down until it is released by a
// second call with press false, and release_held_keys does not lift it.
void Keyboard::press_release_keys(const std::vector<std::string>& keys, bool press) {
    for (const auto& name : keys) {
        const ControllerKey key = resolve_key(name);
        if (press) {
            _kb.press(key);
        } else {
            _kb.release(key);
        }
    }
}

void Keyboard::key_combination(const std::vector<std::string>& keys) {
    std::vector<ControllerKey> down;
    try {
        for (const auto& name : keys) {
            const ControllerKey key = resolve_key(name);
            _kb.press(key);
            // Noted only after a successful press. If the third name is unknown, the catch block
            // lets go of the first two and any sticky modifiers before passing the error on.
            down.push_back(key);
        }
    } catch (...) {
        for (const auto& key : down) _kb.release(key);
        release_held_keys();
        throw;
    }
    for (const auto& key : down) _kb.release(key);
    release_held_keys();
}

// A text is split into characters, so "ab" presses a and b together. All entries are checked
// before the first key goes down, so a wrong type sends nothing.
void Keyboard::key_combination(const Json& keys) {
    std::vector<std::string> names;
    if (keys.is_string()) {
        for (char32_t cp : utf8_code_points(keys.get<std::string>())) names.push_back(utf8_encode(cp));
    } else if (keys.is_array()) {
        for (const Json& k : keys) {
            if (!k.is_string()) throw TypeError("key_combination(): every key must be a text, got " + k.dump());
            names.push_back(k.get<std::string>());
        }
    } else {
        throw TypeError("key_combination(): keys must be a list of key names, got " + keys.dump());
    }
    key_combination(names);
}

// ---- named actions -----------------------------------------------------------------------------

void Keyboard::up_arrow() { VirtualKeyInput::press("up"); }
void Keyboard::down_arrow() { VirtualKeyInput::press("down"); }
void Keyboard::left_arrow() { VirtualKeyInput::press("left"); }
void Keyboard::right_arrow() { VirtualKeyInput::press("right"); }
// The arrows as scan codes, unlike the four above, which send virtual keys. They sleep 0.3 s on
// the calling thread instead of 0.1 s.
void Keyboard::up_arrow_press() { ScanCodeInput::press("up"); }
void Keyboard::down_arrow_press() { ScanCodeInput::press("down"); }
void Keyboard::left_arrow_press() { ScanCodeInput::press("left"); }
void Keyboard::right_arrow_press() { ScanCodeInput::press("right"); }
void Keyboard::enter() { VirtualKeyInput::press("enter"); }
void Keyboard::escape() { VirtualKeyInput::press("esc"); }
void Keyboard::space() { VirtualKeyInput::press("space"); }
void Keyboard::backspace() { VirtualKeyInput::press("backspace"); }
void Keyboard::page_up() { VirtualKeyInput::press("pageup"); }
void Keyboard::page_down() { VirtualKeyInput::press("pagedown"); }
void Keyboard::volume_up() { VirtualKeyInput::press("volumeup"); }
void Keyboard::volume_down() { VirtualKeyInput::press("volumedown"); }
void Keyboard::capital_letters() { VirtualKeyInput::press("capslock"); }
void Keyboard::windows_key() { VirtualKeyInput::press("win"); }

// Goes to the controller directly and not through press(), so sticky modifiers stay down and still
// combine with the next key.
void Keyboard::delete_press() {
    const ControllerKey key = _special_keys.at("delete");
    _kb.press(key);
    _kb.release(key);
}

void Keyboard::copy() { VirtualKeyInput::hotkey({"ctrl", "c"}); }
void Keyboard::cut() { VirtualKeyInput::hotkey({"ctrl", "x"}); }
void Keyboard::switch_() { VirtualKeyInput::hotkey({"ctrl", "shift", "tab"}); }
void Keyboard::windows_run() { VirtualKeyInput::hotkey({"win", "r"}); }

namespace {
// Two chords in sequence: Ctrl and K are up again before Shift goes down, with the 0.1 s pause of
// hotkey between them.
void ctrl_k_then_shift(const char* digit) {
    VirtualKeyInput::hotkey({"ctrl", "k"});
    VirtualKeyInput::hotkey({"shift", digit});
}
}  // namespace

void Keyboard::vs_open_all_windows() { ctrl_k_then_shift("1"); }
void Keyboard::vs_maximize() { ctrl_k_then_shift("2"); }
void Keyboard::vs_minimize() { ctrl_k_then_shift("3"); }
void Keyboard::vs_zoom_in() { ctrl_k_then_shift("4"); }
void Keyboard::vs_zoom_out() { ctrl_k_then_shift("5"); }
void Keyboard::vs_reset_zoom() { ctrl_k_then_shift("6"); }
void Keyboard::vs_insert_to_editor() { ctrl_k_then_shift("7"); }
void Keyboard::vs_copy_to_clipboard() { ctrl_k_then_shift("8"); }

void Keyboard::macros() {
    windows_run();
    // The newline is the table's name for Enter, so it confirms the text typed after Windows+R.
    VirtualKeyInput::typewrite("cmd\n");
}

// Enters the character by pasting instead of typing it, and borrows the user's clipboard for that.
// Does nothing outside correction mode.
void Keyboard::hashtag() {
    if (!_correction_mode.is_running()) return;
    open_clipboard_with_retries();
    std::optional<std::string> saved;
    try {
        saved = desktop().get_clipboard_text();
        desktop().empty_clipboard();
        desktop().set_clipboard_text("#");
    } catch (...) {
        // The clipboard must be closed on the way out too, or no other program could open it.
        desktop().close_clipboard();
        throw;
    }
    // Closed before the paste, because the program that receives Ctrl+V has to open the clipboard
    // itself.
    desktop().close_clipboard();
    std::exception_ptr paste_error;
    try {
        VirtualKeyInput::hotkey({"ctrl", "v"});
    } catch (...) {
        // The error is kept until the clipboard is restored, and only then thrown on.
        paste_error = std::current_exception();
    }
    // Put back what the user had on the clipboard (or leave it empty when it held no text).
    open_clipboard_with_retries();
    desktop().empty_clipboard();
    if (saved) desktop().set_clipboard_text(*saved);
    desktop().close_clipboard();
    if (paste_error) std::rethrow_exception(paste_error);
}

void Keyboard::qorvex_game_e() { ScanCodeInput::press("e"); }
void Keyboard::qorvex_game_q() { ScanCodeInput::press("q"); }
// Five taps of 0.2 s, each followed by 0.05 s, and the closing 0.1 s: the call blocks for 1.35 s.
void Keyboard::spiderman_shoot() { ScanCodeInput::press("e", 5, 0.05); }

void Keyboard::spiderman_throw() {
    // The pause inside key_down adds to the sleep below, so the key is held for about 0.6 s.
    ScanCodeInput::key_down("q");
    desktop().sleep_for(0.5);
    ScanCodeInput::key_up("q");
}

void Keyboard::spiderman_step() { ScanCodeInput::press("ctrl", 2, 0.5); }
void Keyboard::spiderman_strike() { ScanCodeInput::press("f"); }
// Holds Shift until spiderman_walk. It is recorded in _down_keys, so the destructor releases it if
// no walk follows, and a walk without a run sends nothing.
void Keyboard::spiderman_run() { _send_down("shift"); }
void Keyboard::spiderman_walk() { _send_up("shift"); }
void Keyboard::spiderman_jump() { ScanCodeInput::press("space", 2, 0.5); }

// ---- help and settings -----------------------------------------------------------------------

void Keyboard::help() {
    const std::string mode = _mode_editor.get_data("current_mode").get<std::string>();
    const fs::path base = fs::absolute(data_dir() / "help").lexically_normal();
    const fs::path file = base / keyboard_mode_family(mode).help_folder / "help.txt";
    desktop().show_text_file(file.string(), "Gestrel help");
}

void Keyboard::settings() {
    const std::string mode = _mode_editor.get_data("current_mode").get<std::string>();
    const std::string program = keyboard_mode_family(mode).settings_program;
    if (program.empty()) return;
    // Only the program's own folder is looked in: a file of that name in the working directory or on
    // the search path is never started. Started directly, without a command shell.
    const fs::path path = program_dir() / program;
    std::error_code ec;
    // With the error code argument a failed lookup counts as a missing file instead of throwing.
    if (!fs::is_regular_file(path, ec)) {
        log().warning("The settings program is not installed: " + path.string());
        return;
    }
    const fs::path cwd = fs::current_path(ec);
    if (!desktop().start_program({path.string()}, cwd.string())) {
        log().warning("The settings program could not be started: " + path.string());
    }
}

// ---- typed speech ------------------------------------------------------------------------------

std::string Keyboard::phrases_to_ignore(const std::string& phrase) {
    // Drops the whole phrase when a command occurs anywhere in it, even inside a longer word: "we
    // transcribed it" contains "transcribe" and gives an empty text. The comparison is
    // case-sensitive.
    static const char* commands[] = {"stop correction mode", "correction mode", "stop speaker identify",
                                     "speaker identify", "transcribe"};
    for (const char* c : commands) {
        if (phrase.find(c) != std::string::npos) return "";
    }
    return phrase;
}

std::string Keyboard::transcription_conversions(const std::string& phrase) {
    if (phrase.empty()) throw ValueError("transcription_conversions(): the phrase is empty");
    std::string text = upper_first(phrase);
    replace_all(text, " i ", " I ");
    replace_all(text, " i'm ", " I'm ");
    replace_all(text, " i've ", " I've ");
    return text + "\n";
}

std::string Keyboard::correction_conversions(const std::string& phrase) const {
    // Number words are converted first, so the correction mode works on the converted phrase.
    return _correction_mode.transform_current_phrase(convert_number_words(phrase));
}

void Keyboard::type_write(const std::string& phrase) {
    const std::string kept = phrases_to_ignore(phrase);
    // Covers the empty phrase as well, which transcription_conversions would reject with a
    // ValueError.
    if (kept.empty()) return;
    const std::string text =
        CorrectionMode::is_running() ? correction_conversions(kept) : transcription_conversions(kept);
    VirtualKeyInput::typewrite(text);
}

void Keyboard::spk_type_write(const std::string& phrase, const std::string& spk_id, const std::string& spk_name) {
    const std::string kept = phrases_to_ignore(phrase);
    if (kept.empty()) return;
    std::string text;
    if (CorrectionMode::is_running()) {
        text = correction_conversions(kept);
    } else {
        // The speaker label appears only outside correction mode. Id "2" without a name and the
        // phrase "good morning" give "[2]Unknown: Good morning" and a newline.
        text = "[" + spk_id + "]" + (spk_name.empty() ? std::string("Unknown") : spk_name) + ": " +
               transcription_conversions(kept);
    }
    VirtualKeyInput::typewrite(text);
}

}  // namespace gestrel
