#include "platform/recording_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/errors.hpp"
#include "platform/keyboard_layout.hpp"

namespace gestrel::platform {
namespace {

// Scan-code and Unicode records pass 0 as vk, since the value that counts for them is in scan. The
// two trailing fields stay zero.
Input key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    return Input::keyboard(KeyboardInput{vk, scan, flags, 0, 0});
}
// data holds the wheel movement and is signed: -240 is two notches of 120 towards the user.
Input mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return Input::mouse(MouseInput{dx, dy, data, flags, 0, 0});
}

// ---- keyboard layout ---------------------------------------------------------------------------

TEST(KeyboardLayoutTest, MapVirtualKeyTranslatesBothWays) {
    struct Case {
        std::uint32_t code, kind, expected;
    };
    // kind selects the direction, and the two directions are not exact inverses: VK_RSHIFT gives
    // 0x36, but 0x36 gives back plain VK_SHIFT unless the _EX kind asks for left or right. A key
    // without a scan code, such as VK_VOLUME_UP, and a key without a character, such as VK_F1,
    // both give 0.
    const Case cases[] = {
        {VK_UP, MAPVK_VK_TO_VSC, 0x48},        {VK_LEFT, MAPVK_VK_TO_VSC, 0x4B},
        {VK_DOWN, MAPVK_VK_TO_VSC, 0x50},      {VK_RIGHT, MAPVK_VK_TO_VSC, 0x4D},
        {'A', MAPVK_VK_TO_VSC, 0x1E},          {'Q', MAPVK_VK_TO_VSC, 0x10},
        {'1', MAPVK_VK_TO_VSC, 0x02},          {VK_CONTROL, MAPVK_VK_TO_VSC, 0x1D},
        {VK_SHIFT, MAPVK_VK_TO_VSC, 0x2A},     {VK_RSHIFT, MAPVK_VK_TO_VSC, 0x36},
        {VK_MENU, MAPVK_VK_TO_VSC, 0x38},      {VK_RETURN, MAPVK_VK_TO_VSC, 0x1C},
        {VK_ESCAPE, MAPVK_VK_TO_VSC, 0x01},    {VK_SPACE, MAPVK_VK_TO_VSC, 0x39},
        {VK_LWIN, MAPVK_VK_TO_VSC, 0x5B},      {VK_DELETE, MAPVK_VK_TO_VSC, 0x53},
        {VK_F1, MAPVK_VK_TO_VSC, 0x3B},        {VK_F12, MAPVK_VK_TO_VSC, 0x58},
        {VK_OEM_3, MAPVK_VK_TO_VSC, 0x29},     {VK_VOLUME_UP, MAPVK_VK_TO_VSC, 0},
        {0x48, MAPVK_VSC_TO_VK, VK_UP},        {0x1E, MAPVK_VSC_TO_VK, 'A'},
        {0x2A, MAPVK_VSC_TO_VK, VK_SHIFT},     {0x36, MAPVK_VSC_TO_VK, VK_SHIFT},
        {0x1D, MAPVK_VSC_TO_VK, VK_CONTROL},   {0x2A, MAPVK_VSC_TO_VK_EX, VK_LSHIFT},
        {0x36, MAPVK_VSC_TO_VK_EX, VK_RSHIFT}, {0x47, MAPVK_VSC_TO_VK, VK_HOME},
        {0x35, MAPVK_VSC_TO_VK, VK_OEM_2},     {'A', MAPVK_VK_TO_CHAR, 'A'},
        {VK_OEM_MINUS, MAPVK_VK_TO_CHAR, '-'}, {VK_F1, MAPVK_VK_TO_CHAR, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardLayout::map_virtual_key(c.code, c.kind), c.expected)
            << "code 0x" << std::hex << c.code << " kind " << c.kind;
}

TEST(KeyboardLayoutTest, VkKeyScanGivesKeyAndModifiersOfTheUsLayout) {
    // The low byte is the virtual key, the high byte the modifiers: 1 for Shift, 2 for Control. So
    // 'A' is 0x141, key 0x41 with Shift, and the control character 0x01 is 0x241, the same key
    // with Control. A line feed is 0x20D, Control with Return, while a carriage return is plain
    // 0x0D.
    const std::pair<char16_t, int> cases[] = {
        {u'a', 0x41},  {u'z', 0x5A},  {u'A', 0x141}, {u'0', 0x30},   {u'!', 0x131},    {u')', 0x130}, {u'@', 0x132},
        {u' ', 0x20},  {u'-', 0xBD},  {u'_', 0x1BD}, {u'=', 0xBB},   {u'+', 0x1BB},    {u'[', 0xDB},  {u'{', 0x1DB},
        {u'\\', 0xDC}, {u'|', 0x1DC}, {u';', 0xBA},  {u':', 0x1BA},  {u'\'', 0xDE},    {u'"', 0x1DE}, {u',', 0xBC},
        {u'<', 0x1BC}, {u'.', 0xBE},  {u'>', 0x1BE}, {u'/', 0xBF},   {u'?', 0x1BF},    {u'`', 0xC0},  {u'~', 0x1C0},
        {u'\t', 0x09}, {u'\b', 0x08}, {u'\r', 0x0D}, {u'\n', 0x20D}, {u'\x01', 0x241},
    };
    for (const auto& [ch, expected] : cases)
        EXPECT_EQ(KeyboardLayout::vk_key_scan(ch), static_cast<std::int16_t>(expected)) << "char " << int(ch);
    // -1 stands for a character that no key of this layout types. Its two bytes are both 0xFF, so
    // callers must test for it before splitting the result.
    EXPECT_EQ(KeyboardLayout::vk_key_scan(u'\u00e9'), -1);
    EXPECT_EQ(KeyboardLayout::vk_key_scan(u'\u20ac'), -1);
}

TEST(KeyboardLayoutTest, ScanCodesNameTheirKeysWithAndWithoutTheExtendedPrefix) {
    struct Case {
        std::uint16_t scan;
        bool extended;
        std::uint16_t vk;
    };
    // The same scan code names different keys with and without the prefix: 0x48 is the up arrow
    // when extended and keypad 8 when not. A code with bit 0x80 set counts as extended even if the
    // flag is false: the low byte of 0x4D2 is 0xD2, which is 0x52 with the prefix, hence Insert.
    // In the same way 0xB7 is 0x37 with the prefix and gives VK_SNAPSHOT, while plain 0x37 is
    // VK_MULTIPLY.
    const Case cases[] = {
        {0x48, true, VK_UP},
        {0x48, false, VK_NUMPAD0 + 8},
        {0x4B, true, VK_LEFT},
        {0x50, true, VK_DOWN},
        {0x4D, true, VK_RIGHT},
        {0x1D, false, VK_LCONTROL},
        {0x1D, true, VK_RCONTROL},
        {0x38, true, VK_RMENU},
        {0x2A, false, VK_LSHIFT},
        {0x36, false, VK_RSHIFT},
        {0x12, false, 'E'},
        {0x39, false, VK_SPACE},
        {0x1C, false, VK_RETURN},
        {0x53, false, VK_DECIMAL},
        {0x53, true, VK_DELETE},
        {0x37, false, VK_MULTIPLY},
        // Table values that carry the prefix as bit 0x80 (and above).
        {0x4D2, false, VK_INSERT},
        {0x4C7, false, VK_HOME},
        {0x4C9, false, VK_PRIOR},
        {0x4D1, false, VK_NEXT},
        {0x4D3, false, VK_DELETE},
        {0x4CF, false, VK_END},
        {0x4DB, false, VK_LWIN},
        {0x4DC, false, VK_RWIN},
        {0x4DD, false, VK_APPS},
        {0x49D, false, VK_RCONTROL},
        {0x4B8, false, VK_RMENU},
        {0x4B5, false, VK_DIVIDE},
        {0xB7, false, VK_SNAPSHOT},
        {0xC5, false, VK_PAUSE},
        // The bare prefix names no key.
        {0xE0, false, 0},
        {0x00, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyboardLayout::vk_from_scan(c.scan, c.extended), c.vk)
            << "scan 0x" << std::hex << c.scan << (c.extended ? " extended" : "");
}

TEST(KeyboardLayoutTest, EveryPrintableAsciiCharacterHasAKey) {
    // 32 to 126 is the printable range; 127 is the delete control character.
    for (char16_t ch = 32; ch < 127; ++ch) {
        const auto r = KeyboardLayout::vk_key_scan(ch);
        // An ASSERT, because the byte tests below mean nothing for -1.
        ASSERT_NE(r, -1) << "char " << int(ch);
        EXPECT_LE((r >> 8) & 0xFF, 1) << "char " << int(ch) << " needs more than Shift";
        // The key types the character back (lower case for letters).
        const auto typed = KeyboardLayout::map_virtual_key(r & 0xFF, MAPVK_VK_TO_CHAR);
        // The way back gives a key's unshifted character, so shifted ones are left out: '!' is
        // 0x131, whose key gives '1'. Lower-case letters are left out because 'a' has key 0x41,
        // which maps to the capital 'A'.
        if ((r >> 8) == 0 && !(ch >= 'a' && ch <= 'z')) {
            EXPECT_EQ(typed, ch) << "char " << int(ch);
        }
    }
}

// ---- input injection ---------------------------------------------------------------------------

TEST(RecordingDesktopTest, SendInputRecordsEveryRecordInOrderAndReturnsTheCount) {
    RecordingDesktop d;
    // One batch mixes the record kinds, so both the order and the untouched fields of each kind
    // are compared.
    const std::vector<Input> batch{key(VK_CONTROL, 0x1D, 0), key(0, 0x2E, KEYEVENTF_SCANCODE),
                                   key(0, u'é', KEYEVENTF_UNICODE), mouse(0, 0, 0, MOUSEEVENTF_LEFTDOWN),
                                   mouse(0, 0, -240, MOUSEEVENTF_WHEEL)};
    EXPECT_EQ(d.send_input(batch), 5u);
    EXPECT_EQ(d.send_input(std::vector<Input>{key(VK_CONTROL, 0x1D, KEYEVENTF_KEYUP)}), 1u);
    const auto sent = d.sent_inputs();
    // Five records from the first call and one from the second, in a single list across calls.
    ASSERT_EQ(sent.size(), 6u);
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(sent[i], batch[i]) << i;
    EXPECT_EQ(sent[5].ki.dwFlags, KEYEVENTF_KEYUP);
    const auto calls = d.calls_named("send_input");
    // The log has one entry per call, not per record, so the batch of five is a single entry with
    // an array inside.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["inputs"][4]["mouseData"], -240);
    // A Unicode record carries its UTF-16 unit in wScan, and 'é' is 0xE9.
    EXPECT_EQ(calls[0].args["inputs"][2]["wScan"], 0xE9);
    EXPECT_EQ(calls[0].args["inputs"][0]["type"], "keyboard");
}

TEST(RecordingDesktopTest, MouseRecordsMoveTheCursor) {
    struct Case {
        const char* what;
        Point start;
        MouseInput mi;
        Point expected;
    };
    // Absolute positions are in 65536ths of the screen: 32769 * 1920 / 65536 is 960.03, so x is
    // 960, and 32769 * 1080 / 65536 is 540.02, so y is 540. The clamped move would end at -45 and
    // stops at 0. The wheel record has 7 in both offsets, which must be ignored because the move
    // flag is not set.
    const Case cases[] = {
        {"relative", {100, 100}, {15, -20, 0, MOUSEEVENTF_MOVE, 0, 0}, {115, 80}},
        {"relative clamped", {5, 5}, {-50, -50, 0, MOUSEEVENTF_MOVE, 0, 0}, {0, 0}},
        // (x * 65536) div W + 1 lands back on x.
        {"absolute primary", {0, 0}, {32769, 32769, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 0, 0}, {960, 540}},
        {"absolute corner", {9, 9}, {0, 0, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 0, 0}, {0, 0}},
        {"button only", {300, 200}, {0, 0, 0, MOUSEEVENTF_LEFTDOWN, 0, 0}, {300, 200}},
        {"wheel only", {300, 200}, {7, 7, 120, MOUSEEVENTF_WHEEL, 0, 0}, {300, 200}},
    };
    for (const auto& c : cases) {
        // A new desktop for each case, so a position left by one cannot help the next to pass.
        RecordingDesktop d;
        d.set_cursor(c.start);
        d.send_input(std::vector<Input>{Input::mouse(c.mi)});
        EXPECT_EQ(d.get_cursor_pos(), c.expected) << c.what;
    }
}

TEST(RecordingDesktopTest, AbsoluteMovesUseThePrimaryMonitorUnlessVirtualDesk) {
    RecordingDesktop d;
    // The second monitor lies left of the primary, so the whole desktop starts at x = -1280 and
    // not at 0.
    d.set_monitors({{{-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}, 0},
                    {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, MONITORINFOF_PRIMARY}});
    // Half of the primary's width is 960. Scaled over the whole desktop, 3200 wide, the same
    // record would land at -1280 + 1600 = 320.
    d.send_input(std::vector<Input>{mouse(32768, 32768, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE)});
    EXPECT_EQ(d.get_cursor_pos(), (Point{960, 540}));
    // With the virtual-desk flag, zero is the top left of the whole desktop and no longer that of
    // the primary.
    d.send_input(std::vector<Input>{mouse(0, 0, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK)});
    EXPECT_EQ(d.get_cursor_pos(), (Point{-1280, 0}));
}

TEST(RecordingDesktopTest, KeyRecordsDriveGetKeyState) {
    RecordingDesktop d;
    EXPECT_EQ(d.get_key_state(VK_NUMLOCK), 0);
    // Num Lock toggles on key-down only; holding it sets the high bit.
    d.send_input(std::vector<Input>{key(VK_NUMLOCK, 0x45, 0)});
    // The down flag is the sign bit of the 16-bit result, hence the cast here and the tests for a
    // negative value below.
    EXPECT_EQ(d.get_key_state(VK_NUMLOCK), static_cast<std::int16_t>(KEY_STATE_DOWN | KEY_STATE_TOGGLED));
    d.send_input(std::vector<Input>{key(VK_NUMLOCK, 0x45, KEYEVENTF_KEYUP)});
    EXPECT_EQ(d.get_key_state(VK_NUMLOCK), KEY_STATE_TOGGLED);
    // Scan-code records are read as the key they name.
    d.send_input(std::vector<Input>{key(0, 0x2A, KEYEVENTF_SCANCODE)});
    // One scan code sets two entries, the general Shift key and the left one.
    EXPECT_LT(d.get_key_state(VK_SHIFT), 0);
    EXPECT_LT(d.get_key_state(VK_LSHIFT), 0);
    d.send_input(std::vector<Input>{key(0, 0x2A, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP)});
    // Exactly zero: unlike the lock keys, Shift keeps no toggle bit after a press.
    EXPECT_EQ(d.get_key_state(VK_SHIFT), 0);
    // Unicode records press no key.
    d.send_input(std::vector<Input>{key(0, 'A', KEYEVENTF_UNICODE)});
    // The 'A' here is a character in the scan field, not the virtual key of the same value.
    EXPECT_EQ(d.get_key_state('A'), 0);
    // keybd_event too.
    d.keybd_event(VK_CAPITAL, 0, 0, 0);
    d.keybd_event(VK_CAPITAL, 0, KEYEVENTF_KEYUP, 0);
    // One press and release turn the lock on; a second pair would turn it off again.
    EXPECT_EQ(d.get_key_state(VK_CAPITAL), KEY_STATE_TOGGLED);
    const auto kb = d.calls_named("keybd_event");
    ASSERT_EQ(kb.size(), 2u);
    EXPECT_EQ(kb[1].args["vk"], VK_CAPITAL);
    EXPECT_EQ(kb[1].args["flags"], KEYEVENTF_KEYUP);
    // Scripted state.
    d.set_num_lock(false);
    EXPECT_EQ(d.get_key_state(VK_NUMLOCK) & 1, 0);
    // Mouse buttons are keys too.
    d.send_input(std::vector<Input>{mouse(0, 0, 0, MOUSEEVENTF_RIGHTDOWN)});
    EXPECT_LT(d.get_key_state(VK_RBUTTON), 0);
}

TEST(RecordingDesktopTest, QueriesAreRecordedWithTheirAnswers) {
    RecordingDesktop d;
    EXPECT_EQ(d.map_virtual_key(VK_UP, MAPVK_VK_TO_VSC), 0x48u);
    EXPECT_EQ(d.vk_key_scan(u'A'), 0x141);
    // '#' is Shift with the 3 key: 0x100 + 0x33.
    EXPECT_EQ(d.vk_key_scan_a('#'), 0x133);
    // The narrow variant has no key for a byte outside ASCII. The cast is needed because 0xE9 does
    // not fit a signed char.
    EXPECT_EQ(d.vk_key_scan_a(static_cast<char>(0xE9)), -1);
    const auto names = d.call_names();
    EXPECT_EQ(names, (std::vector<std::string>{"map_virtual_key", "vk_key_scan", "vk_key_scan_a", "vk_key_scan_a"}));
    // The answer is stored beside the arguments under "result", so a test can see what the caller
    // was told.
    EXPECT_EQ(d.calls()[0].args["result"], 0x48);
}

TEST(RecordingDesktopTest, SendInputFailureIsScriptedAndLeavesTheCursor) {
    RecordingDesktop d;
    d.set_cursor({10, 10});
    // Without a count, fail_next applies to one call only, which is why the second send_input
    // below succeeds.
    d.fail_next("send_input", ERROR_ACCESS_DENIED);
    EXPECT_EQ(d.send_input(std::vector<Input>{mouse(5, 5, 0, MOUSEEVENTF_MOVE)}), 0u);
    EXPECT_EQ(d.get_last_error(), ERROR_ACCESS_DENIED);
    // A failed call accepts no records, so the cursor must not have moved.
    EXPECT_EQ(d.get_cursor_pos(), (Point{10, 10}));
    EXPECT_EQ(d.send_input(std::vector<Input>{mouse(5, 5, 0, MOUSEEVENTF_MOVE)}), 1u);
    // 10 + 5, not 10 + 10: only the second move took effect.
    EXPECT_EQ(d.get_cursor_pos(), (Point{15, 15}));
}

// ---- cursor and display ------------------------------------------------------------------------

TEST(RecordingDesktopTest, MonitorsMetricsAndCursorFollowTheScript) {
    RecordingDesktop d;
    // Enumeration order: secondary left of the primary first, then the primary, then one above.
    const std::vector<MonitorInfo> monitors{
        {{-1280, 56, 0, 1080}, {-1280, 56, 0, 1080}, 0},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, MONITORINFOF_PRIMARY},
        {{0, -900, 1600, 0}, {0, -900, 1600, -40}, 0},
    };
    d.set_monitors(monitors);
    const auto handles = d.enum_display_monitors();
    ASSERT_EQ(handles.size(), 3u);
    // Handles come back in the order the monitors were set, so position i in one list matches
    // position i in the other.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto info = d.get_monitor_info(handles[i]);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(*info, monitors[i]) << i;
    }
    // Neither 0 nor 4 is the handle of one of the three monitors; such a query returns nothing and
    // sets the last error.
    EXPECT_FALSE(d.get_monitor_info(0).has_value());
    EXPECT_FALSE(d.get_monitor_info(4).has_value());
    EXPECT_EQ(d.get_last_error(), ERROR_INVALID_HANDLE);

    // The virtual screen is the box round all three monitors: x from -1280 to 1920 gives a width
    // of 3200, y from -900 to 1080 a height of 1980. The screen metrics describe the primary
    // alone, and an unknown index gives 0.
    const std::pair<int, int> metrics[] = {
        {SM_CXSCREEN, 1920},        {SM_CYSCREEN, 1080},        {SM_XVIRTUALSCREEN, -1280}, {SM_YVIRTUALSCREEN, -900},
        {SM_CXVIRTUALSCREEN, 3200}, {SM_CYVIRTUALSCREEN, 1980}, {SM_CMONITORS, 3},          {12345, 0},
    };
    for (const auto& [index, expected] : metrics) EXPECT_EQ(d.get_system_metrics(index), expected) << index;

    // Negative positions are valid as long as a monitor lies there: the first point is on the left
    // monitor, the second on the upper one.
    EXPECT_TRUE(d.set_cursor_pos(-100, 100));
    EXPECT_EQ(d.get_cursor_pos(), (Point{-100, 100}));
    EXPECT_TRUE(d.set_cursor_pos(100, -50));
    EXPECT_EQ(d.get_cursor_pos(), (Point{100, -50}));
    EXPECT_TRUE(d.set_cursor_pos(5000, 5000));
    // Right and bottom edges are exclusive, so the last pixel of the primary is 1919, 1079.
    EXPECT_EQ(d.get_cursor_pos(), (Point{1919, 1079}));
    const auto sets = d.calls_named("set_cursor_pos");
    ASSERT_EQ(sets.size(), 3u);
    // The log keeps the position that was asked for, not the one the cursor was moved to.
    EXPECT_EQ(sets[2].args, (Json{{"x", 5000}, {"y", 5000}}));
}

