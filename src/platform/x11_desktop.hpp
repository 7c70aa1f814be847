#pragma once
// The Linux desktop through X11: pointer, buttons, wheel and keys through XTest, monitors through
// RandR, the CLIPBOARD selection, dialogs in windows of their own, the X bell, xdg-open, and
// touch, pen and gamepad through uinput where /dev/uinput is writable.
//
// Desktop pixels: origin at the primary monitor's top-left corner, as on Windows; the X root
// window's origin is the virtual screen's top-left corner. Virtual keys type what they name on
// the server's keymap; a keysym that no key carries (and every Unicode record) is typed through a
// spare keycode mapped on the fly. Thread-safe: one mutex guards the connection.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace gestrel::platform {

class X11TextWindow;

class X11Clipboard;
class UinputTouchScreen;
class UinputPen;
class UinputGamepad;

class X11Desktop : public Desktop {
public:
    // None when the display cannot be opened or lacks the XTest extension. An empty name uses
    // DISPLAY.
    static std::shared_ptr<X11Desktop> open(const std::string& display_name = "");
    ~X11Desktop() override;

    const std::string& display_name() const { return _display_name; }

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
    std::string format_message(std::uint32_t error_code) override;
    bool last_error_said() override;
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
    struct Impl;
    explicit X11Desktop(std::unique_ptr<Impl> impl, std::string display_name);

    std::unique_ptr<Impl> _impl;
    std::string _display_name;
    std::mutex _text_window_mutex;
    std::unique_ptr<X11TextWindow> _text_window;  // made on first use
};

}  // namespace gestrel::platform
