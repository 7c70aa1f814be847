/*
 * Answers keyboard translation questions from constant tables of the US layout, without asking the
 * system which layout is in use. One table pairs virtual keys with scan codes and is searched in
 * both directions; a second pairs punctuation keys with their plain and shifted characters and
 * also serves both ways. Several keys share a scan code, so the reverse search relies on special
 * cases, exclusions and table order to settle on one of them. Nothing is stored between calls, so
 * the functions need no lock.
 */
#include "platform/keyboard_layout.hpp"

#include <array>
#include <utility>

#include "platform/windows_types.hpp"

namespace gestrel::platform {

namespace {

// Codes repeat across entries: VK_HOME and VK_NUMPAD0 + 7 both hold 0x47, and the three Control
// codes hold 0x1D. Going from vk to scan therefore loses the side and the 0xE0 prefix, which
// is_extended and vk_from_scan account for.
struct KeyScan {
    std::uint16_t vk;
    std::uint16_t scan;
};

// Virtual key to set-1 make code (without the 0xE0 prefix of extended keys).
constexpr KeyScan kScanCodes[] = {
    {VK_ESCAPE, 0x01},
    {'1', 0x02},
    {'2', 0x03},
    {'3', 0x04},
    {'4', 0x05},
    {'5', 0x06},
    {'6', 0x07},
    {'7', 0x08},
    {'8', 0x09},
    {'9', 0x0A},
    {'0', 0x0B},
    {VK_OEM_MINUS, 0x0C},
    {VK_OEM_PLUS, 0x0D},
    {VK_BACK, 0x0E},
    {VK_TAB, 0x0F},
    {'Q', 0x10},
    {'W', 0x11},
    {'E', 0x12},
    {'R', 0x13},
    {'T', 0x14},
    {'Y', 0x15},
    {'U', 0x16},
    {'I', 0x17},
    {'O', 0x18},
    {'P', 0x19},
    {VK_OEM_4, 0x1A},
    {VK_OEM_6, 0x1B},
    {VK_RETURN, 0x1C},
    {VK_CONTROL, 0x1D},
    {VK_LCONTROL, 0x1D},
    {VK_RCONTROL, 0x1D},
    {'A', 0x1E},
    {'S', 0x1F},
    {'D', 0x20},
    {'F', 0x21},
    {'G', 0x22},
    {'H', 0x23},
    {'J', 0x24},
    {'K', 0x25},
    {'L', 0x26},
    {VK_OEM_1, 0x27},
    {VK_OEM_7, 0x28},
    {VK_OEM_3, 0x29},
    {VK_SHIFT, 0x2A},
    {VK_LSHIFT, 0x2A},
    {VK_OEM_5, 0x2B},
    {'Z', 0x2C},
    {'X', 0x2D},
    {'C', 0x2E},
    {'V', 0x2F},
    {'B', 0x30},
    {'N', 0x31},
    {'M', 0x32},
    {VK_OEM_COMMA, 0x33},
    {VK_OEM_PERIOD, 0x34},
    {VK_OEM_2, 0x35},
    {VK_RSHIFT, 0x36},
    {VK_MULTIPLY, 0x37},
    {VK_MENU, 0x38},
    {VK_LMENU, 0x38},
    {VK_RMENU, 0x38},
    {VK_SPACE, 0x39},
    {VK_CAPITAL, 0x3A},
    {VK_F1, 0x3B},
    {VK_F1 + 1, 0x3C},
    {VK_F1 + 2, 0x3D},
    {VK_F1 + 3, 0x3E},
    {VK_F1 + 4, 0x3F},
    {VK_F1 + 5, 0x40},
    {VK_F1 + 6, 0x41},
    {VK_F1 + 7, 0x42},
    {VK_F1 + 8, 0x43},
    {VK_F1 + 9, 0x44},
    {VK_NUMLOCK, 0x45},
    {VK_SCROLL, 0x46},
    {VK_HOME, 0x47},
    {VK_UP, 0x48},
    {VK_PRIOR, 0x49},
    {VK_SUBTRACT, 0x4A},
    {VK_LEFT, 0x4B},
    {VK_CLEAR, 0x4C},
    {VK_RIGHT, 0x4D},
    {VK_ADD, 0x4E},
    {VK_END, 0x4F},
    {VK_DOWN, 0x50},
    {VK_NEXT, 0x51},
    {VK_INSERT, 0x52},
    {VK_DELETE, 0x53},
    {VK_SNAPSHOT, 0x54},
    {VK_F1 + 10, 0x57},
    {VK_F1 + 11, 0x58},
    {VK_LWIN, 0x5B},
    {VK_RWIN, 0x5C},
    {VK_APPS, 0x5D},
    {VK_SLEEP, 0x5F},
    {VK_NUMPAD0 + 7, 0x47},
    {VK_NUMPAD0 + 8, 0x48},
    {VK_NUMPAD0 + 9, 0x49},
    {VK_NUMPAD0 + 4, 0x4B},
    {VK_NUMPAD0 + 5, 0x4C},
    {VK_NUMPAD0 + 6, 0x4D},
    {VK_NUMPAD0 + 1, 0x4F},
    {VK_NUMPAD0 + 2, 0x50},
    {VK_NUMPAD0 + 3, 0x51},
    {VK_NUMPAD0, 0x52},
    {VK_DECIMAL, 0x53},
    {VK_DIVIDE, 0x35},
    {VK_PAUSE, 0x45},
    {VK_F1 + 12, 0x64},
    {VK_F1 + 13, 0x65},
};

// Scan code back to the virtual key a keyboard reports for it (main block, navigation on the pad).
std::uint16_t scan_to_vk(std::uint16_t scan) {
    // The table lists the neutral modifier ahead of its sided forms, so a plain search for 0x1D
    // would give VK_CONTROL. These cases name the sided key first; MAPVK_VSC_TO_VK folds it back
    // to neutral afterwards.
    switch (scan) {
        case 0x1D: return VK_LCONTROL;
        case 0x2A: return VK_LSHIFT;
        case 0x36: return VK_RSHIFT;
        case 0x38: return VK_LMENU;
        default: break;
    }
    for (const auto& k : kScanCodes) {
        // Passes over the keypad keys and VK_PAUSE, which repeat codes of other entries, so the
        // answer does not hang on their place in the table: 0x35 gives VK_OEM_2, not VK_DIVIDE,
        // and 0x45 gives VK_NUMLOCK, not VK_PAUSE.
        if (k.scan == scan && (k.vk < VK_NUMPAD0 || k.vk > VK_NUMPAD9) && k.vk != VK_DECIMAL && k.vk != VK_DIVIDE &&
            k.vk != VK_PAUSE)
            return k.vk;
    }
    return 0;
}

std::uint16_t side_neutral(std::uint16_t vk) {
    switch (vk) {
        case VK_LSHIFT:
        case VK_RSHIFT: return VK_SHIFT;
        case VK_LCONTROL:
        case VK_RCONTROL: return VK_CONTROL;
        case VK_LMENU:
        case VK_RMENU: return VK_MENU;
        default: return vk;
    }
}

// Unshifted and shifted characters of the punctuation keys.
constexpr std::array<std::pair<std::uint16_t, std::pair<char, char>>, 11> kPunctuation{{
    {VK_OEM_1, {';', ':'}},
    {VK_OEM_PLUS, {'=', '+'}},
    {VK_OEM_COMMA, {',', '<'}},
    {VK_OEM_MINUS, {'-', '_'}},
    {VK_OEM_PERIOD, {'.', '>'}},
    {VK_OEM_2, {'/', '?'}},
    {VK_OEM_3, {'`', '~'}},
    {VK_OEM_4, {'[', '{'}},
    {VK_OEM_5, {'\\', '|'}},
    {VK_OEM_6, {']', '}'}},
    {VK_OEM_7, {'\'', '"'}},
}};

// Indexed by the digit on the key: position 2 holds '@', which is Shift with the 2 key.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

// Gives the unshifted character, except that letters come back as capitals because their
// virtual-key codes equal the ASCII capitals. Keys that type nothing, such as VK_F1, give 0.
std::uint32_t vk_to_char(std::uint16_t vk) {
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return vk;
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return '0' + (vk - VK_NUMPAD0);
    for (const auto& [key, chars] : kPunctuation)
        if (key == vk) return static_cast<unsigned char>(chars.first);
    switch (vk) {
        case VK_SPACE: return ' ';
        case VK_BACK: return 8;
        case VK_TAB: return 9;
        case VK_RETURN: return 13;
        case VK_ESCAPE: return 27;
        case VK_MULTIPLY: return '*';
        case VK_ADD: return '+';
        case VK_SUBTRACT: return '-';
        case VK_DECIMAL: return '.';
        case VK_DIVIDE: return '/';
        default: return 0;
    }
}

}  // namespace

std::uint32_t KeyboardLayout::map_virtual_key(std::uint32_t code, std::uint32_t map_type) {
    switch (map_type) {
        case MAPVK_VK_TO_VSC:
            for (const auto& k : kScanCodes)
                if (k.vk == code) return k.scan;
            return 0;
        // Works in two steps: 0x36 first becomes VK_RSHIFT, then VK_SHIFT. The _EX kind stops
        // after the first step and so keeps the side.
        case MAPVK_VSC_TO_VK: return side_neutral(scan_to_vk(static_cast<std::uint16_t>(code)));
        case MAPVK_VSC_TO_VK_EX: return scan_to_vk(static_cast<std::uint16_t>(code));
        case MAPVK_VK_TO_CHAR: return vk_to_char(static_cast<std::uint16_t>(code));
        default: return 0;
    }
}

// Puts the modifier bits above the virtual key: 'a' gives 0x41, 'A' gives 0x141 and '!' gives
// 0x131. The -1 for an unmapped character cannot be mistaken for a key, since mapped results are
// positive.
std::int16_t KeyboardLayout::vk_key_scan(char16_t ch) {
    constexpr int shift = 0x100;
    constexpr int ctrl = 0x200;
    const auto result = [](int v) { return static_cast<std::int16_t>(v); };
    if (ch >= 'a' && ch <= 'z') return result(ch - 'a' + 'A');
    if (ch >= 'A' && ch <= 'Z') return result(shift | ch);
    if (ch >= '0' && ch <= '9') return result(ch);
    // Stops at ten so that the closing zero of the string is not compared; otherwise character 0
    // would match it instead of reaching the -1 at the end.
    for (int d = 0; d < 10; ++d)
        if (ch == static_cast<char16_t>(kShiftedDigits[d])) return result(shift | ('0' + d));
    for (const auto& [key, chars] : kPunctuation) {
        if (ch == static_cast<char16_t>(chars.first)) return result(key);
        if (ch == static_cast<char16_t>(chars.second)) return result(shift | key);
    }
    // Must stay ahead of the range test that follows: 8, 9, 10 and 13 also lie between 1 and 26
    // and would otherwise come out as Ctrl with H, I, J and M.
    switch (ch) {
        case u' ': return result(VK_SPACE);
        case 8: return result(VK_BACK);
        case 9: return result(VK_TAB);
        case 13: return result(VK_RETURN);
        case 10: return result(ctrl | VK_RETURN);
        case 27: return result(ctrl | VK_OEM_4);
        case 28: return result(ctrl | VK_OEM_5);
        case 29: return result(ctrl | VK_OEM_6);
        case 127: return result(ctrl | VK_BACK);
        default: break;
    }
    // Control characters count along the alphabet: 3 becomes Ctrl with 'C', or 0x243.
    if (ch >= 1 && ch <= 26) return result(ctrl | ('A' + ch - 1));
    return -1;
}

std::uint16_t KeyboardLayout::vk_from_scan(std::uint16_t scan, bool extended) {
    // Folds two other spellings of an extended key into code plus flag: 0x9D and 0xE01D both
    // become 0x1D with `extended` set, which gives VK_RCONTROL.
    if (scan > 0xFF || (scan & 0x80)) {
        extended = true;
        scan &= 0x7F;
    }
    // An extended code that is not listed gives 0 and does not fall back to the plain key of the
    // same number, which would be a different key.
    if (extended) {
        switch (scan) {
            case 0x1C: return VK_RETURN;
            case 0x1D: return VK_RCONTROL;
            case 0x35: return VK_DIVIDE;
            case 0x37: return VK_SNAPSHOT;
            case 0x38: return VK_RMENU;
            case 0x45: return VK_PAUSE;
            case 0x47: return VK_HOME;
            case 0x48: return VK_UP;
            case 0x49: return VK_PRIOR;
            case 0x4B: return VK_LEFT;
            case 0x4D: return VK_RIGHT;
            case 0x4F: return VK_END;
            case 0x50: return VK_DOWN;
            case 0x51: return VK_NEXT;
            case 0x52: return VK_INSERT;
            case 0x53: return VK_DELETE;
            case 0x5B: return VK_LWIN;
            case 0x5C: return VK_RWIN;
            case 0x5D: return VK_APPS;
            case 0x5F: return VK_SLEEP;
            default: return 0;
        }
    }
    // Without the prefix, the navigation codes are the numeric pad.
    switch (scan) {
        case 0x47: return VK_NUMPAD0 + 7;
        case 0x48: return VK_NUMPAD0 + 8;
        case 0x49: return VK_NUMPAD0 + 9;
        case 0x4B: return VK_NUMPAD0 + 4;
        case 0x4C: return VK_NUMPAD0 + 5;
        case 0x4D: return VK_NUMPAD0 + 6;
        case 0x4F: return VK_NUMPAD0 + 1;
        case 0x50: return VK_NUMPAD0 + 2;
        case 0x51: return VK_NUMPAD0 + 3;
        case 0x52: return VK_NUMPAD0;
        case 0x53: return VK_DECIMAL;
        case 0x37: return VK_MULTIPLY;
        // The table holds these codes for the Windows and menu keys, which need the prefix.
        // Without these cases scan_to_vk would return them for a plain code too.
        case 0x5B:
        case 0x5C:
        case 0x5D: return 0;
        default: return scan_to_vk(scan);
    }
}

// Tells apart keys that share a scan code: VK_HOME and keypad 7 both send 0x47 and differ in the
// flag. VK_RSHIFT is absent because 0x36 is its own code, and VK_RETURN because the main and
// keypad Enter share that virtual key.
bool KeyboardLayout::is_extended(std::uint16_t vk) {
    switch (vk) {
        case VK_RCONTROL:
        case VK_RMENU:
        case VK_INSERT:
        case VK_DELETE:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_DIVIDE:
        case VK_NUMLOCK:
        case VK_SNAPSHOT:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS: return true;
        default: return false;
    }
}

}  // namespace gestrel::platform