TEST(RecordingDesktopTest, TheCursorStaysOnAMonitor) {
    RecordingDesktop d;
    // An L-shaped desktop: a shorter monitor right of the primary leaves a gap below it.
    d.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, MONITORINFOF_PRIMARY},
                    {{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, 0}});
    // A point outside the monitors goes to the nearest pixel on one of them. From 2500, 1070 the
    // right monitor is 47 pixels up and the primary 581 to the left, so it moves up to 1023. From
    // 1920, 1050 the primary is 1 pixel away and the right monitor 27, so it moves left to 1919.
    const std::pair<Point, Point> cases[] = {
        {{2500, 1070}, {2500, 1023}},  // in the gap: up onto the right monitor
        {{1919, 1079}, {1919, 1079}},  // bottom-right pixel of the primary
        {{5000, 500}, {3199, 500}},   {{-10, -10}, {0, 0}},         {{1000, 2000}, {1000, 1079}},
        {{3199, 1023}, {3199, 1023}}, {{1920, 1050}, {1919, 1050}},
    };
    for (const auto& [asked, expected] : cases) {
        d.set_cursor_pos(asked.x, asked.y);
        EXPECT_EQ(d.get_cursor_pos(), expected) << asked.x << "," << asked.y;
    }
}

TEST(RecordingDesktopTest, DefaultDesktopIsOneFullHdMonitorWithATaskbar) {
    RecordingDesktop d;
    const auto handles = d.enum_display_monitors();
    ASSERT_EQ(handles.size(), 1u);
    const auto info = d.get_monitor_info(handles[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rcMonitor, (Rect{0, 0, 1920, 1080}));
    // The work area is 40 pixels shorter than the monitor, the strip the taskbar takes.
    EXPECT_EQ(info->rcWork, (Rect{0, 0, 1920, 1040}));
    EXPECT_EQ(info->dwFlags, MONITORINFOF_PRIMARY);
    // The cursor starts in the middle of the screen, so a test that needs another place has to set
    // it.
    EXPECT_EQ(d.get_cursor_pos(), (Point{960, 540}));
}

// ---- touch and pen -----------------------------------------------------------------------------

PointerTouchInfo contact(std::uint32_t id, Point p, std::uint32_t flags) {
    // Builds a touch contact whose rectangle reaches 5 pixels from p on each side; at 300, 200
    // that is 295, 195 to 305, 205, the numbers the touch test looks for in the log. Only id,
    // position and flags vary, so frames differ in nothing else.
    PointerTouchInfo t;
    t.pointerInfo = {PT_TOUCH, id, 0, flags, p, 0};
    t.touchMask = TOUCH_MASK_ALL;
    t.rcContact = {p.x - 5, p.y - 5, p.x + 5, p.y + 5};
    t.orientation = 90;
    t.pressure = 32000;
    return t;
}

TEST(RecordingDesktopTest, TouchFramesAreRecordedAndRefusedBeforeInitialisation) {
    RecordingDesktop d;
    // 0x10006 combines the down, in-range and in-contact flags, the same three that the pen test
    // spells out by name.
    const std::vector<PointerTouchInfo> one{contact(0, {100, 200}, 0x10006)};
    EXPECT_FALSE(d.inject_touch_input(one));
    EXPECT_EQ(d.get_last_error(), ERROR_NOT_READY);
    EXPECT_TRUE(d.initialize_touch_injection(3, TOUCH_FEEDBACK_DEFAULT));
    EXPECT_TRUE(d.inject_touch_input(one));
    // The second frame holds both fingers: a frame lists the contacts together, not just the one
    // that is new. 0x20006 has the update flag in place of down.
    const std::vector<PointerTouchInfo> two{contact(0, {100, 200}, 0x20006), contact(1, {300, 200}, 0x20006)};
    EXPECT_TRUE(d.inject_touch_input(two));
    const auto frames = d.touch_frames();
    // The injection refused before initialisation is recorded too, as frame 0, so the two accepted
    // frames are at 1 and 2 and the call with two contacts is calls[2].
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], one);
    EXPECT_EQ(frames[2], two);
    const auto calls = d.calls_named("inject_touch_input");
    EXPECT_EQ(calls[2].args["count"], 2);
    EXPECT_EQ(calls[2].args["contacts"][1]["rcContact"], Json::array({295, 195, 305, 205}));
    EXPECT_EQ(calls[2].args["contacts"][1]["pointerInfo"]["pointerFlags"], 0x20006);
    const auto init = d.calls_named("initialize_touch_injection");
    EXPECT_EQ(init[0].args, (Json{{"max_count", 3}, {"feedback_mode", 1}}));
}

