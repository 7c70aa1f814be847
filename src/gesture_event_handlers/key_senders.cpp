/*
 * Turns key names, characters and whole texts into keyboard events that leave through desktop().
 * ScanCodeInput and VirtualKeyInput keep no state beyond one name table each, and their public
 * calls put a fail-safe check before a private sender and a pause after it; a name missing from
 * the table sends nothing. KeyController keeps state per object: the modifiers it holds decide how
 * a letter is sent, and the records stored at a key-down decide what the matching key-up sends.
 * The UTF-8 helpers cut text into code points for typing and for the controller's character keys.
 */
#include "gesture_event_handlers/key_senders.hpp"

#include <algorithm>
#include <mutex>

#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "platform/desktop.hpp"
#include "platform/windows_types.hpp"

namespace gestrel {

using namespace platform;

namespace {

constexpr double kPause = 0.1;

// Zero and negative times skip the sleep call, so the default interval of 0.0 costs nothing
// between presses.
void pause(double seconds) {
    if (seconds > 0) desktop().sleep_for(seconds);
}

// Sends one record per call. With vk 0 the scan field carries the data, and the flags tell whether
// it is a scan code or a UTF-16 unit.
void send_key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    KeyboardInput ki;
    ki.wVk = vk;
    ki.wScan = scan;
    ki.dwFlags = flags;
    const Input input = Input::keyboard(ki);
    desktop().send_input(std::span<const Input>(&input, 1));
}

// Matches the lower-case names only. The arrows need this test because the scan table stores their
// plain codes without the extended marker, so _send has to add the flag by name.
bool is_arrow(const std::string& name) { return name == "up" || name == "left" || name == "down" || name == "right"; }

// Names longer than one character are lower-cased before pressing.
std::string press_name(const std::string& name) { return utf8_length(name) > 1 ? ascii_lower(name) : name; }

}  // namespace

// Expects well-formed UTF-8: the lead byte alone decides the length, and the following bytes are
// not checked. For the bytes C3 A9, the lead gives extra 1 and cp 3, and (3 << 6) | 0x29 makes
// U+00E9.
std::vector<char32_t> utf8_code_points(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = c;
        if (c >= 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        }
        // Without this test the loop below would read past the end of the text. A lone C3 at the
        // end gives i + 1 >= size, so it becomes U+FFFD and decoding stops; C3 A9 at the end still
        // passes.
        if (extra > 0 && i + extra >= text.size()) {  // cut-off sequence
            out.push_back(0xFFFD);
            break;
        }
        // Each following byte adds its low six bits, so the order of the bytes matters.
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        // Steps over the lead byte and its followers, which keeps i on a lead byte in well-formed
        // text.
        i += 1 + extra;
    }
    return out;
}

