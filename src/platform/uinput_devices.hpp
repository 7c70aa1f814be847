#pragma once
// Touch screen, pen and gamepad as Linux input devices made through /dev/uinput. Each device is
// made on first use and lives as long as its owner. Not thread-safe: the owner serialises calls.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/windows_types.hpp"

namespace gestrel::platform {

class UinputDevice {
public:
    UinputDevice() = default;
    UinputDevice(const UinputDevice&) = delete;
    UinputDevice& operator=(const UinputDevice&) = delete;
    ~UinputDevice();

    // Whether the device node can be opened for writing.
    static bool available(const std::string& node = "/dev/uinput");
    bool is_open() const { return _fd >= 0 || _capture; }

    // One input event as the kernel receives it.
    struct Event {
        std::uint16_t type;
        std::uint16_t code;
        std::int32_t value;
        friend bool operator==(const Event&, const Event&) = default;
    };
    // Keeps the events of each frame instead of writing them to a device (tests).
    void capture() { _capture = true; }
    const std::vector<Event>& captured() const { return _captured; }
    void clear_captured() { _captured.clear(); }

protected:
    // Opens the node, enables the events that `setup` asks for and creates the device.
    bool _open(const std::string& name, std::uint16_t product, void (*setup)(int fd, const Rect& area),
               const Rect& area);
    bool _emit(std::uint16_t type, std::uint16_t code, std::int32_t value);
    bool _sync();

private:
    int _fd = -1;
    bool _capture = false;
    std::vector<Event> _pending;
    std::vector<Event> _captured;
};

// Multi-touch screen covering `area` (root-window pixels); contacts are slots by pointerId.
class UinputTouchScreen : public UinputDevice {
public:
    bool open(const Rect& area, std::uint32_t max_contacts);
    // One frame; `origin` is added to every point (desktop to root coordinates).
    bool inject(std::span<const PointerTouchInfo> contacts, Point origin);

private:
    Rect _area;
    std::uint32_t _max_contacts = 0;
    std::int32_t _next_tracking_id = 1;
    std::uint32_t _down_mask = 0;
};

class UinputPen : public UinputDevice {
public:
    bool open(const Rect& area);
    bool inject(const PointerPenInfo& pen, Point origin);

private:
    Rect _area;
    bool _in_contact = false;
    bool _eraser = false;
};

// An Xbox-360-like gamepad: face, shoulder, start/back buttons, d-pad as a hat, two sticks and
// two triggers.
class UinputGamepad : public UinputDevice {
public:
    bool open();
    bool send(const XusbReport& report);
};

}  // namespace gestrel::platform
