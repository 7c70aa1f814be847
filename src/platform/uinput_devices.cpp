/*
 * Presents virtual touch, pen and gamepad input through Linux uinput. A public open passes a setup
 * callback to UinputDevice::_open, which declares the device's events and axis ranges and then
 * creates it. Each inject or send call translates one Windows-style record, or a batch of touch
 * contacts, into events queued by _emit, and _sync closes the frame and writes it out or, in
 * capture mode, stores it. Contact and tool state is kept between calls, so the order of frames
 * matters.
 */
#include "platform/uinput_devices.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace gestrel::platform {

namespace {

// Enables one absolute axis and gives its inclusive range. The kernel accepts this only before
// UI_DEV_CREATE, so it belongs in the setup callbacks.
void abs_setup(int fd, std::uint16_t code, std::int32_t min, std::int32_t max) {
    uinput_abs_setup abs{};
    abs.code = code;
    abs.absinfo.minimum = min;
    abs.absinfo.maximum = max;
    ::ioctl(fd, UI_SET_ABSBIT, code);
    ::ioctl(fd, UI_ABS_SETUP, &abs);
}

// The ranges declared here must cover what UinputTouchScreen::inject sends.
void setup_touch(int fd, const Rect& area) {
    ::ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ::ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH);
    ::ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ::ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
    // Positions run from 0 to size minus 1, so a width of 1920 gives 0..1919. The floor of 1 keeps
    // the maximum above the minimum for an empty or one-pixel area.
    abs_setup(fd, ABS_X, 0, std::max(1, area.width() - 1));
    abs_setup(fd, ABS_Y, 0, std::max(1, area.height() - 1));
    // Ten slots, matching the limit of 10 contacts set in UinputTouchScreen::open.
    abs_setup(fd, ABS_MT_SLOT, 0, 9);
    // Matches the 0xFFFF mask on new ids; the -1 that inject sends is the protocol's release
    // marker, not an id in this range.
    abs_setup(fd, ABS_MT_TRACKING_ID, 0, 65535);
    abs_setup(fd, ABS_MT_POSITION_X, 0, std::max(1, area.width() - 1));
    abs_setup(fd, ABS_MT_POSITION_Y, 0, std::max(1, area.height() - 1));
    abs_setup(fd, ABS_MT_PRESSURE, 0, 32767);
}

void setup_pen(int fd, const Rect& area) {
    ::ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ::ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH);
    ::ioctl(fd, UI_SET_KEYBIT, BTN_TOOL_PEN);
    ::ioctl(fd, UI_SET_KEYBIT, BTN_TOOL_RUBBER);
    ::ioctl(fd, UI_SET_KEYBIT, BTN_STYLUS);
    ::ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ::ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
    abs_setup(fd, ABS_X, 0, std::max(1, area.width() - 1));
    abs_setup(fd, ABS_Y, 0, std::max(1, area.height() - 1));
    // Same ceiling as the pressure clamp in UinputPen::inject.
    abs_setup(fd, ABS_PRESSURE, 0, 1024);
}

void setup_gamepad(int fd, const Rect&) {
    ::ioctl(fd, UI_SET_EVBIT, EV_KEY);
    // The kernel drops events for codes that were not enabled, so a button added to the table in
    // UinputGamepad::send needs its code here too.
    for (int key :
         {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_START, BTN_SELECT, BTN_THUMBL, BTN_THUMBR, BTN_MODE})
        ::ioctl(fd, UI_SET_KEYBIT, key);
    ::ioctl(fd, UI_SET_EVBIT, EV_ABS);
    for (int axis : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) abs_setup(fd, static_cast<std::uint16_t>(axis), -32768, 32767);
    abs_setup(fd, ABS_Z, 0, 255);
    abs_setup(fd, ABS_RZ, 0, 255);
    // The d-pad is two three-state axes: -1, 0 or 1.
    abs_setup(fd, ABS_HAT0X, -1, 1);
    abs_setup(fd, ABS_HAT0Y, -1, 1);
}

}  // namespace

UinputDevice::~UinputDevice() {
    if (_fd >= 0) {
        ::ioctl(_fd, UI_DEV_DESTROY);
        ::close(_fd);
    }
}

bool UinputDevice::available(const std::string& node) { return ::access(node.c_str(), W_OK) == 0; }

