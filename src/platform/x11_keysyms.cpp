/*
 * Translates two kinds of key input into X keysyms: Windows virtual-key codes, which name a
 * physical key, and Unicode characters, which name what is typed. The two functions share no state
 * and do not call each other. They differ over letters: the virtual key for A gives the lower-case
 * keysym, while the character U'A' gives the upper-case one. Both answer 0, the value of NoSymbol,
 * for input they cannot translate, so a caller has to test for 0 before using the result.
 */
#include "platform/x11_keysyms.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "platform/windows_types.hpp"

namespace gestrel::platform {

// Contiguous blocks are converted by offset, and the switch then handles single keys. This relies
// on both code sets numbering letters, digits, keypad digits and F1 to F24 in the same unbroken
// order.
unsigned long keysym_for_vk(std::uint16_t vk) {
    // Virtual-key codes for letters equal the upper-case ASCII codes, but the result is the
    // unshifted keysym: 'C' is 'A' + 2 and gives XK_a + 2, which is XK_c. Shift is a key of its
    // own and is not folded in here.
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return XK_KP_0 + (vk - VK_NUMPAD0);
    if (vk >= VK_F1 && vk <= VK_F24) return XK_F1 + (vk - VK_F1);
    switch (vk) {
        case VK_BACK: return XK_BackSpace;
        case VK_TAB: return XK_Tab;
        case VK_CLEAR: return XK_Clear;
        case VK_RETURN: return XK_Return;
        // The side-neutral codes for Shift, Control and Alt take the left-hand key, since X has
        // keysyms for the two sides only.
        case VK_SHIFT:
        case VK_LSHIFT: return XK_Shift_L;
        case VK_RSHIFT: return XK_Shift_R;
        case VK_CONTROL:
        case VK_LCONTROL: return XK_Control_L;
        case VK_RCONTROL: return XK_Control_R;
        case VK_MENU:
        case VK_LMENU: return XK_Alt_L;
        case VK_RMENU: return XK_Alt_R;
        case VK_PAUSE: return XK_Pause;
        case VK_CAPITAL: return XK_Caps_Lock;
        case VK_KANA: return XK_Kana_Lock;
        case VK_JUNJA: return XK_Hangul_Jeonja;
        case VK_FINAL: return XK_Hangul_End;
        case VK_HANJA: return XK_Hangul_Hanja;
        case VK_ESCAPE: return XK_Escape;
        case VK_CONVERT: return XK_Henkan;
        case VK_NONCONVERT: return XK_Muhenkan;
        case VK_MODECHANGE: return XK_Mode_switch;
        case VK_SPACE: return XK_space;
        case VK_PRIOR: return XK_Prior;
        case VK_NEXT: return XK_Next;
        case VK_END: return XK_End;
        case VK_HOME: return XK_Home;
        case VK_LEFT: return XK_Left;
        case VK_UP: return XK_Up;
        case VK_RIGHT: return XK_Right;
        case VK_DOWN: return XK_Down;
        case VK_SELECT: return XK_Select;
        case VK_PRINT:
        case VK_SNAPSHOT: return XK_Print;
        case VK_EXECUTE: return XK_Execute;
        case VK_INSERT: return XK_Insert;
        case VK_DELETE: return XK_Delete;
        case VK_HELP: return XK_Help;
        case VK_LWIN: return XK_Super_L;
        case VK_RWIN: return XK_Super_R;
        case VK_APPS: return XK_Menu;
        case VK_SLEEP: return XF86XK_Sleep;
        case VK_MULTIPLY: return XK_KP_Multiply;
        case VK_ADD: return XK_KP_Add;
        case VK_SEPARATOR: return XK_KP_Separator;
        case VK_SUBTRACT: return XK_KP_Subtract;
        case VK_DECIMAL: return XK_KP_Decimal;
        case VK_DIVIDE: return XK_KP_Divide;
        case VK_NUMLOCK: return XK_Num_Lock;
        case VK_SCROLL: return XK_Scroll_Lock;
        case VK_BROWSER_BACK: return XF86XK_Back;
        case VK_BROWSER_FORWARD: return XF86XK_Forward;
        case VK_BROWSER_REFRESH: return XF86XK_Refresh;
        case VK_BROWSER_STOP: return XF86XK_Stop;
        case VK_BROWSER_SEARCH: return XF86XK_Search;
        case VK_BROWSER_FAVORITES: return XF86XK_Favorites;
        case VK_BROWSER_HOME: return XF86XK_HomePage;
        case VK_VOLUME_MUTE: return XF86XK_AudioMute;
        case VK_VOLUME_DOWN: return XF86XK_AudioLowerVolume;
        case VK_VOLUME_UP: return XF86XK_AudioRaiseVolume;
        case VK_MEDIA_NEXT_TRACK: return XF86XK_AudioNext;
        case VK_MEDIA_PREV_TRACK: return XF86XK_AudioPrev;
        case VK_MEDIA_STOP: return XF86XK_AudioStop;
        case VK_MEDIA_PLAY_PAUSE: return XF86XK_AudioPlay;
        case VK_LAUNCH_MAIL: return XF86XK_Mail;
        case VK_LAUNCH_MEDIA_SELECT: return XF86XK_AudioMedia;
        case VK_LAUNCH_APP1: return XF86XK_MyComputer;
        case VK_LAUNCH_APP2: return XF86XK_Calculator;
        // The OEM keys are mapped by the unshifted character they carry on a US keyboard, so
        // VK_OEM_PLUS gives the equals sign and not the plus.
        case VK_OEM_1: return XK_semicolon;
        case VK_OEM_PLUS: return XK_equal;
        case VK_OEM_COMMA: return XK_comma;
        case VK_OEM_MINUS: return XK_minus;
        case VK_OEM_PERIOD: return XK_period;
        case VK_OEM_2: return XK_slash;
        case VK_OEM_3: return XK_grave;
        case VK_OEM_4: return XK_bracketleft;
        case VK_OEM_5: return XK_backslash;
        case VK_OEM_6: return XK_bracketright;
        case VK_OEM_7: return XK_apostrophe;
        default: return 0;
    }
}

unsigned long keysym_for_char(char32_t ch) {
    // Control characters that have a key must be picked out first, because the range test further
    // down turns the other control codes into 0. Line feed and carriage return both become Return.
    switch (ch) {
        case U'\b': return XK_BackSpace;
        case U'\t': return XK_Tab;
        case U'\n':
        case U'\r': return XK_Return;
        case 0x1B: return XK_Escape;
        case 0x7F: return XK_Delete;
        default: break;
    }
    if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;  // Latin-1 keysyms are the code
    // What remains unprintable is refused: the other C0 codes, the C1 block from 0x80 to 0x9F, and
    // values past the end of Unicode.
    if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0) || ch > 0x10FFFF) return 0;
    // Characters beyond Latin-1 use X's Unicode keysym range, the code point with bit 24 set:
    // U+20AC becomes 0x010020AC.
    return 0x01000000UL | ch;
}

}  // namespace gestrel::platform
