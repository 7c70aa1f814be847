#pragma once
// A desktop that records every call as data and answers queries from a script: the monitors,
// cursor, key states, a US keyboard layout, dialog answers and injection results. Thread-safe.
//
// The cursor follows SetCursorPos and the mouse records of SendInput (relative moves, absolute
// moves normalised on the primary monitor or the virtual desk), kept on the nearest monitor.
// Keyboard records and keybd_event update GetKeyState (down bit; toggle of Caps, Num and Scroll
// Lock on key-down). Unscripted dialogs answer as if closed: confirm and prompt give none,
// message_box IDOK for MB_OK boxes, IDCANCEL or IDNO otherwise.
//
// In a test:
//     auto rec = std::make_shared<platform::RecordingDesktop>();
//     platform::set_desktop(rec);
//     rec->set_num_lock(true);
//     rec->push_dialog_answer("Yes");
//     ... code under test ...
//     EXPECT_EQ(rec->sent_inputs()[0].ki.wScan, 0xE0);
//     EXPECT_EQ(rec->call_names(), (std::vector<std::string>{"get_cursor_pos", "send_input", "sleep_for"}));
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "platform/desktop.hpp"

namespace gestrel::platform {

struct RecordedCall {
    std::string name;           // the Desktop method called, e.g. "send_input", "keybd_event", "set_cursor_pos"
    Json args;                  // its arguments (and notable results) as data
    std::vector<Input> inputs;  // send_input
    std::vector<PointerTouchInfo> touches;  // inject_touch_input
    std::vector<PointerTypeInfo> pointers;  // inject_synthetic_pointer_input
    std::optional<XusbReport> report;       // controller_target_update
};

class RecordingDesktop : public Desktop {
public:
    RecordingDesktop();

    // ---- script ----
    // Monitors in enumeration order; the one flagged MONITORINFOF_PRIMARY (else the first) is primary.
    // Default: one 1920 x 1080 primary monitor at (0, 0) with a 40-pixel taskbar at its bottom.
    void set_monitors(std::vector<MonitorInfo> monitors);
    void set_cursor(Point p);  // moves the cursor without recording a call
    void set_key_down(int vk, bool down);
    void set_key_toggled(int vk, bool toggled);
    void set_num_lock(bool on) { set_key_toggled(VK_NUMLOCK, on); }
    // Answers of the next confirm (a label or none) and prompt (a text or none) boxes, first in
    // first out. Alerts have no answer and take none.
    void push_dialog_answer(std::optional<std::string> answer);
    void push_message_box_result(int id);
    // The next `times` calls of `call` (a method name) fail with `error_code` (times < 0: all
    // later calls). Affects initialize_touch_injection, inject_touch_input,
    // create_synthetic_pointer_device, inject_synthetic_pointer_input, open_clipboard,
    // empty_clipboard, set_clipboard_text, close_clipboard, shell_open, show_text_file, start_program, beep,
    // set_cursor_pos, send_input (returns 0), controller_bus_connect, controller_target_add,
    // controller_target_update (error_code is the ControllerError value) and
    // controller_target_is_attached (false).
    void fail_next(const std::string& call, std::uint32_t error_code, int times = 1);
    // What last_error_said answers from now on (a back end that has said why a device is missing).
    void set_last_error_said(bool said) { _last_error_said = said; }
    // Whether sleep_for really sleeps (default false: it only records).
    void set_real_sleep(bool real);
    // Whether shell_open checks that a file target exists (default true).
    void set_check_files(bool check);

    // ---- what was recorded ----
    std::vector<RecordedCall> calls() const;
    std::vector<RecordedCall> calls_named(const std::string& name) const;
    std::vector<std::string> call_names() const;
    // Every INPUT record sent, in order, across send_input calls.
    std::vector<Input> sent_inputs() const;
    std::vector<std::vector<PointerTouchInfo>> touch_frames() const;
    std::vector<std::vector<PointerTypeInfo>> pen_frames() const;
    std::vector<XusbReport> controller_reports() const;
    std::optional<std::string> clipboard() const;
    void clear_calls();