bool UinputDevice::_open(const std::string& name, std::uint16_t product, void (*setup)(int, const Rect&),
                         const Rect& area) {
    // A repeated call, or one in capture mode, succeeds without touching the node.
    if (_fd >= 0 || _capture) return true;
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Has to precede UI_DEV_CREATE, after which the event set is fixed.
    setup(fd, area);
    uinput_setup dev{};
    dev.id.bustype = BUS_VIRTUAL;
    dev.id.vendor = 0x1209;  // pid.codes open-source vendor id
    dev.id.product = product;
    // At most size minus 1 bytes are copied into a zeroed struct, so a long name is cut but still
    // terminated.
    std::strncpy(dev.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(fd, UI_DEV_SETUP, &dev) < 0 || ::ioctl(fd, UI_DEV_CREATE) < 0) {
        ::close(fd);
        return false;
    }
    // Stored only once creation has succeeded; after a failure is_open() stays false and a later
    // call starts afresh.
    _fd = fd;
    return true;
}

// Only queues the event and always returns true; nothing reaches the device before _sync.
bool UinputDevice::_emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    _pending.push_back({type, code, value});
    return true;
}

// Ends the frame: all its events go out in one write.
bool UinputDevice::_sync() {
    _emit(EV_SYN, SYN_REPORT, 0);
    // The captured frame includes its closing SYN_REPORT, so tests must expect that event as well.
    if (_capture) {
        _captured.insert(_captured.end(), _pending.begin(), _pending.end());
        _pending.clear();
        return true;
    }
    std::vector<input_event> events(_pending.size());
    for (std::size_t i = 0; i < _pending.size(); ++i) {
        events[i].type = _pending[i].type;
        events[i].code = _pending[i].code;
        events[i].value = _pending[i].value;
    }
    // Cleared before the write, so a frame that fails is dropped and not sent again with the next
    // one.
    _pending.clear();
    const auto bytes = static_cast<ssize_t>(events.size() * sizeof(input_event));
    // A partial write counts as failure.
    return _fd >= 0 && ::write(_fd, events.data(), static_cast<std::size_t>(bytes)) == bytes;
}

bool UinputTouchScreen::open(const Rect& area, std::uint32_t max_contacts) {
    _area = area;
    // The cap keeps ids within the declared slots and the bits of _down_mask.
    _max_contacts = std::min<std::uint32_t>(max_contacts, 10);
    return _open("Gestrel touch screen", 1, setup_touch, area);
}

bool UinputTouchScreen::inject(std::span<const PointerTouchInfo> contacts, Point origin) {
    if (!is_open() || contacts.empty()) return false;
    // All ids are checked before the first _emit, so a refusal leaves the queue and _down_mask
    // untouched.
    for (const auto& c : contacts)
        if (c.pointerInfo.pointerId >= _max_contacts) return false;  // refused whole, as Windows does
    bool ok = true;
    for (const auto& c : contacts) {
        const auto& p = c.pointerInfo;
        const std::uint32_t bit = 1u << p.pointerId;
        ok &= _emit(EV_ABS, ABS_MT_SLOT, static_cast<std::int32_t>(p.pointerId));
        // Tracking id -1 frees the slot; a lifted contact sends no position.
        if (p.pointerFlags & POINTER_FLAG_UP) {
            ok &= _emit(EV_ABS, ABS_MT_TRACKING_ID, -1);
            _down_mask &= ~bit;
            continue;
        }
        // A contact first seen without the DOWN flag still gets a new tracking id, since its bit
        // is not yet set.
        if ((p.pointerFlags & POINTER_FLAG_DOWN) || !(_down_mask & bit)) {
            ok &= _emit(EV_ABS, ABS_MT_TRACKING_ID, _next_tracking_id++ & 0xFFFF);
            _down_mask |= bit;
        }
        // Desktop to root to device coordinates: x 100 with origin 1920 and area left 1920 gives
        // 100.
        const int x = p.ptPixelLocation.x + origin.x - _area.left;
        const int y = p.ptPixelLocation.y + origin.y - _area.top;
        ok &= _emit(EV_ABS, ABS_MT_POSITION_X, x);
        ok &= _emit(EV_ABS, ABS_MT_POSITION_Y, y);
        ok &= _emit(EV_ABS, ABS_MT_PRESSURE, static_cast<std::int32_t>(std::min<std::uint32_t>(c.pressure, 32767)));
        // Contact 0 alone also drives the single-touch axes, for readers that ignore slots.
        if (p.pointerId == 0) {
            ok &= _emit(EV_ABS, ABS_X, x);
            ok &= _emit(EV_ABS, ABS_Y, y);
        }
    }
    // Stays 1 until the last contact lifts: with ids 0 and 2 down the mask is 5, and lifting 0
    // leaves 4.
    ok &= _emit(EV_KEY, BTN_TOUCH, _down_mask != 0 ? 1 : 0);
    ok &= _sync();
    return ok;
}

bool UinputPen::open(const Rect& area) {
    _area = area;
    return _open("Gestrel pen", 2, setup_pen, area);
}