// The inverse of utf8_code_points for a single value; the thresholds choose the shortest form.
// U+20AC falls in the three-byte range and gives E2 82 AC: 0x20AC >> 12 is 2, the middle six bits
// are 2 and the low six are 0x2C.
std::string utf8_encode(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Counts the bytes that do not have the form 10xxxxxx, which is one lead byte per character, so
// nothing needs decoding. An empty text gives 0.
std::size_t utf8_length(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Works byte by byte. The bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ---- scan-code input ----------------------------------------------------------------------------

const std::map<std::string, std::uint16_t>& ScanCodeInput::table() {
    // Built once, on the first call, and shared from then on; the language guarantees that two
    // threads arriving together build it only once.
    static const std::map<std::string, std::uint16_t> t = [] {
        std::map<std::string, std::uint16_t> m{
            {"escape", 0x01},   {"esc", 0x01},       {"f1", 0x3B},         {"f2", 0x3C},         {"f3", 0x3D},
            {"f4", 0x3E},       {"f5", 0x3F},        {"f6", 0x40},         {"f7", 0x41},         {"f8", 0x42},
            {"f9", 0x43},       {"f10", 0x44},       {"f11", 0x57},        {"f12", 0x58},        {"printscreen", 0xB7},
            {"prntscrn", 0xB7}, {"prtsc", 0xB7},     {"prtscr", 0xB7},     {"scrolllock", 0x46}, {"pause", 0xC5},
            {"`", 0x29},        {"1", 0x02},         {"2", 0x03},          {"3", 0x04},          {"4", 0x05},
            {"5", 0x06},        {"6", 0x07},         {"7", 0x08},          {"8", 0x09},          {"9", 0x0A},
            {"0", 0x0B},        {"-", 0x0C},         {"=", 0x0D},          {"backspace", 0x0E},  {"insert", 0x4D2},
            {"home", 0x4C7},    {"pageup", 0x4C9},   {"pagedown", 0x4D1},  {"numlock", 0x45},    {"divide", 0x4B5},
            {"multiply", 0x37}, {"subtract", 0x4A},  {"add", 0x4E},        {"decimal", 0x53},    {"tab", 0x0F},
            {"q", 0x10},        {"w", 0x11},         {"e", 0x12},          {"r", 0x13},          {"t", 0x14},
            {"y", 0x15},        {"u", 0x16},         {"i", 0x17},          {"o", 0x18},          {"p", 0x19},
            {"[", 0x1A},        {"]", 0x1B},         {"\\", 0x2B},         {"del", 0x4D3},       {"delete", 0x4D3},
            {"end", 0x4CF},     {"capslock", 0x3A},  {"a", 0x1E},          {"s", 0x1F},          {"d", 0x20},
            {"f", 0x21},        {"g", 0x22},         {"h", 0x23},          {"j", 0x24},          {"k", 0x25},
            {"l", 0x26},        {";", 0x27},         {"'", 0x28},          {"enter", 0x1C},      {"return", 0x1C},
            {"shift", 0x2A},    {"shiftleft", 0x2A}, {"z", 0x2C},          {"x", 0x2D},          {"c", 0x2E},
            {"v", 0x2F},        {"b", 0x30},         {"n", 0x31},          {"m", 0x32},          {",", 0x33},
            {".", 0x34},        {"/", 0x35},         {"shiftright", 0x36}, {"ctrl", 0x1D},       {"ctrlleft", 0x1D},
            {"win", 0x4DB},     {"winleft", 0x4DB},  {"alt", 0x38},        {"altleft", 0x38},    {" ", 0x39},
            {"space", 0x39},    {"altright", 0x4B8}, {"winright", 0x4DC},  {"apps", 0x4DD},      {"ctrlright", 0x49D}};
        // The arrow codes come from the desktop while the table is built. They are stored without
        // the 0x400 marker, so the range test in _send does not catch them and its arrow branch
        // sets the extended flag instead.
        m["up"] = static_cast<std::uint16_t>(desktop().map_virtual_key(VK_UP, MAPVK_VK_TO_VSC));
        m["left"] = static_cast<std::uint16_t>(desktop().map_virtual_key(VK_LEFT, MAPVK_VK_TO_VSC));
        m["down"] = static_cast<std::uint16_t>(desktop().map_virtual_key(VK_DOWN, MAPVK_VK_TO_VSC));
        m["right"] = static_cast<std::uint16_t>(desktop().map_virtual_key(VK_RIGHT, MAPVK_VK_TO_VSC));
        return m;
    }();
    return t;
}

// Reads the switch on each call, so arming or disarming it counts from the next key on. Disarmed,
// it does not even ask for the pointer.
void ScanCodeInput::fail_safe_check() {
    if (!scan_code_fail_safe_armed()) return;
    if (desktop().get_cursor_pos() == Point{0, 0}) {
        throw FailSafeError(
            "Fail-safe triggered from the mouse pointer at (0, 0): no key was sent. Move the pointer away from "
            "the corner to send keys.");
    }
}

// The sender behind key_down and key_up; it neither checks the fail-safe nor pauses. Names are
// matched exactly as given, and only press lower-cases the longer ones beforehand.
void ScanCodeInput::_send(const std::string& name, bool up) {
    const auto& t = table();
    auto it = t.find(name);
    // An unknown name is dropped silently. The public caller still pauses as if a key had been
    // sent.
    if (it == t.end()) return;
    std::uint32_t flags = KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0u);
    std::uint16_t scan = it->second;
    // Keys stored with the extended marker (0x400 plus the code with its 0x80 bit) go out as the
    // 0xE0 key of their make code.
    if (scan > 0xFF) {
        // The mask strips both the marker and the 0x80 bit: "insert" is stored as 0x4D2 and goes
        // out as 0x52 with the extended flag.
        scan = static_cast<std::uint16_t>(scan & 0x7F);
        flags |= KEYEVENTF_EXTENDEDKEY;
    }
    if (is_arrow(name)) {
        // Without this flag the same scan codes mean the digit keys of the numeric keypad, which
        // share them with the arrows.
        flags |= KEYEVENTF_EXTENDEDKEY;
        // While the Num Lock state is non-zero, an extra 0xE0 record frames the arrow: it goes
        // before the arrow on the way down and after it on the way up. Both directions must keep
        // this mirrored order so that the arrow lies inside the pair.
        const bool num_lock = desktop().get_key_state(VK_NUMLOCK) != 0;
        const std::uint32_t e0_flags = KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0u);
        if (num_lock && !up) send_key_record(0, 0xE0, e0_flags);
        send_key_record(0, scan, flags);
        if (num_lock && up) send_key_record(0, 0xE0, e0_flags);
        return;
    }
    send_key_record(0, scan, flags);
}