TEST(RecordingDesktopTest, ScriptedFailuresSetTheLastErrorAndItsText) {
    struct Case {
        const char* call;
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"inject_touch_input", ERROR_ACCESS_DENIED, "Access is denied."},
        {"inject_touch_input", ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {"inject_synthetic_pointer_input", ERROR_NOT_SUPPORTED, "The request is not supported."},
        {"inject_synthetic_pointer_input", ERROR_INVALID_HANDLE, "The handle is invalid."},
    };
    for (const auto& c : cases) {
        RecordingDesktop d;
        ASSERT_TRUE(d.initialize_touch_injection(3, TOUCH_FEEDBACK_DEFAULT));
        const auto dev = d.create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
        ASSERT_NE(dev, 0);
        // The count of 2 covers exactly the next two calls of that name. Setting up the touch
        // injection and the pen device comes first and is not affected.
        d.fail_next(c.call, c.code, 2);
        const std::vector<PointerTouchInfo> touches{contact(0, {1, 1}, 0x10006)};
        const std::vector<PointerTypeInfo> pens{PointerTypeInfo{}};
        // Picks the call by the case's name, so the same checks run for touch and for pen.
        auto inject = [&] {
            return std::string(c.call) == "inject_touch_input" ? d.inject_touch_input(touches)
                                                               : d.inject_synthetic_pointer_input(dev, pens);
        };
        // The error is read straight after the failure, before another call can change it.
        EXPECT_FALSE(inject()) << c.call;
        EXPECT_EQ(d.get_last_error(), c.code);
        EXPECT_EQ(d.format_message(d.get_last_error()), c.text);
        EXPECT_FALSE(inject()) << "second of two scripted failures";
        EXPECT_TRUE(inject()) << "failures are used up";
    }
}