bool UinputPen::inject(const PointerPenInfo& pen, Point origin) {
    if (!is_open()) return false;
    const auto flags = pen.pointerInfo.pointerFlags;
    bool ok = true;
    const bool eraser = (pen.penFlags & PEN_FLAG_ERASER) != 0;
    if (flags & POINTER_FLAG_UP) {
        ok &= _emit(EV_KEY, BTN_TOUCH, 0);
        ok &= _emit(EV_ABS, ABS_PRESSURE, 0);
        // Releases the tool remembered from the previous frames, whatever this record's eraser
        // flag says.
        ok &= _emit(EV_KEY, _eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 0);
        _in_contact = false;
        return ok && _sync();
    }
    if (_in_contact && eraser != _eraser) ok &= _emit(EV_KEY, _eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 0);
    _eraser = eraser;
    ok &= _emit(EV_KEY, eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 1);
    ok &= _emit(EV_ABS, ABS_X, pen.pointerInfo.ptPixelLocation.x + origin.x - _area.left);
    ok &= _emit(EV_ABS, ABS_Y, pen.pointerInfo.ptPixelLocation.y + origin.y - _area.top);
    const bool contact = (flags & POINTER_FLAG_INCONTACT) != 0;
    // A pen that reports no pressure gets 512, half the range, so its contact does not look
    // weightless.
    const auto pressure = (pen.penMask & PEN_MASK_PRESSURE) ? std::min<std::uint32_t>(pen.pressure, 1024) : 512;
    // While hovering, pressure is 0 but the tool key stays 1, which tells readers the pen is near.
    ok &= _emit(EV_ABS, ABS_PRESSURE, contact ? static_cast<std::int32_t>(pressure) : 0);
    ok &= _emit(EV_KEY, BTN_TOUCH, contact ? 1 : 0);
    _in_contact = contact;
    return ok && _sync();
}

bool UinputGamepad::open() { return _open("Gestrel Xbox 360 pad", 3, setup_gamepad, Rect{}); }

// Sends the complete pad state on each call; the kernel filters out values that have not changed.
bool UinputGamepad::send(const XusbReport& r) {
    if (!is_open()) return false;
    const std::pair<std::uint16_t, int> buttons[] = {
        {XUSB_GAMEPAD_A, BTN_A},
        {XUSB_GAMEPAD_B, BTN_B},
        {XUSB_GAMEPAD_X, BTN_X},
        {XUSB_GAMEPAD_Y, BTN_Y},
        {XUSB_GAMEPAD_LEFT_SHOULDER, BTN_TL},
        {XUSB_GAMEPAD_RIGHT_SHOULDER, BTN_TR},
        {XUSB_GAMEPAD_START, BTN_START},
        {XUSB_GAMEPAD_BACK, BTN_SELECT},
        {XUSB_GAMEPAD_LEFT_THUMB, BTN_THUMBL},
        {XUSB_GAMEPAD_RIGHT_THUMB, BTN_THUMBR},
        {XUSB_GAMEPAD_GUIDE, BTN_MODE},
    };
    bool ok = true;
    for (const auto& [bit, code] : buttons)
        ok &= _emit(EV_KEY, static_cast<std::uint16_t>(code), (r.wButtons & bit) ? 1 : 0);
    // Opposite directions cancel: left and right together give 0.
    const int hat_x =
        ((r.wButtons & XUSB_GAMEPAD_DPAD_RIGHT) ? 1 : 0) - ((r.wButtons & XUSB_GAMEPAD_DPAD_LEFT) ? 1 : 0);
    const int hat_y = ((r.wButtons & XUSB_GAMEPAD_DPAD_DOWN) ? 1 : 0) - ((r.wButtons & XUSB_GAMEPAD_DPAD_UP) ? 1 : 0);
    ok &= _emit(EV_ABS, ABS_HAT0X, hat_x);
    ok &= _emit(EV_ABS, ABS_HAT0Y, hat_y);
    // The report's y axes grow upwards, the device's downwards.
    ok &= _emit(EV_ABS, ABS_X, r.sThumbLX);
    // Negating -32768 gives 32768, one past the axis, so it is clamped to 32767. The widening to
    // int comes first so that the negated value fits.
    ok &= _emit(EV_ABS, ABS_Y, std::clamp(-static_cast<int>(r.sThumbLY), -32768, 32767));
    ok &= _emit(EV_ABS, ABS_RX, r.sThumbRX);
    ok &= _emit(EV_ABS, ABS_RY, std::clamp(-static_cast<int>(r.sThumbRY), -32768, 32767));
    ok &= _emit(EV_ABS, ABS_Z, r.bLeftTrigger);
    ok &= _emit(EV_ABS, ABS_RZ, r.bRightTrigger);
    return ok && _sync();
}

}  // namespace gestrel::platform