// The check comes first, so a FailSafeError means that the key was not sent.
void ScanCodeInput::key_down(const std::string& name) {
    fail_safe_check();
    _send(name, false);
    pause(kPause);
}

void ScanCodeInput::key_up(const std::string& name) {
    fail_safe_check();
    _send(name, true);
    pause(kPause);
}

// Taps the keys one after another, not as a chord: each goes down and up before the next starts.
// The whole list is repeated for each press, with the interval after each round. Zero presses or
// an empty list send nothing but still end with the closing pause.
void ScanCodeInput::press(const std::vector<std::string>& names, int presses, double interval) {
    fail_safe_check();
    std::vector<std::string> keys;
    keys.reserve(names.size());
    // A one-character name keeps its case, so "A" has no entry in the scan table and sends
    // nothing, while "Enter" becomes "enter" and is found.
    for (const auto& n : names) keys.push_back(press_name(n));
    for (int i = 0; i < presses; ++i) {
        for (const auto& k : keys) {
            fail_safe_check();
            key_down(k);
            key_up(k);
        }
        pause(interval);
    }
    pause(kPause);
}

// ---- key controller -------------------------------------------------------------------------

bool KeyController::is_modifier(std::uint16_t vk) {
    // Takes the neutral code as well as the left and right ones, since callers may press either
    // kind. Keyboard::press relies on this answer to choose which keys stay down instead of being
    // tapped, so a code added here would become a sticky key there.
    switch (vk) {
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_CONTROL:
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_MENU:
        case VK_LMENU:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN: return true;
        default: return false;
    }
}

// Looks only at what this controller pressed, not at the real keyboard. The codes are stored as
// they were pressed, so all three Shift codes have to be asked for.
bool KeyController::shift_held() const {
    return _held_modifiers.count(VK_SHIFT) || _held_modifiers.count(VK_LSHIFT) || _held_modifiers.count(VK_RSHIFT);
}

void KeyController::press(const ControllerKey& key) { _event(key, false); }
void KeyController::release(const ControllerKey& key) { _event(key, true); }