TEST(RecordingDesktopTest, PenDeviceAndFramesAreRecorded) {
    RecordingDesktop d;
    const auto dev = d.create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
    ASSERT_NE(dev, 0);
    // The type is given twice, in the outer record and in the pen's own pointerInfo.
    PointerTypeInfo pen;
    pen.type = PT_PEN;
    pen.penInfo.pointerInfo = {PT_PEN,     0, 0, POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT,
                               {640, 480}, 0};
    pen.penInfo.penFlags = PEN_FLAG_ERASER;
    pen.penInfo.penMask = PEN_MASK_PRESSURE;
    pen.penInfo.pressure = 700;
    EXPECT_TRUE(d.inject_synthetic_pointer_input(dev, std::vector<PointerTypeInfo>{pen}));
    // A handle that was never handed out is refused, although the frame itself is the same valid
    // one as before.
    EXPECT_FALSE(d.inject_synthetic_pointer_input(dev + 99, std::vector<PointerTypeInfo>{pen}));
    EXPECT_EQ(d.get_last_error(), ERROR_INVALID_HANDLE);
    const auto frames = d.pen_frames();
    // The refused frame is kept as well, so there are two; the accepted one is first.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], pen);
    const auto call = d.calls_named("inject_synthetic_pointer_input")[0];
    EXPECT_EQ(call.args["pointers"][0]["penInfo"]["pointerInfo"]["pointerFlags"], 0x10006);
    EXPECT_EQ(call.args["pointers"][0]["penInfo"]["penFlags"], 4);
    // The new device's handle is logged as the result, next to the numeric values of the constants
    // passed in: 3 for a pen and 1 for the default feedback.
    EXPECT_EQ(d.calls_named("create_synthetic_pointer_device")[0].args,
              (Json{{"pointer_type", 3}, {"max_count", 1}, {"feedback_mode", 1}, {"result", dev}}));
    d.fail_next("create_synthetic_pointer_device", ERROR_NOT_SUPPORTED);
    // A failed creation returns handle 0, so 0 is never a usable device.
    EXPECT_EQ(d.create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT), 0);
}

