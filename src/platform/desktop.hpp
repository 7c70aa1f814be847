#pragma once
// The desktop as the program drives it: keyboard and mouse injection, cursor, display geometry,
// touch and pen injection, clipboard, dialogs, shell, beep and the virtual game controller.
// Every call keeps the Windows meaning of its arguments (see windows_types.hpp).
//
// Back ends: RecordingDesktop (records calls, answers from a script; all unit tests),
// X11Desktop (a real Linux desktop). Calls may come from any thread; a back end serialises what
// it must. Dialog calls block the caller until answered. Nothing here checks what callers do not
// check: injection results are returned, never thrown.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/windows_types.hpp"

namespace gestrel::platform {

class Desktop {
public:
    Desktop() = default;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    virtual ~Desktop() = default;

    // ---- keyboard and mouse input ----
    // SendInput: injects the records in order; returns how many were injected.
    virtual std::uint32_t send_input(std::span<const Input> inputs) = 0;
    // keybd_event: one virtual-key event (flags 0 or KEYEVENTF_KEYUP, optionally EXTENDEDKEY).
    virtual void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra_info) = 0;
    // MapVirtualKey with one of the MAPVK_* kinds, for a US layout; 0 when there is no translation.
    virtual std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) = 0;
    // VkKeyScan(W): low byte virtual key, high byte modifiers (1 Shift, 2 Ctrl, 4 Alt); -1 when the
    // character has no key on the layout.
    virtual std::int16_t vk_key_scan(char16_t ch) = 0;
    // VkKeyScanA: the same for one ANSI byte.
    virtual std::int16_t vk_key_scan_a(char ch) = 0;
    // GetKeyState: high bit while down, low bit toggled (Caps Lock, Num Lock, Scroll Lock).
    virtual std::int16_t get_key_state(int vk) = 0;

    // ---- cursor ----
    virtual bool set_cursor_pos(int x, int y) = 0;
    virtual Point get_cursor_pos() = 0;

    // ---- display ----
    // GetSystemMetrics for the SM_* indices above; 0 for others.
    virtual int get_system_metrics(int index) = 0;
    // EnumDisplayMonitors(no DC, no clip): every monitor, primary first on X11, in system order.
    virtual std::vector<MonitorHandle> enum_display_monitors() = 0;
    virtual std::optional<MonitorInfo> get_monitor_info(MonitorHandle monitor) = 0;

    // ---- touch and pen ----
    virtual bool initialize_touch_injection(std::uint32_t max_count, std::uint32_t feedback_mode) = 0;
    // One frame of contacts; false when the frame was refused (see get_last_error).
    virtual bool inject_touch_input(std::span<const PointerTouchInfo> contacts) = 0;
    // 0 when the device could not be made.
    virtual PointerDeviceHandle create_synthetic_pointer_device(std::uint32_t pointer_type, std::uint32_t max_count,
                                                                std::uint32_t feedback_mode) = 0;
    virtual bool inject_synthetic_pointer_input(PointerDeviceHandle device,
                                                std::span<const PointerTypeInfo> pointers) = 0;
    // The calling thread's last error code of the calls above, and the system text for a code
    // (FormatMessage from the system table; no trailing line break).
    virtual std::uint32_t get_last_error() = 0;
    virtual std::string format_message(std::uint32_t error_code) = 0;
    // Whether the back end has already told the user why the calling thread's last touch or pen call
    // failed (a missing device is said once); callers then add no line of their own.
    virtual bool last_error_said() { return false; }

    // ---- clipboard (UTF-8 text) ----
    // OpenClipboard: false while another owner holds it open; callers retry.
    virtual bool open_clipboard() = 0;
    virtual bool empty_clipboard() = 0;
    // SetClipboardData(CF_UNICODETEXT) between open and close.
    virtual bool set_clipboard_text(const std::string& text) = 0;
    // GetClipboardData(CF_UNICODETEXT); none when the clipboard holds no text.
    virtual std::optional<std::string> get_clipboard_text() = 0;
    virtual bool close_clipboard() = 0;

    // ---- dialogs: modal, block the caller until answered ----
    // MessageBoxW: flags MB_*; returns IDOK, IDCANCEL, IDYES or IDNO (closing counts as IDOK for
    // MB_OK, IDCANCEL or IDNO otherwise).
    virtual int message_box(const std::string& text, const std::string& title, std::uint32_t flags) = 0;
    // One button; returns when pressed or closed.
    virtual void alert(const std::string& text, const std::string& title, const std::string& button) = 0;
    // Buttons in order; the label pressed, none when closed without a button.
    virtual std::optional<std::string> confirm(const std::string& text, const std::string& title,
                                               const std::vector<std::string>& buttons) = 0;
    // One button labelled `button`; closes by itself after timeout_ms.
    virtual void timed_alert(const std::string& text, const std::string& title, const std::string& button,
                             int timeout_ms) = 0;
    // One-line entry starting with `default_text`, OK and Cancel; the text on OK, none on Cancel.
    virtual std::optional<std::string> prompt(const std::string& text, const std::string& title,
                                              const std::string& default_text) = 0;

    // ---- shell and programs ----
    // Opens a file or a web address with its default program; returns once the request is
    // accepted. Throws FileNotFoundError for a missing file, RuntimeError when nothing can open it.
    virtual void shell_open(const std::string& target) = 0;
    // Shows a plain-text file (the help) where anyone can read and close it: a window of the program's
    // own, scrolled and closed with the keys or the pointer; does not wait for it to close. Where no such
    // window can open, the file goes to its default program. Throws FileNotFoundError for a missing file,
    // RuntimeError when it can be shown nowhere.
    virtual void show_text_file(const std::string& path, const std::string& title) = 0;
    // Starts argv[0] (looked up in working_dir, then on the search path) with the given arguments,
    // in working_dir, without a shell and without waiting. False when it could not be started.
    virtual bool start_program(const std::vector<std::string>& argv, const std::string& working_dir) = 0;

    // ---- sound and time ----
    // Beep: returns when the tone has ended.
    virtual bool beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) = 0;
    // Pauses the calling thread; the recording back end notes the pause and returns at once.
    virtual void sleep_for(double seconds) = 0;

    // ---- virtual Xbox 360 controller ----
    // Connects to the controller bus once per process.
    virtual ControllerError controller_bus_connect() = 0;
    // Allocates and plugs in one wired Xbox 360 target; 0 on failure (error in `error`).
    virtual ControllerTargetHandle controller_target_add(ControllerError& error) = 0;
    virtual bool controller_target_is_attached(ControllerTargetHandle target) = 0;
    // Sends the whole report to the target.
    virtual ControllerError controller_target_update(ControllerTargetHandle target, const XusbReport& report) = 0;
    // Unplugs and frees the target.
    virtual void controller_target_remove(ControllerTargetHandle target) = 0;
    virtual void controller_bus_disconnect() = 0;
};

// The process-wide desktop. Until install_default_desktop() or set_desktop() runs it is a
// RecordingDesktop, so code under test never touches a real desktop.
Desktop& desktop();
std::shared_ptr<Desktop> desktop_ptr();
// Replaces the process-wide desktop (start-up, tests). Returns the previous one.
std::shared_ptr<Desktop> set_desktop(std::shared_ptr<Desktop> instance);
// Start-up choice, made once: X11Desktop when a display can be opened; else nothing is installed and
// the result is empty (the program cannot work without a display).
std::shared_ptr<Desktop> install_default_desktop();

}  // namespace gestrel::platform