// Shared by press and release. Special keys are sent by their virtual key and tracked when they
// are modifiers; characters are first resolved to records, which are remembered until the release.
void KeyController::_event(const ControllerKey& key, bool up) {
    const std::uint32_t up_flag = up ? KEYEVENTF_KEYUP : 0u;
    if (const auto* vk = std::get_if<VirtualKey>(&key)) {
        const auto scan = static_cast<std::uint16_t>(desktop().map_virtual_key(vk->vk, MAPVK_VK_TO_VSC));
        // The scan code travels with the virtual key, so a program that reads either of them sees
        // the key.
        send_key_record(vk->vk, scan, (vk->extended ? KEYEVENTF_EXTENDEDKEY : 0u) | up_flag);
        if (is_modifier(vk->vk)) {
            if (up) {
                // Erasing a modifier that is not in the set does nothing, so a release without a
                // press only sends the key-up.
                _held_modifiers.erase(vk->vk);
            } else {
                _held_modifiers.insert(vk->vk);
            }
        }
        return;
    }
    const std::string& text = std::get<std::string>(key);
    const auto cps = utf8_code_points(text);
    // Also the place where an unknown key name ends up, because Keyboard::resolve_key hands such a
    // name on as text. It throws before anything is sent or stored.
    if (cps.size() != 1) throw ValueError("Key controller: not a single character or special key: '" + text + "'");
    if (up) {
        // Replays the stored records and skips the lookup below. An "a" pressed before Shift was
        // stored as a plain key and must be let go as that key, although the same text would
        // resolve to "A" by now. A release with no stored press falls through and resolves the
        // character afresh.
        auto it = _down_chars.find(text);
        if (it != _down_chars.end()) {
            for (const auto& [vk, scan] : it->second) {
                send_key_record(vk, scan, (vk == 0 ? KEYEVENTF_UNICODE : 0u) | KEYEVENTF_KEYUP);
            }
            _down_chars.erase(it);
            return;
        }
    }
    char32_t ch = cps[0];
    // A Unicode record is not changed by a held Shift, so the capital has to be chosen here. Where
    // capitals need Shift, the "A" then goes out as Unicode input. The stored entry keeps the
    // original text as its key, so the release must use that same text.
    if (shift_held() && ch < 0x80 && ch >= 'a' && ch <= 'z') ch = ch - 'a' + 'A';
    // (virtual key, scan code) per record; virtual key 0: a UTF-16 unit sent as Unicode input.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> records;
    // The layout lookup takes one UTF-16 unit, so characters above U+FFFF skip it and count as
    // having no key.
    const std::int16_t scan_result = ch < 0x10000 ? desktop().vk_key_scan(static_cast<char16_t>(ch)) : -1;
    // The high byte holds the modifiers the layout needs. 0x0041 has none and goes out as virtual
    // key 0x41; 0x0141 would need Shift and is sent as Unicode input instead, so no modifier has
    // to be pressed for it.
    if (scan_result != -1 && ((static_cast<std::uint16_t>(scan_result) >> 8) & 0xFF) == 0) {
        const auto vk = static_cast<std::uint16_t>(scan_result & 0xFF);
        records.emplace_back(vk, static_cast<std::uint16_t>(desktop().map_virtual_key(vk, MAPVK_VK_TO_VSC)));
    } else if (ch >= 0x10000) {
        // The character needs a modifier or has no key: Unicode input (a surrogate pair above U+FFFF).
        const char32_t v = ch - 0x10000;
        // High half first, then low half. U+1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D
        // = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        records.emplace_back(0, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        records.emplace_back(0, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
        records.emplace_back(0, static_cast<std::uint16_t>(ch));
    }
    for (const auto& [vk, scan] : records) send_key_record(vk, scan, (vk == 0 ? KEYEVENTF_UNICODE : 0u) | up_flag);
    // Keyed by the text as the caller gave it. A repeated press without a release in between
    // replaces the earlier records.
    if (!up) _down_chars[text] = std::move(records);
}

// ---- virtual-key input ------------------------------------------------------------------------