// ---- clipboard ---------------------------------------------------------------------------------

TEST(RecordingDesktopTest, ClipboardFollowsTheOpenEmptySetCloseProtocol) {
    // Text can be set only between open and close, and a second open is refused until the first is
    // closed.
    RecordingDesktop d;
    EXPECT_FALSE(d.set_clipboard_text("x")) << "not open";
    EXPECT_TRUE(d.open_clipboard());
    EXPECT_FALSE(d.open_clipboard()) << "already open";
    EXPECT_TRUE(d.empty_clipboard());
    EXPECT_TRUE(d.set_clipboard_text("#"));
    EXPECT_TRUE(d.close_clipboard());
    EXPECT_EQ(d.clipboard(), std::optional<std::string>("#"));
    EXPECT_EQ(d.get_clipboard_text(), std::optional<std::string>("#"));
    ASSERT_TRUE(d.open_clipboard());
    ASSERT_TRUE(d.empty_clipboard());
    ASSERT_TRUE(d.close_clipboard());
    // Emptying without setting text leaves no value at all, which is different from an empty
    // string.
    EXPECT_FALSE(d.clipboard().has_value());
    EXPECT_FALSE(d.close_clipboard()) << "not open";
    // Another owner holding it: the next two opens fail, the third succeeds.
    d.fail_next("open_clipboard", ERROR_ACCESS_DENIED, 2);
    EXPECT_FALSE(d.open_clipboard());
    EXPECT_FALSE(d.open_clipboard());
    EXPECT_TRUE(d.open_clipboard());
    // Index 1, because the refused attempt at the top of the test is logged as the first
    // set_clipboard_text call.
    EXPECT_EQ(d.calls_named("set_clipboard_text")[1].args["text"], "#");
}