    // ---- Desktop ----
    std::uint32_t send_input(std::span<const Input> inputs) override;
    void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra_info) override;
    std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) override;
    std::int16_t vk_key_scan(char16_t ch) override;
    std::int16_t vk_key_scan_a(char ch) override;
    std::int16_t get_key_state(int vk) override;
    bool set_cursor_pos(int x, int y) override;
    Point get_cursor_pos() override;
    int get_system_metrics(int index) override;
    std::vector<MonitorHandle> enum_display_monitors() override;
    std::optional<MonitorInfo> get_monitor_info(MonitorHandle monitor) override;
    bool initialize_touch_injection(std::uint32_t max_count, std::uint32_t feedback_mode) override;
    bool inject_touch_input(std::span<const PointerTouchInfo> contacts) override;
    PointerDeviceHandle create_synthetic_pointer_device(std::uint32_t pointer_type, std::uint32_t max_count,
                                                        std::uint32_t feedback_mode) override;
    bool inject_synthetic_pointer_input(PointerDeviceHandle device, std::span<const PointerTypeInfo> pointers) override;
    std::uint32_t get_last_error() override;
    bool last_error_said() override { return _last_error_said.load(); }
    std::string format_message(std::uint32_t error_code) override;
    bool open_clipboard() override;
    bool empty_clipboard() override;
    bool set_clipboard_text(const std::string& text) override;
    std::optional<std::string> get_clipboard_text() override;
    bool close_clipboard() override;
    int message_box(const std::string& text, const std::string& title, std::uint32_t flags) override;
    void alert(const std::string& text, const std::string& title, const std::string& button) override;
    std::optional<std::string> confirm(const std::string& text, const std::string& title,
                                       const std::vector<std::string>& buttons) override;
    void timed_alert(const std::string& text, const std::string& title, const std::string& button,
                     int timeout_ms) override;
    std::optional<std::string> prompt(const std::string& text, const std::string& title,
                                      const std::string& default_text) override;
    void shell_open(const std::string& target) override;
    void show_text_file(const std::string& path, const std::string& title) override;
    bool start_program(const std::vector<std::string>& argv, const std::string& working_dir) override;
    bool beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) override;
    void sleep_for(double seconds) override;
    ControllerError controller_bus_connect() override;
    ControllerTargetHandle controller_target_add(ControllerError& error) override;
    bool controller_target_is_attached(ControllerTargetHandle target) override;
    ControllerError controller_target_update(ControllerTargetHandle target, const XusbReport& report) override;
    void controller_target_remove(ControllerTargetHandle target) override;
    void controller_bus_disconnect() override;

private:
    RecordedCall& _record(std::string name, Json args);
    std::optional<std::uint32_t> _take_failure(const std::string& call);
    void _apply_key(std::uint16_t vk, bool up);
    void _apply_mouse(const MouseInput& mi);
    void _move_cursor(std::int64_t x, std::int64_t y);
    Rect _virtual_screen() const;
    const MonitorInfo& _primary() const;
    std::optional<std::string> _next_answer();

    mutable std::mutex _mutex;
    std::vector<RecordedCall> _calls;
    std::vector<MonitorInfo> _monitors;
    Point _cursor;
    std::map<int, std::int16_t> _key_states;
    std::deque<std::optional<std::string>> _dialog_answers;
    std::deque<int> _message_box_results;
    struct Failure {
        std::uint32_t code;
        int times;
    };
    std::map<std::string, Failure> _failures;
    bool _real_sleep = false;
    bool _check_files = true;
    bool _touch_initialised = false;
    bool _clipboard_open = false;
    std::optional<std::string> _clipboard;
    std::intptr_t _next_device = 1;
    bool _bus_connected = false;
    std::map<ControllerTargetHandle, bool> _targets;
    static thread_local std::uint32_t _last_error;
    std::atomic<bool> _last_error_said{false};
};

}  // namespace gestrel::platform