const std::map<std::string, std::int16_t>& VirtualKeyInput::table() {
    // Built once on first use, so the layout active at that moment stays in force for the rest of
    // the run.
    static const std::map<std::string, std::int16_t> t = [] {
        std::map<std::string, std::int16_t> m{{"backspace", VK_BACK},
                                              {"\b", VK_BACK},
                                              {"super", VK_LWIN},
                                              {"tab", VK_TAB},
                                              {"\t", VK_TAB},
                                              {"clear", VK_CLEAR},
                                              {"enter", VK_RETURN},
                                              {"\n", VK_RETURN},
                                              {"return", VK_RETURN},
                                              {"shift", VK_SHIFT},
                                              {"ctrl", VK_CONTROL},
                                              {"alt", VK_MENU},
                                              {"pause", VK_PAUSE},
                                              {"capslock", VK_CAPITAL},
                                              {"kana", 0x15},
                                              {"hanguel", 0x15},
                                              {"hangul", 0x15},
                                              {"junja", 0x17},
                                              {"final", 0x18},
                                              {"hanja", 0x19},
                                              {"kanji", 0x19},
                                              {"esc", VK_ESCAPE},
                                              {"escape", VK_ESCAPE},
                                              {"convert", VK_CONVERT},
                                              {"nonconvert", VK_NONCONVERT},
                                              {"accept", VK_ACCEPT},
                                              {"modechange", VK_MODECHANGE},
                                              {" ", VK_SPACE},
                                              {"space", VK_SPACE},
                                              {"pgup", VK_PRIOR},
                                              {"pgdn", VK_NEXT},
                                              {"pageup", VK_PRIOR},
                                              {"pagedown", VK_NEXT},
                                              {"end", VK_END},
                                              {"home", VK_HOME},
                                              {"left", VK_LEFT},
                                              {"up", VK_UP},
                                              {"right", VK_RIGHT},
                                              {"down", VK_DOWN},
                                              {"select", VK_SELECT},
                                              {"print", VK_PRINT},
                                              {"execute", VK_EXECUTE},
                                              {"prtsc", VK_SNAPSHOT},
                                              {"prtscr", VK_SNAPSHOT},
                                              {"prntscrn", VK_SNAPSHOT},
                                              {"printscreen", VK_SNAPSHOT},
                                              {"insert", VK_INSERT},
                                              {"del", VK_DELETE},
                                              {"delete", VK_DELETE},
                                              {"help", VK_HELP},
                                              {"win", VK_LWIN},
                                              {"winleft", VK_LWIN},
                                              {"winright", VK_RWIN},
                                              {"apps", VK_APPS},
                                              {"sleep", VK_SLEEP},
                                              {"multiply", VK_MULTIPLY},
                                              {"add", VK_ADD},
                                              {"separator", VK_SEPARATOR},
                                              {"subtract", VK_SUBTRACT},
                                              {"decimal", VK_DECIMAL},
                                              {"divide", VK_DIVIDE},
                                              {"numlock", VK_NUMLOCK},
                                              {"scrolllock", VK_SCROLL},
                                              {"shiftleft", VK_LSHIFT},
                                              {"shiftright", VK_RSHIFT},
                                              {"ctrlleft", VK_LCONTROL},
                                              {"ctrlright", VK_RCONTROL},
                                              {"altleft", VK_LMENU},
                                              {"altright", VK_RMENU},
                                              {"browserback", VK_BROWSER_BACK},
                                              {"browserforward", VK_BROWSER_FORWARD},
                                              {"browserrefresh", VK_BROWSER_REFRESH},
                                              {"browserstop", VK_BROWSER_STOP},
                                              {"browsersearch", VK_BROWSER_SEARCH},
                                              {"browserfavorites", VK_BROWSER_FAVORITES},
                                              {"browserhome", VK_BROWSER_HOME},
                                              {"volumemute", VK_VOLUME_MUTE},
                                              {"volumedown", VK_VOLUME_DOWN},
                                              {"volumeup", VK_VOLUME_UP},
                                              {"nexttrack", VK_MEDIA_NEXT_TRACK},
                                              {"prevtrack", VK_MEDIA_PREV_TRACK},
                                              {"stop", VK_MEDIA_STOP},
                                              {"playpause", VK_MEDIA_PLAY_PAUSE},
                                              {"launchmail", VK_LAUNCH_MAIL},
                                              {"launchmediaselect", VK_LAUNCH_MEDIA_SELECT},
                                              {"launchapp1", VK_LAUNCH_APP1},
                                              {"launchapp2", VK_LAUNCH_APP2}};
        // Adds "num0" to "num9" and "f1" to "f24"; both rely on the virtual-key codes being
        // consecutive.
        for (int i = 0; i <= 9; ++i)
            m[std::string("num").append(std::to_string(i))] = static_cast<std::int16_t>(VK_NUMPAD0 + i);
        for (int i = 1; i <= 24; ++i)
            m[std::string("f").append(std::to_string(i))] = static_cast<std::int16_t>(VK_F1 + i - 1);
        // The printable ASCII characters as the active layout places them.
        for (int c = 32; c < 128; ++c) {
            // Runs last and so replaces the " " entry from the list above with the layout's own
            // answer. Characters the layout has no key for are stored as -1, which _key ignores
            // and typewrite takes as the sign to use Unicode input.
            m[std::string(1, static_cast<char>(c))] = desktop().vk_key_scan_a(static_cast<char>(c));
        }
        return m;
    }();
    return t;
}

void VirtualKeyInput::fail_safe_check() {
    if (!virtual_key_fail_safe_armed()) return;
    const int w = desktop().get_system_metrics(SM_CXSCREEN);
    const int h = desktop().get_system_metrics(SM_CYSCREEN);
    const Point p = desktop().get_cursor_pos();
    // Both coordinates must be at an edge. On a 1920 x 1080 screen (1919, 0) counts and (1919, 1)
    // does not; the last pixel is w - 1 because positions start at 0.
    const bool corner = (p.x == 0 || p.x == w - 1) && (p.y == 0 || p.y == h - 1);
    if (corner) {
        throw FailSafeError(
            "Fail-safe triggered from the mouse pointer in a corner of the screen: no key was sent. Move the "
            "pointer away from the corner to send keys.");
    }
}