// ---- dialogs -----------------------------------------------------------------------------------

TEST(RecordingDesktopTest, DialogsAnswerFromTheScriptInOrder) {
    RecordingDesktop d;
    // Confirm and prompt take their answers from one queue, in the order pushed; message boxes
    // have a push function of their own. A nullopt in the queue plays a dialog that the user
    // closed without answering.
    d.push_dialog_answer("Yes");
    d.push_dialog_answer("Ada Lovelace");
    d.push_dialog_answer(std::nullopt);
    d.push_message_box_result(IDYES);
    EXPECT_EQ(d.confirm("Add?", "New Speaker Recognised", {"Yes", "No"}), std::optional<std::string>("Yes"));
    EXPECT_EQ(d.prompt("Name?", "", ""), std::optional<std::string>("Ada Lovelace"));
    EXPECT_EQ(d.prompt("Name?", "", ""), std::nullopt);
    EXPECT_EQ(d.message_box("Lock?", "Q", MB_YESNO), IDYES);
    // Unscripted: closed.
    EXPECT_EQ(d.confirm("?", "t", {"A", "B"}), std::nullopt);
    // With nothing scripted, the answer follows the buttons shown and is the declining one where
    // there is a choice: OK alone gives IDOK, Yes/No gives IDNO, OK/Cancel gives IDCANCEL.
    EXPECT_EQ(d.message_box("hello", "Welcome", MB_OK | MB_SETFOREGROUND | MB_TOPMOST), IDOK);
    EXPECT_EQ(d.message_box("?", "t", MB_YESNO), IDNO);
    EXPECT_EQ(d.message_box("?", "t", MB_OKCANCEL), IDCANCEL);
    d.timed_alert("SPKID has been ENABLED.", "SPKID", "auto closes in 5 seconds", 5000);
    d.alert("done", "Success! Process complete!", "OK");
    // Alerts take no scripted answer: the next one goes to the next question.
    d.push_dialog_answer("No");
    d.alert("Reminder", "Another Attempt", "Ready");
    EXPECT_EQ(d.confirm("Again?", "Another attempt?", {"Yes", "No"}), std::optional<std::string>("No"));
    const auto calls = d.calls();
    // Four scripted questions, four unscripted, two alerts, then an alert and a question: twelve
    // entries. The indexes below count from there, so a call added above would shift them.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[0].args["buttons"], Json::array({"Yes", "No"}));
    EXPECT_EQ(calls[0].args["title"], "New Speaker Recognised");
    // The closed prompt is logged with a null result, so it can be told from one answered with
    // empty text.
    EXPECT_TRUE(calls[2].args["result"].is_null());
    // The first unscripted message box: its foreground and topmost flags are 0x10000 and 0x40000,
    // and MB_OK adds 0.
    EXPECT_EQ(calls[5].args["flags"], 0x50000);
    EXPECT_EQ(calls[8].args, (Json{{"text", "SPKID has been ENABLED."},
                                   {"title", "SPKID"},
                                   {"button", "auto closes in 5 seconds"},
                                   {"timeout_ms", 5000}}));
}

