/*
 * Supplies the shared vocabulary of input: fixed-width constants and plain records that compare
 * member by member. A caller fills a record and combines its flag bits, and a back end reads them;
 * the uinput devices, for instance, take PointerTouchInfo, PointerPenInfo and XusbReport and turn
 * them into kernel events. Touch and pen records both embed PointerInfo for id, flags and
 * position, while the tagged records Input and PointerTypeInfo name the member that counts in
 * `type`. The numbers equal those of Windows, so they must not be renumbered.
 */
#pragma once
// Values and records with the meaning Windows gives them: virtual-key codes, input flags, pointer
// flags, system-metric indices, message-box flags and the Xbox 360 report. Every back end of
// Desktop reads its arguments in these terms, so handlers express Windows call sequences exactly.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gestrel::platform {

// Serves both as a position and as an offset, such as the origin passed to the inject methods.
// Signed because a monitor left of or above the primary one has negative coordinates.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// Right and bottom are exclusive.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    // Needs no plus one, as right is exclusive: left 0 and right 1920 give 1920, with 1919 the
    // last column. Nothing is clamped, so swapped edges give a negative width.
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    // The half-open test means two rectangles that share an edge never both claim a point on it,
    // and an empty rectangle contains no point.
    bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    // The smallest rectangle holding both.
    Rect united(const Rect& o) const {
        // An empty rectangle is not skipped: {100, 100, 200, 200} united with a default Rect gives
        // {0, 0, 200, 200}. Start a running union from the first real rectangle, not from Rect{}.
        return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// ---- Virtual-key codes -------------------------------------------------------------------------
inline constexpr std::uint16_t VK_LBUTTON = 0x01;
// Mouse buttons share the number space of keys, so a virtual-key code is not necessarily a
// keyboard key.
inline constexpr std::uint16_t VK_RBUTTON = 0x02;
inline constexpr std::uint16_t VK_CANCEL = 0x03;
inline constexpr std::uint16_t VK_MBUTTON = 0x04;
inline constexpr std::uint16_t VK_BACK = 0x08;
inline constexpr std::uint16_t VK_TAB = 0x09;
inline constexpr std::uint16_t VK_CLEAR = 0x0C;
inline constexpr std::uint16_t VK_RETURN = 0x0D;
// These three name a modifier without its side; the sided codes start at VK_LSHIFT. VK_MENU is the
// Alt key.
inline constexpr std::uint16_t VK_SHIFT = 0x10;
inline constexpr std::uint16_t VK_CONTROL = 0x11;
inline constexpr std::uint16_t VK_MENU = 0x12;
inline constexpr std::uint16_t VK_PAUSE = 0x13;
// Caps Lock.
inline constexpr std::uint16_t VK_CAPITAL = 0x14;
inline constexpr std::uint16_t VK_KANA = 0x15;
// Same value as VK_KANA, the meaning depending on the keyboard's language. A switch cannot have a
// case for both.
inline constexpr std::uint16_t VK_HANGUL = 0x15;
inline constexpr std::uint16_t VK_JUNJA = 0x17;
inline constexpr std::uint16_t VK_FINAL = 0x18;
inline constexpr std::uint16_t VK_HANJA = 0x19;
// Shares its value with VK_HANJA in the same way.
inline constexpr std::uint16_t VK_KANJI = 0x19;
inline constexpr std::uint16_t VK_ESCAPE = 0x1B;
inline constexpr std::uint16_t VK_CONVERT = 0x1C;
inline constexpr std::uint16_t VK_NONCONVERT = 0x1D;
inline constexpr std::uint16_t VK_ACCEPT = 0x1E;
inline constexpr std::uint16_t VK_MODECHANGE = 0x1F;
inline constexpr std::uint16_t VK_SPACE = 0x20;
// VK_PRIOR is Page Up and VK_NEXT is Page Down.
inline constexpr std::uint16_t VK_PRIOR = 0x21;
inline constexpr std::uint16_t VK_NEXT = 0x22;
inline constexpr std::uint16_t VK_END = 0x23;
inline constexpr std::uint16_t VK_HOME = 0x24;
inline constexpr std::uint16_t VK_LEFT = 0x25;
inline constexpr std::uint16_t VK_UP = 0x26;
inline constexpr std::uint16_t VK_RIGHT = 0x27;
inline constexpr std::uint16_t VK_DOWN = 0x28;
inline constexpr std::uint16_t VK_SELECT = 0x29;
inline constexpr std::uint16_t VK_PRINT = 0x2A;
inline constexpr std::uint16_t VK_EXECUTE = 0x2B;
// The Print Screen key; VK_PRINT above is a different code.
inline constexpr std::uint16_t VK_SNAPSHOT = 0x2C;
inline constexpr std::uint16_t VK_INSERT = 0x2D;
inline constexpr std::uint16_t VK_DELETE = 0x2E;
inline constexpr std::uint16_t VK_HELP = 0x2F;
// '0'..'9' are 0x30..0x39 and 'A'..'Z' are 0x41..0x5A, as their ASCII codes.
inline constexpr std::uint16_t VK_LWIN = 0x5B;
inline constexpr std::uint16_t VK_RWIN = 0x5C;
inline constexpr std::uint16_t VK_APPS = 0x5D;
inline constexpr std::uint16_t VK_SLEEP = 0x5F;
// The digits are consecutive, so digit n is VK_NUMPAD0 + n: 7 is 0x60 + 7 = 0x67.
inline constexpr std::uint16_t VK_NUMPAD0 = 0x60;  // ..VK_NUMPAD9 = 0x69
inline constexpr std::uint16_t VK_NUMPAD9 = 0x69;
inline constexpr std::uint16_t VK_MULTIPLY = 0x6A;
inline constexpr std::uint16_t VK_ADD = 0x6B;
inline constexpr std::uint16_t VK_SEPARATOR = 0x6C;
inline constexpr std::uint16_t VK_SUBTRACT = 0x6D;
inline constexpr std::uint16_t VK_DECIMAL = 0x6E;
inline constexpr std::uint16_t VK_DIVIDE = 0x6F;
// Function key n is VK_F1 + n - 1: F12 is 0x70 + 11 = 0x7B.
inline constexpr std::uint16_t VK_F1 = 0x70;  // ..VK_F24 = 0x87
inline constexpr std::uint16_t VK_F12 = 0x7B;
inline constexpr std::uint16_t VK_F24 = 0x87;
inline constexpr std::uint16_t VK_NUMLOCK = 0x90;
inline constexpr std::uint16_t VK_SCROLL = 0x91;
// From here to VK_RMENU left and right alternate, left on the even code. Code that looks for a
// modifier must decide whether it accepts these, the unsided codes, or both.
inline constexpr std::uint16_t VK_LSHIFT = 0xA0;
inline constexpr std::uint16_t VK_RSHIFT = 0xA1;
inline constexpr std::uint16_t VK_LCONTROL = 0xA2;
inline constexpr std::uint16_t VK_RCONTROL = 0xA3;
inline constexpr std::uint16_t VK_LMENU = 0xA4;
inline constexpr std::uint16_t VK_RMENU = 0xA5;
inline constexpr std::uint16_t VK_BROWSER_BACK = 0xA6;
inline constexpr std::uint16_t VK_BROWSER_FORWARD = 0xA7;
inline constexpr std::uint16_t VK_BROWSER_REFRESH = 0xA8;
inline constexpr std::uint16_t VK_BROWSER_STOP = 0xA9;
inline constexpr std::uint16_t VK_BROWSER_SEARCH = 0xAA;
inline constexpr std::uint16_t VK_BROWSER_FAVORITES = 0xAB;
inline constexpr std::uint16_t VK_BROWSER_HOME = 0xAC;
inline constexpr std::uint16_t VK_VOLUME_MUTE = 0xAD;
inline constexpr std::uint16_t VK_VOLUME_DOWN = 0xAE;
inline constexpr std::uint16_t VK_VOLUME_UP = 0xAF;
inline constexpr std::uint16_t VK_MEDIA_NEXT_TRACK = 0xB0;
inline constexpr std::uint16_t VK_MEDIA_PREV_TRACK = 0xB1;
inline constexpr std::uint16_t VK_MEDIA_STOP = 0xB2;
inline constexpr std::uint16_t VK_MEDIA_PLAY_PAUSE = 0xB3;
inline constexpr std::uint16_t VK_LAUNCH_MAIL = 0xB4;
inline constexpr std::uint16_t VK_LAUNCH_MEDIA_SELECT = 0xB5;
inline constexpr std::uint16_t VK_LAUNCH_APP1 = 0xB6;
inline constexpr std::uint16_t VK_LAUNCH_APP2 = 0xB7;
// The characters noted beside these codes are those of the US layout; on another layout the same
// code can produce a different character.
inline constexpr std::uint16_t VK_OEM_1 = 0xBA;       // ;:
inline constexpr std::uint16_t VK_OEM_PLUS = 0xBB;    // =+
inline constexpr std::uint16_t VK_OEM_COMMA = 0xBC;   // ,<
inline constexpr std::uint16_t VK_OEM_MINUS = 0xBD;   // -_
inline constexpr std::uint16_t VK_OEM_PERIOD = 0xBE;  // .>
inline constexpr std::uint16_t VK_OEM_2 = 0xBF;       // /?
inline constexpr std::uint16_t VK_OEM_3 = 0xC0;       // `~
// Not contiguous with VK_OEM_3: the codes jump from 0xC0 to 0xDB, so a loop from VK_OEM_1 to
// VK_OEM_7 passes through values that are not in this group.
inline constexpr std::uint16_t VK_OEM_4 = 0xDB;       // [{
inline constexpr std::uint16_t VK_OEM_5 = 0xDC;       // \|
inline constexpr std::uint16_t VK_OEM_6 = 0xDD;       // ]}
inline constexpr std::uint16_t VK_OEM_7 = 0xDE;       // '"

// ---- MapVirtualKey translation kinds --------------------------------------------------------
inline constexpr std::uint32_t MAPVK_VK_TO_VSC = 0;
// The translation kinds are alternatives to compare with ==, not bits to combine.
inline constexpr std::uint32_t MAPVK_VSC_TO_VK = 1;
inline constexpr std::uint32_t MAPVK_VK_TO_CHAR = 2;
// Unlike MAPVK_VSC_TO_VK, this kind tells the left and right modifier keys apart.
inline constexpr std::uint32_t MAPVK_VSC_TO_VK_EX = 3;

// ---- SendInput records ----------------------------------------------------------------------
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t INPUT_HARDWARE = 2;

// Bits that may be combined in MouseInput::dwFlags. Press and release have separate bits, so a
// record with only a DOWN bit leaves the button held until one with the matching UP bit follows.
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
// Together with MOUSEEVENTF_ABSOLUTE, spreads the 0..65535 range over the whole virtual desktop
// instead of the primary monitor.
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;
// One wheel notch. Three notches towards the user are -3 * 120 = -360.
inline constexpr std::int32_t WHEEL_DELTA = 120;

// Marks a scan code that has the E0 prefix. It separates keys sharing a base code, such as right
// Ctrl from left Ctrl, both 0x1D.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
// There is no key-down bit: a record without this one is a press.
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

// Field meaning as in Windows: dx, dy relative counts, or 0..65535 normalised with
// MOUSEEVENTF_ABSOLUTE; mouseData carries the wheel amount (multiples of WHEEL_DELTA).
struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    // Signed, so turning the wheel back is simply a negative amount.
    std::int32_t mouseData = 0;
    std::uint32_t dwFlags = 0;
    // Zero leaves the time stamp to the system.
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
    friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

// wVk 0 with KEYEVENTF_SCANCODE: wScan is a set-1 scan code; KEYEVENTF_UNICODE: wScan is a UTF-16 unit.
struct KeyboardInput {
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    // A value of the caller's own that travels with the event, for example to recognise input it
    // injected itself.
    std::uintptr_t dwExtraInfo = 0;
    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One INPUT: `type` says which of the two members is meant.
struct Input {
    std::uint32_t type = INPUT_MOUSE;
    // Both members are stored side by side, not in a union, so equality also compares the one that
    // `type` does not select.
    MouseInput mi{};
    KeyboardInput ki{};

    // The factories leave the other member zeroed, so two inputs built from equal records compare
    // equal.
    static Input mouse(const MouseInput& m) { return Input{INPUT_MOUSE, m, {}}; }
    static Input keyboard(const KeyboardInput& k) { return Input{INPUT_KEYBOARD, {}, k}; }
    friend bool operator==(const Input&, const Input&) = default;
};

// ---- GetKeyState ----------------------------------------------------------------------------
// High bit (0x8000 when read as unsigned, negative as a short) while down; low bit toggled state.
inline constexpr std::int16_t KEY_STATE_DOWN = static_cast<std::int16_t>(0x8000);
// Independent of the down bit: Caps Lock held while it is on reads as 0x8001. Test each with a
// mask, not by comparing the whole value.
inline constexpr std::int16_t KEY_STATE_TOGGLED = 0x0001;

// ---- GetSystemMetrics indices ---------------------------------------------------------------
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
// The virtual screen's origin can be negative. The next two indices give its size, not its far
// edge: x -1920 with width 3840 ends at 1920.
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;

// ---- Monitors -------------------------------------------------------------------------------
using MonitorHandle = std::intptr_t;
inline constexpr std::uint32_t MONITORINFOF_PRIMARY = 0x1;

// Both rectangles are in virtual-screen coordinates, so they need not start at 0, 0.
struct MonitorInfo {
    Rect rcMonitor;
    Rect rcWork;  // the monitor less taskbars and docked bars
    // Test for MONITORINFOF_PRIMARY to find the primary monitor.
    std::uint32_t dwFlags = 0;
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// ---- Pointer, touch and pen injection -------------------------------------------------------
inline constexpr std::uint32_t PT_POINTER = 1;
// Values for PointerInfo::pointerType and PointerTypeInfo::type; they are numbers, not bits.
inline constexpr std::uint32_t PT_TOUCH = 2;
inline constexpr std::uint32_t PT_PEN = 3;
inline constexpr std::uint32_t PT_MOUSE = 4;

inline constexpr std::uint32_t TOUCH_FEEDBACK_DEFAULT = 1;
inline constexpr std::uint32_t TOUCH_FEEDBACK_INDIRECT = 2;
inline constexpr std::uint32_t TOUCH_FEEDBACK_NONE = 3;
inline constexpr std::uint32_t POINTER_FEEDBACK_DEFAULT = 1;

inline constexpr std::uint32_t POINTER_FLAG_NONE = 0;
inline constexpr std::uint32_t POINTER_FLAG_NEW = 0x1;
// In range without INCONTACT is a hovering pen, which UinputPen::inject reports with pressure 0
// and BTN_TOUCH 0.
inline constexpr std::uint32_t POINTER_FLAG_INRANGE = 0x2;
inline constexpr std::uint32_t POINTER_FLAG_INCONTACT = 0x4;
// DOWN, UPDATE and UP mark the step a contact is taking, while INRANGE and INCONTACT describe its
// state. The uinput devices look at UP first, so it wins over the other bits in the same record.
inline constexpr std::uint32_t POINTER_FLAG_DOWN = 0x10000;
inline constexpr std::uint32_t POINTER_FLAG_UPDATE = 0x20000;
inline constexpr std::uint32_t POINTER_FLAG_UP = 0x40000;

inline constexpr std::uint32_t TOUCH_FLAG_NONE = 0;
inline constexpr std::uint32_t TOUCH_MASK_NONE = 0;
// Mask bits state which optional fields of a touch record hold data, so that a zero can be told
// from a value not given.
inline constexpr std::uint32_t TOUCH_MASK_CONTACTAREA = 0x1;
inline constexpr std::uint32_t TOUCH_MASK_ORIENTATION = 0x2;
inline constexpr std::uint32_t TOUCH_MASK_PRESSURE = 0x4;
inline constexpr std::uint32_t TOUCH_MASK_ALL = TOUCH_MASK_CONTACTAREA | TOUCH_MASK_ORIENTATION | TOUCH_MASK_PRESSURE;

inline constexpr std::uint32_t PEN_FLAG_NONE = 0;
inline constexpr std::uint32_t PEN_FLAG_BARREL = 0x1;
inline constexpr std::uint32_t PEN_FLAG_INVERTED = 0x2;
// The one bit from which UinputPen::inject chooses between the rubber and the pen tool.
inline constexpr std::uint32_t PEN_FLAG_ERASER = 0x4;
inline constexpr std::uint32_t PEN_MASK_NONE = 0;
// Without this bit UinputPen::inject ignores the pressure field and uses 512 while in contact.
inline constexpr std::uint32_t PEN_MASK_PRESSURE = 0x1;
inline constexpr std::uint32_t PEN_MASK_ROTATION = 0x2;
inline constexpr std::uint32_t PEN_MASK_TILT_X = 0x4;
inline constexpr std::uint32_t PEN_MASK_TILT_Y = 0x8;

// The members a synthetic pointer carries; the rest of the Windows record is always zero here.
struct PointerInfo {
    std::uint32_t pointerType = 0;
    // Identifies a contact from its DOWN to its UP. UinputTouchScreen uses it directly as the slot
    // number and refuses the frame if it is not below the contact limit; with 10 contacts the ids
    // are 0..9.
    std::uint32_t pointerId = 0;
    std::uint32_t frameId = 0;
    std::uint32_t pointerFlags = 0;
    // In desktop pixels; the inject methods add their origin to reach root-window coordinates.
    Point ptPixelLocation;
    std::uint32_t dwTime = 0;
    friend bool operator==(const PointerInfo&, const PointerInfo&) = default;
};

// UinputTouchScreen::inject reads only pointerInfo and pressure from this record.
struct PointerTouchInfo {
    PointerInfo pointerInfo;
    std::uint32_t touchFlags = 0;
    std::uint32_t touchMask = 0;
    Rect rcContact;
    Rect rcContactRaw;
    std::uint32_t orientation = 0;
    std::uint32_t pressure = 0;
    friend bool operator==(const PointerTouchInfo&, const PointerTouchInfo&) = default;
};

struct PointerPenInfo {
    PointerInfo pointerInfo;
    std::uint32_t penFlags = 0;
    std::uint32_t penMask = 0;
    // Ranges from 0 to 1024; UinputPen::inject clamps anything larger.
    std::uint32_t pressure = 0;
    // Degrees clockwise, 0 to 359.
    std::uint32_t rotation = 0;
    // Degrees from -90 to 90, positive to the right; tiltY is positive towards the user.
    std::int32_t tiltX = 0;
    std::int32_t tiltY = 0;
    friend bool operator==(const PointerPenInfo&, const PointerPenInfo&) = default;
};

// POINTER_TYPE_INFO: `type` (PT_TOUCH or PT_PEN) says which member is meant.
struct PointerTypeInfo {
    std::uint32_t type = PT_PEN;
    // As in Input, both members exist at once and both take part in the comparison.
    PointerTouchInfo touchInfo{};
    PointerPenInfo penInfo{};
    friend bool operator==(const PointerTypeInfo&, const PointerTypeInfo&) = default;
};

using PointerDeviceHandle = std::intptr_t;  // 0: no device

// ---- Error codes (GetLastError) ---------------------------------------------------------------
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_NOT_READY = 21;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

// ---- Message boxes ----------------------------------------------------------------------------
inline constexpr std::uint32_t MB_OK = 0x0;
// The low four bits hold one choice of buttons, not separate flags; the icon occupies the next
// four. MB_YESNO | MB_ICONWARNING is 0x34.
inline constexpr std::uint32_t MB_OKCANCEL = 0x1;
inline constexpr std::uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr std::uint32_t MB_YESNO = 0x4;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;
// Includes the bit of MB_ICONERROR, so mask with 0xF0 and compare: 0x30 & 0x10 is nonzero for a
// warning too.
inline constexpr std::uint32_t MB_ICONWARNING = 0x30;
inline constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr std::uint32_t MB_SETFOREGROUND = 0x10000;
inline constexpr std::uint32_t MB_TOPMOST = 0x40000;
// Answers of a message box. They are numbered apart from the button sets, so MB_OKCANCEL and IDOK
// are both 1 but unrelated.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// ---- Virtual Xbox 360 controller ------------------------------------------------------------
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_UP = 0x0001;
// Each direction has its own bit, so diagonals set two. UinputGamepad::send folds the four bits
// into two hat axes.
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_DOWN = 0x0002;
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_LEFT = 0x0004;
inline constexpr std::uint16_t XUSB_GAMEPAD_DPAD_RIGHT = 0x0008;
inline constexpr std::uint16_t XUSB_GAMEPAD_START = 0x0010;
inline constexpr std::uint16_t XUSB_GAMEPAD_BACK = 0x0020;
// The THUMB bits are the sticks pressed in as buttons; the deflection is in the sThumb fields of
// XusbReport.
inline constexpr std::uint16_t XUSB_GAMEPAD_LEFT_THUMB = 0x0040;
inline constexpr std::uint16_t XUSB_GAMEPAD_RIGHT_THUMB = 0x0080;
inline constexpr std::uint16_t XUSB_GAMEPAD_LEFT_SHOULDER = 0x0100;
inline constexpr std::uint16_t XUSB_GAMEPAD_RIGHT_SHOULDER = 0x0200;
inline constexpr std::uint16_t XUSB_GAMEPAD_GUIDE = 0x0400;
// The bits skip 0x0800, so a button's bit cannot be worked out from its place in this list.
inline constexpr std::uint16_t XUSB_GAMEPAD_A = 0x1000;
inline constexpr std::uint16_t XUSB_GAMEPAD_B = 0x2000;
inline constexpr std::uint16_t XUSB_GAMEPAD_X = 0x4000;
inline constexpr std::uint16_t XUSB_GAMEPAD_Y = 0x8000;

// A snapshot of the whole pad, not a change: a button whose bit is missing is released. The
// default value is a pad at rest.
struct XusbReport {
    std::uint16_t wButtons = 0;
    // 0 is released and 255 fully pulled.
    std::uint8_t bLeftTrigger = 0;
    std::uint8_t bRightTrigger = 0;
    std::int16_t sThumbLX = 0;
    // Positive is up, the reverse of the Linux axis, hence the negation in UinputGamepad::send.
    // The range is uneven, -32768 to 32767, so a plain sign change can overflow 16 bits.
    std::int16_t sThumbLY = 0;
    std::int16_t sThumbRX = 0;
    std::int16_t sThumbRY = 0;
    friend bool operator==(const XusbReport&, const XusbReport&) = default;
};

// Result codes of the controller bus, named as the client library names them.
enum class ControllerError : std::uint32_t {
    // Success is not zero, so compare with `none`; a value-initialised ControllerError is 0 and
    // matches no enumerator.
    none = 0x20000000,
    bus_not_found = 0xE0000001,
    no_free_slot = 0xE0000002,
    invalid_target = 0xE0000003,
    removal_failed = 0xE0000004,
    already_connected = 0xE0000005,
    target_uninitialized = 0xE0000006,
    target_not_plugged_in = 0xE0000007,
    bus_version_mismatch = 0xE0000008,
    bus_access_failed = 0xE0000009,
    // The values go from 0xE0000009 straight to 0xE0000010, so the low byte does not work as a
    // dense table index.
    callback_already_registered = 0xE0000010,
    callback_not_found = 0xE0000011,
    bus_already_connected = 0xE0000012,
    bus_invalid_handle = 0xE0000013,
    xusb_userindex_out_of_range = 0xE0000014,
    invalid_parameter = 0xE0000015,
    not_supported = 0xE0000016,
};

// "VIGEM_ERROR_NONE", "VIGEM_ERROR_BUS_NOT_FOUND", ...: the text an error carries.
std::string controller_error_name(ControllerError error);

using ControllerTargetHandle = std::intptr_t;  // 0: no target

}  // namespace gestrel::platform