// Sends one key event without check or pause. The modifiers the name needs are pressed before it
// and released after it within the same call, for a key-up as well as for a key-down, so none of
// them stays held between two calls.
void VirtualKeyInput::_key(const std::string& name, bool up) {
    const auto& t = table();
    auto it = t.find(name);
    // Negative values are characters the layout has no key for; nothing is sent for them or for
    // unknown names.
    if (it == t.end() || it->second < 0) return;
    static const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
    bool need_shift = false;
    if (name.size() == 1) {
        const char c = name[0];
        need_shift = (c >= 'A' && c <= 'Z') || shifted.find(c) != std::string::npos;
    }
    const auto value = static_cast<std::uint16_t>(it->second);
    // The high byte is a bit set: 1 Shift, 2 Ctrl, 4 Alt. A value of 0x0638 gives 6, so Alt and
    // Ctrl go down, key 0x38 follows, and Ctrl and Alt come up in that order.
    const int mods = (value >> 8) & 0xFF;
    const auto vk = static_cast<std::uint8_t>(value & 0xFF);
    std::vector<std::uint8_t> modifiers;
    if (mods & 4) modifiers.push_back(VK_MENU);
    if (mods & 2) modifiers.push_back(VK_CONTROL);
    // One test for both reasons, so Shift is pressed only once when the layout and the character
    // both ask for it.
    if ((mods & 1) || need_shift) modifiers.push_back(VK_SHIFT);
    for (auto m : modifiers) desktop().keybd_event(m, 0, 0, 0);
    desktop().keybd_event(vk, 0, up ? KEYEVENTF_KEYUP : 0u, 0);
    // Released in the opposite order, so the modifier pressed first is the outermost one.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) desktop().keybd_event(*m, 0, KEYEVENTF_KEYUP, 0);
}

void VirtualKeyInput::key_down(const std::string& name) {
    fail_safe_check();
    _key(name, false);
    pause(kPause);
}

void VirtualKeyInput::key_up(const std::string& name) {
    fail_safe_check();
    _key(name, true);
    pause(kPause);
}

// Presses all keys in order and releases them backwards: "ctrl", "c" gives Ctrl down, C down, C
// up, Ctrl up. The fail-safe is asked only before the first key, because a throw halfway would
// leave the earlier keys down.
void VirtualKeyInput::hotkey(const std::vector<std::string>& names) {
    fail_safe_check();
    std::vector<std::string> keys;
    for (const auto& n : names) keys.push_back(press_name(n));
    for (const auto& k : keys) _key(k, false);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) _key(*k, true);
    pause(kPause);
}

// Taps the keys in turn. The check stands before each key-down and not between down and up, so a
// FailSafeError cannot come while a tapped key is held.
void VirtualKeyInput::press(const std::vector<std::string>& names, int presses, double interval) {
    std::vector<std::string> keys;
    for (const auto& n : names) keys.push_back(press_name(n));
    for (int i = 0; i < presses; ++i) {
        for (const auto& k : keys) {
            fail_safe_check();
            _key(k, false);
            _key(k, true);
        }
        pause(interval);
    }
    pause(kPause);
}

// For characters without a table value. All units go down before any comes up, and the whole batch
// leaves in one send_input call, so the two halves of a surrogate pair stay next to each other.
void VirtualKeyInput::_unicode_char(char32_t cp) {
    std::vector<Input> records;
    auto unit = [&](std::uint16_t u, bool up) {
        KeyboardInput ki;
        ki.wScan = u;
        ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0u);
        records.push_back(Input::keyboard(ki));
    };
    std::vector<std::uint16_t> units;
    if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        // The same split as in KeyController::_event, with the high half first.
        units = {static_cast<std::uint16_t>(0xD800 + (v >> 10)), static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))};
    } else {
        units = {static_cast<std::uint16_t>(cp)};
    }
    for (auto u : units) unit(u, false);
    for (auto u : units) unit(u, true);
    desktop().send_input(records);
}

// Types one code point at a time. "\n", "\t" and "\b" are names in the table, so they press Enter,
// Tab and Backspace rather than going out as characters.
void VirtualKeyInput::typewrite(const std::string& text, double interval) {
    const auto& t = table();
    for (char32_t cp : utf8_code_points(text)) {
        const std::string ch = utf8_encode(cp);
        auto it = t.find(ch);
        if (it != t.end() && it->second >= 0) {
            fail_safe_check();
            _key(ch, false);
            _key(ch, true);
        } else {
            fail_safe_check();
            _unicode_char(cp);
        }
        pause(interval);
        // A second check after the interval lets the pointer stop the text during a long wait,
        // also after the last character.
        fail_safe_check();
    }
    pause(kPause);
}

}  // namespace gestrel