// ---- shell, programs, beep, sleep --------------------------------------------------------------

TEST(RecordingDesktopTest, ShellOpenRefusesMissingFilesButNotAddresses) {
    RecordingDesktop d;
    const auto dir = std::filesystem::temp_directory_path() / "gestrel_recording_shell";
    std::filesystem::create_directories(dir);
    const auto file = dir / "help.txt";
    // The file has to exist for real, because shell_open looks at the disk before it accepts a
    // path.
    std::ofstream(file) << "help";
    EXPECT_NO_THROW(d.shell_open(file.string()));
    EXPECT_NO_THROW(d.shell_open("https://example.org/a?b=c"));
    EXPECT_THROW(d.shell_open((dir / "missing.txt").string()), FileNotFoundError);
    d.fail_next("shell_open", ERROR_ACCESS_DENIED);
    // The file is there, so this error comes from the script alone, and its type differs from that
    // for a missing file.
    EXPECT_THROW(d.shell_open(file.string()), RuntimeError);
    const auto calls = d.calls_named("shell_open");
    // The two opens that threw are logged like the two that worked.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].args["target"], "https://example.org/a?b=c");
    std::filesystem::remove_all(dir);
}

TEST(RecordingDesktopTest, ProgramsBeepsAndPausesAreRecorded) {
    RecordingDesktop d;
    // The call is only recorded, so neither the program nor the directory has to exist.
    EXPECT_TRUE(d.start_program({"GX3-Palmtap-3.11-MFC.exe"}, "/work/dir"));
    d.fail_next("start_program", ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(d.start_program({"missing"}, "/"));
    // No failure is scripted for this one: the single fail_next was used up by the call before it,
    // and the empty argument list is refused by itself.
    EXPECT_FALSE(d.start_program({}, "/"));
    EXPECT_TRUE(d.beep(2500, 500));
    d.sleep_for(0.1);
    const auto calls = d.calls();
    EXPECT_EQ(calls[0].args, (Json{{"argv", Json::array({"GX3-Palmtap-3.11-MFC.exe"})}, {"working_dir", "/work/dir"}}));
    // The three start_program calls take entries 0 to 2, the failed ones included, so the beep is
    // entry 3 and the pause entry 4.
    EXPECT_EQ(calls[3].args, (Json{{"frequency_hz", 2500}, {"duration_ms", 500}}));
    EXPECT_EQ(calls[4].name, "sleep_for");
    EXPECT_DOUBLE_EQ(calls[4].args["seconds"].get<double>(), 0.1);
}

// ---- controller --------------------------------------------------------------------------------

TEST(RecordingDesktopTest, ControllerReportsReachTheBusOnlyWhenPluggedIn) {
    RecordingDesktop d;
    ControllerError error{};
    // The order is bus first, then target: before the connect, adding gives handle 0 and the
    // reason comes back through error.
    EXPECT_EQ(d.controller_target_add(error), 0);
    EXPECT_EQ(error, ControllerError::bus_not_found);
    ASSERT_EQ(d.controller_bus_connect(), ControllerError::none);
    const auto target = d.controller_target_add(error);
    ASSERT_NE(target, 0);
    // A successful add also resets error, which still held the earlier failure.
    EXPECT_EQ(error, ControllerError::none);
    EXPECT_TRUE(d.controller_target_is_attached(target));
    XusbReport report;
    report.wButtons = XUSB_GAMEPAD_A | XUSB_GAMEPAD_DPAD_UP;
    report.sThumbRX = 32767;
    report.sThumbRY = -32767;
    report.bLeftTrigger = 200;
    EXPECT_EQ(d.controller_target_update(target, report), ControllerError::none);
    d.fail_next("controller_target_update", static_cast<std::uint32_t>(ControllerError::bus_access_failed));
    EXPECT_EQ(d.controller_target_update(target, report), ControllerError::bus_access_failed);
    // The log stores a result by its name and not by its number.
    EXPECT_EQ(d.calls().back().args["result"], "VIGEM_ERROR_BUS_ACCESS_FAILED");
    d.controller_target_remove(target);
    EXPECT_FALSE(d.controller_target_is_attached(target));
    // The handle is worthless after removal, and an update through it gets an error of its own.
    EXPECT_EQ(d.controller_target_update(target, report), ControllerError::invalid_target);
    const auto reports = d.controller_reports();
    // Three updates were tried but only the accepted one is here: controller reports hold what
    // reached the bus, while touch and pen frames above also keep refused input.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], report);
    EXPECT_EQ(controller_error_name(ControllerError::none), "VIGEM_ERROR_NONE");
    EXPECT_EQ(controller_error_name(ControllerError::bus_not_found), "VIGEM_ERROR_BUS_NOT_FOUND");
    d.fail_next("controller_bus_connect", static_cast<std::uint32_t>(ControllerError::bus_not_found));
    RecordingDesktop fresh;
    fresh.fail_next("controller_bus_connect", static_cast<std::uint32_t>(ControllerError::bus_not_found));
    EXPECT_EQ(fresh.controller_bus_connect(), ControllerError::bus_not_found);
}

// ---- process-wide instance and threads ---------------------------------------------------------

TEST(DesktopAccessorTest, DefaultsToARecordingDesktopAndCanBeReplaced) {
    // Holds a share of the current instance, so it stays alive while another is installed and can
    // be put back.
    auto original = desktop_ptr();
    ASSERT_NE(dynamic_cast<RecordingDesktop*>(original.get()), nullptr);
    auto mine = std::make_shared<RecordingDesktop>();
    auto previous = set_desktop(mine);
    EXPECT_EQ(previous, original);
    desktop().set_cursor_pos(12, 34);
    // desktop() must look the instance up on each use: the call has to arrive at the new one, not
    // at the one from before the swap.
    EXPECT_EQ(mine->calls_named("set_cursor_pos").size(), 1u);
    EXPECT_EQ(desktop_ptr(), mine);
    // The instance belongs to the whole process; without this, later tests would go on using this
    // test's desktop.
    set_desktop(original);
    EXPECT_EQ(&desktop(), original.get());
}

TEST(DesktopAccessorTest, StartUpInstallsNothingWithoutADisplay) {
    const char* display = std::getenv("DISPLAY");
    // The value is copied because the setenv below may invalidate the pointer. The pointer itself
    // is still good for telling an unset variable from an empty one.
    const std::string saved = display ? display : "";
    ::setenv("DISPLAY", ":no-such-display", 1);
    auto before = desktop_ptr();
    auto chosen = install_default_desktop();
    // The environment is put back before the checks, and a variable that was not set is removed
    // again instead of being left empty.
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    EXPECT_EQ(chosen, nullptr);
    // A null result also means that the instance in use was left alone.
    EXPECT_EQ(desktop_ptr(), before);
    set_desktop(before);
}

TEST(RecordingDesktopTest, CallsFromManyThreadsAreAllRecorded) {
    RecordingDesktop d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread presses a letter of its own, 'A' to 'H', so the threads share the
                // log and the key table but do not change each other's key. Down and up go in one
                // call.
                d.send_input(std::vector<Input>{key(static_cast<std::uint16_t>('A' + t), 0, 0),
                                                key(static_cast<std::uint16_t>('A' + t), 0, KEYEVENTF_KEYUP)});
                d.get_key_state('A' + t);
            }
        });
    for (auto& th : threads) th.join();
    // 8 threads * 500 rounds * 2 records = 8000; a record lost between threads would make it
    // fewer.
    EXPECT_EQ(d.sent_inputs().size(), 8u * 500u * 2u);
    // The last record for each letter is a release, so no key may still read as down.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(d.get_key_state('A' + t), 0);
}

}  // namespace
}  // namespace gestrel::platform
