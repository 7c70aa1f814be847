// Runs on an X display (xvfb-run). Each check reads the result back through a connection of its
// own, so what is proven is what another X client sees.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool) must come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config/errors.hpp"
#include "platform/uinput_devices.hpp"
#include "platform/x11_clipboard.hpp"
#include "platform/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/x11_test_window.hpp"

namespace gestrel::platform {
namespace {

using namespace std::chrono_literals;

// A focused window of its own connection that collects pointer and key events.
class TestWindow : public test::X11TestWindow {
public:
    // The X server delivers only the event kinds named in this mask. A check that waits for
    // another kind needs its bit added here, or the event will not arrive.
    TestWindow(int x, int y, int w, int h)
        : X11TestWindow(x, y, w, h,
                        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask, true) {
    }

    // Keysyms of the next `count` key presses, each looked up as it is read, in the keymap of
    // that moment.
    std::vector<KeySym> collect_keys(std::size_t count) {
        std::vector<KeySym> out;
        poll(
            [&](const XEvent& event) {
                // Releases and pointer motion come through the same connection and are passed
                // over, so callers list only the presses they expect.
                if (event.type != KeyPress) return;
                XKeyEvent key = event.xkey;
                char buf[16];
                KeySym sym = NoSymbol;
                // The lookup applies the modifiers stored in the event, so the A key gives XK_a
                // alone and XK_A while Shift is held. The text written to the buffer is not used.
                XLookupString(&key, buf, sizeof buf, &sym, nullptr);
                out.push_back(sym);
            },
            [&] { return out.size() >= count; });
        return out;
    }
};

// Holds one connection for the whole run: a server left without clients resets, and a connection
// opened during the reset fails.
class KeepDisplayOpen : public ::testing::Environment {
public:
    // A null result is kept as it is: without a display the tests skip by themselves, and TearDown
    // closes only what was opened.
    void SetUp() override { _dpy = XOpenDisplay(nullptr); }
    void TearDown() override {
        if (_dpy) XCloseDisplay(_dpy);
    }

private:
    Display* _dpy = nullptr;
};
// Registered while globals are initialised, so it is in place before the tests start. GoogleTest
// takes ownership of the environment and deletes it, hence the bare new.
const auto* const g_keep_display = ::testing::AddGlobalTestEnvironment(new KeepDisplayOpen);

// Pairs the desktop under test with a second, independent connection. Input goes in through the
// desktop and its effect is read through the probe, so state cached inside the desktop cannot make
// a check pass.
class X11DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop = X11Desktop::open();
        // The skip returns from SetUp before the probe is opened. TearDown still runs afterwards,
        // which is why it tests the pointer for null.
        if (!desktop) GTEST_SKIP() << "no X display";
        probe = XOpenDisplay(nullptr);
        ASSERT_NE(probe, nullptr);
    }
    void TearDown() override {
        if (probe) XCloseDisplay(probe);
    }
    // Answers in root window coordinates. These equal desktop coordinates only while the primary
    // monitor starts at the root's origin; the split screen test relies on the difference.
    Point pointer_seen_by_x() {
        Window r, c;
        int rx = 0, ry = 0, wx, wy;
        unsigned int mask;
        XQueryPointer(probe, DefaultRootWindow(probe), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    // A short count means that some records were refused. The assertion can only leave this
    // helper, not the test that calls it, so the test body runs on after a failure here.
    void send(std::vector<Input> inputs) { ASSERT_EQ(desktop->send_input(inputs), inputs.size()); }
    // What the scan argument means depends on the flags: with KEYEVENTF_UNICODE it is a UTF-16
    // unit, with KEYEVENTF_SCANCODE a key position. In both uses below the virtual key is 0.
    static Input key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
        return Input::keyboard(KeyboardInput{vk, scan, flags, 0, 0});
    }
    static Input mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
        return Input::mouse(MouseInput{dx, dy, data, flags, 0, 0});
    }

    std::shared_ptr<X11Desktop> desktop;
    Display* probe = nullptr;
};

TEST_F(X11DesktopTest, PointerLandsWhereAsked) {
    const int w = DisplayWidth(probe, DefaultScreen(probe));
    const int h = DisplayHeight(probe, DefaultScreen(probe));
    const Point targets[] = {{0, 0}, {100, 200}, {w - 1, h - 1}, {w / 2, h / 3}, {1, h - 1}};
    for (const auto& p : targets) {
        ASSERT_TRUE(desktop->set_cursor_pos(p.x, p.y));
        EXPECT_EQ(desktop->get_cursor_pos(), p);
        EXPECT_EQ(pointer_seen_by_x(), p);
    }
    // Off-screen positions stop at the edge, as on Windows.
    desktop->set_cursor_pos(w + 500, -40);
    EXPECT_EQ(pointer_seen_by_x(), (Point{w - 1, 0}));
    // Relative and absolute mouse records.
    desktop->set_cursor_pos(300, 300);
    // Relative records add to the current position: 300 + 25 = 325 and 300 - 40 = 260. The fixed
    // start makes the sum predictable.
    send({mouse(25, -40, 0, MOUSEEVENTF_MOVE)});
    EXPECT_EQ(pointer_seen_by_x(), (Point{325, 260}));
    // Absolute records divide the screen into 65536 steps. The division rounds down, which could
    // land one pixel short, so 1 is added. With a width of 1366, 46057 maps back to 959.99 and
    // pixel 959, while 46058 maps to 960.01 and pixel 960.
    const int x = 960 * 65536 / w + 1, y = 540 * 65536 / h + 1;
    send({mouse(x, y, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE)});
    EXPECT_EQ(pointer_seen_by_x(), (Point{960, 540}));
}

TEST_F(X11DesktopTest, ClicksAndWheelReachAWindowUnderThePointer) {
    TestWindow window(100, 100, 400, 300);
    ASSERT_TRUE(window.ok());
    desktop->set_cursor_pos(150, 170);
    // Moving the pointer into the window has already produced motion events; they are thrown away
    // so that the checks start from an empty queue.
    window.drain();
    send({mouse(0, 0, 0, MOUSEEVENTF_LEFTDOWN), mouse(0, 0, 0, MOUSEEVENTF_LEFTUP),
          mouse(0, 0, 0, MOUSEEVENTF_RIGHTDOWN), mouse(0, 0, 0, MOUSEEVENTF_RIGHTUP),
          mouse(0, 0, 240, MOUSEEVENTF_WHEEL), mouse(0, 0, -120, MOUSEEVENTF_WHEEL),
          // Two half notches make one.
          mouse(0, 0, 60, MOUSEEVENTF_WHEEL), mouse(0, 0, 60, MOUSEEVENTF_WHEEL)});
    auto presses = window.collect(ButtonPress, 6);
    ASSERT_EQ(presses.size(), 6u);
    // X reports the wheel as buttons, 4 for up and 5 for down, one press per notch of 120. So 240
    // gives 4, 4, then -120 gives 5, and 60 + 60 gives a single 4. The window starts at 100,100,
    // so the pointer at 150,170 is seen at 50,70.
    const unsigned int expected[] = {1, 3, 4, 4, 5, 4};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(presses[i].xbutton.button, expected[i]) << i;
        EXPECT_EQ(presses[i].xbutton.x, 50);
        EXPECT_EQ(presses[i].xbutton.y, 70);
    }
}

TEST_F(X11DesktopTest, KeysReachTheFocusedWindow) {
    TestWindow window(0, 0, 300, 200);
    ASSERT_TRUE(window.ok());
    desktop->set_cursor_pos(50, 50);
    window.drain();
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        std::vector<KeySym> expected;
    };
    // Every case lets go of what it presses, so no modifier leaks into the next one. Characters
    // beyond Latin-1 have the keysym 0x1000000 plus the code point: U+20AC is 0x10020ac. The pair
    // D83D DE00 joins to U+1F600, so its two units give one press, 0x101f600.
    const Case cases[] = {
        {"virtual key", {key('A', 0, 0), key('A', 0, KEYEVENTF_KEYUP)}, {XK_a}},
        {"shifted virtual key",
         {key(VK_SHIFT, 0x2A, 0), key('A', 0, 0), key('A', 0, KEYEVENTF_KEYUP), key(VK_SHIFT, 0x2A, KEYEVENTF_KEYUP)},
         {XK_Shift_L, XK_A}},
        {"scan code", {key(0, 0x12, KEYEVENTF_SCANCODE), key(0, 0x12, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP)}, {XK_e}},
        {"extended scan code",
         {key(0, 0x48, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY),
          key(0, 0x48, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP)},
         {XK_Up}},
        {"table scan code with the prefix bit",
         {key(0, 0x4D3, KEYEVENTF_SCANCODE), key(0, 0x4D3, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP)},
         {XK_Delete}},
        {"digits and punctuation",
         {key('7', 0, 0), key('7', 0, KEYEVENTF_KEYUP), key(VK_OEM_2, 0, 0), key(VK_OEM_2, 0, KEYEVENTF_KEYUP)},
         {XK_7, XK_slash}},
        {"unicode latin",
         {key(0, u'\u00e9', KEYEVENTF_UNICODE), key(0, u'\u00e9', KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)},
         {XK_eacute}},
        {"unicode upper case without shift",
         {key(0, u'Q', KEYEVENTF_UNICODE), key(0, u'Q', KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)},
         {XK_Q}},
        {"unicode beyond latin-1",
         {key(0, u'\u20ac', KEYEVENTF_UNICODE), key(0, u'\u20ac', KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)},
         {0x10020ac}},
        {"surrogate pair",
         {key(0, 0xD83D, KEYEVENTF_UNICODE), key(0, 0xDE00, KEYEVENTF_UNICODE),
          key(0, 0xD83D, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP), key(0, 0xDE00, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)},
         {0x101f600}},
    };
    for (const auto& c : cases) {
        send(c.inputs);
        EXPECT_EQ(window.collect_keys(c.expected.size()), c.expected) << c.what;
        // The releases of this case are still queued; they are dropped before the next case
        // begins.
        window.drain();
    }
    // More characters than there are spare keycodes, twice over, each read before the next is
    // sent (as a live application does): a reused keycode types its new character, and a key of
    // the keymap between them is still itself.
    std::u16string many;
    // Eighty characters, U+0400 to U+044F, typed in two rounds. The second round asks again for
    // characters whose keycodes may have been handed to others in the meantime.
    for (char16_t ch = 0x0400; ch < 0x0400 + 80; ++ch) many.push_back(ch);
    for (int round = 0; round < 2; ++round) {
        for (char16_t ch : many) {
            send({key(0, ch, KEYEVENTF_UNICODE), key(0, ch, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)});
            // The Z goes through the ordinary keymap. If lending out a keycode had disturbed the
            // regular keys, this press would no longer read as XK_z.
            send({key('Z', 0, 0), key('Z', 0, KEYEVENTF_KEYUP)});
            const auto keys = window.collect_keys(2);
            // Stops at the first wrong character, since a mapping that has gone wrong would
            // probably fail many of the 160 passes with the same cause.
            ASSERT_EQ(keys, (std::vector<KeySym>{0x1000000UL | ch, XK_z})) << "round " << round << " char " << int(ch);
        }
    }
    // Scan codes press key positions: the Linux keycode of the set-1 code.
    if (XKeysymToKeycode(window.display(), XK_a) == 38) {
        // These keycodes hold only where the A key is keycode 38, hence the condition around them.
        // Plain codes are the scan code plus 8: 0x1E is 30 and gives 38, 0x10 gives 24, 0x01 gives
        // 9. Up and the 0x4D2 entry do not follow that sum and are listed with their own keycodes.
        const std::pair<std::pair<std::uint16_t, std::uint32_t>, unsigned int> positions[] = {
            {{0x1E, 0}, 38}, {{0x10, 0}, 24}, {{0x48, KEYEVENTF_EXTENDEDKEY}, 111}, {{0x4D2, 0}, 118}, {{0x01, 0}, 9},
        };
        for (const auto& [scan, keycode] : positions) {
            send({key(0, scan.first, KEYEVENTF_SCANCODE | scan.second),
                  key(0, scan.first, KEYEVENTF_SCANCODE | scan.second | KEYEVENTF_KEYUP)});
            const auto presses = window.collect(KeyPress, 1);
            ASSERT_EQ(presses.size(), 1u);
            EXPECT_EQ(presses[0].xkey.keycode, keycode) << "scan 0x" << std::hex << scan.first;
        }
        window.drain();
    }
    // The single-key call is a separate entry point beside send_input, so it gets its own press
    // and release.
    desktop->keybd_event(VK_RETURN, 0, 0, 0);
    desktop->keybd_event(VK_RETURN, 0, KEYEVENTF_KEYUP, 0);
    EXPECT_EQ(window.collect_keys(1), std::vector<KeySym>{XK_Return});
}

TEST_F(X11DesktopTest, KeyStateFollowsHeldKeysAndLocks) {
    EXPECT_EQ(desktop->get_key_state(VK_SHIFT) & KEY_STATE_DOWN, 0);
    send({key(VK_LSHIFT, 0x2A, 0)});
    // Pressing the left Shift must show under its own code and under the general VK_SHIFT, because
    // callers may ask for either.
    EXPECT_NE(desktop->get_key_state(VK_SHIFT) & KEY_STATE_DOWN, 0);
    EXPECT_NE(desktop->get_key_state(VK_LSHIFT) & KEY_STATE_DOWN, 0);
    send({key(VK_LSHIFT, 0x2A, KEYEVENTF_KEYUP)});
    EXPECT_EQ(desktop->get_key_state(VK_SHIFT) & KEY_STATE_DOWN, 0);

    // Num Lock may be on or off when the test starts, so the checks compare with the state found
    // here. The second tap puts it back for the tests that follow.
    const bool before = desktop->get_key_state(VK_NUMLOCK) & KEY_STATE_TOGGLED;
    send({key(VK_NUMLOCK, 0x45, 0), key(VK_NUMLOCK, 0x45, KEYEVENTF_KEYUP)});
    EXPECT_NE(static_cast<bool>(desktop->get_key_state(VK_NUMLOCK) & KEY_STATE_TOGGLED), before);
    send({key(VK_NUMLOCK, 0x45, 0), key(VK_NUMLOCK, 0x45, KEYEVENTF_KEYUP)});
    EXPECT_EQ(static_cast<bool>(desktop->get_key_state(VK_NUMLOCK) & KEY_STATE_TOGGLED), before);

    desktop->set_cursor_pos(10, 10);
    send({mouse(0, 0, 0, MOUSEEVENTF_LEFTDOWN)});
    EXPECT_NE(desktop->get_key_state(VK_LBUTTON) & KEY_STATE_DOWN, 0);
    send({mouse(0, 0, 0, MOUSEEVENTF_LEFTUP)});
    EXPECT_EQ(desktop->get_key_state(VK_LBUTTON) & KEY_STATE_DOWN, 0);
}

TEST_F(X11DesktopTest, MonitorGeometryMatchesTheScreen) {
    const int w = DisplayWidth(probe, DefaultScreen(probe));
    const int h = DisplayHeight(probe, DefaultScreen(probe));
    const auto handles = desktop->enum_display_monitors();
    // The test expects a display with a single monitor, so that monitor, the primary screen and
    // the virtual screen must all report the same size.
    ASSERT_EQ(handles.size(), 1u);
    const auto info = desktop->get_monitor_info(handles[0]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->rcMonitor, (Rect{0, 0, w, h}));
    EXPECT_EQ(info->rcWork, (Rect{0, 0, w, h})) << "no window manager: the work area is the monitor";
    EXPECT_EQ(info->dwFlags, MONITORINFOF_PRIMARY);
    // A handle one past the only valid one must give no result instead of some default geometry.
    EXPECT_FALSE(desktop->get_monitor_info(handles[0] + 1).has_value());
    const std::pair<int, int> metrics[] = {{SM_CXSCREEN, w},       {SM_CYSCREEN, h},        {SM_XVIRTUALSCREEN, 0},
                                           {SM_YVIRTUALSCREEN, 0}, {SM_CXVIRTUALSCREEN, w}, {SM_CYVIRTUALSCREEN, h},
                                           {SM_CMONITORS, 1}};
    for (const auto& [index, expected] : metrics) EXPECT_EQ(desktop->get_system_metrics(index), expected) << index;
}

TEST_F(X11DesktopTest, DesktopPixelsStartAtThePrimaryMonitorAndFollowLayoutChanges) {
    const Window root = DefaultRootWindow(probe);
    const int w = DisplayWidth(probe, DefaultScreen(probe));
    const int h = DisplayHeight(probe, DefaultScreen(probe));
    ASSERT_GE(w, 1280);
    // Warm the layout cache, then split the screen: a narrow monitor on the left, the primary on
    // the right, and a panel the window manager reserves at the bottom.
    ASSERT_EQ(desktop->enum_display_monitors().size(), 1u);
    XRRMonitorInfo* m = XRRAllocateMonitor(probe, 0);
    const Atom left_name = XInternAtom(probe, "GESTREL-LEFT", False);
    const Atom right_name = XInternAtom(probe, "GESTREL-RIGHT", False);
    // With a width of 1920 the left monitor takes 640 pixels and the primary the remaining 1280.
    // Desktop x then runs from -640 to 1280, while root x runs from 0 to 1920.
    const int split = w / 3;
    *m = XRRMonitorInfo{left_name, False, False, 0, 0, 0, split, h, 100, 100, nullptr};
    XRRSetMonitor(probe, root, m);
    *m = XRRMonitorInfo{right_name, True, False, 0, split, 0, w - split, h, 100, 100, nullptr};
    XRRSetMonitor(probe, root, m);
    XFree(m);
    const Atom workarea = XInternAtom(probe, "_NET_WORKAREA", False);
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits. An array
    // of a narrower type would be read wrongly.
    long area[4] = {0, 0, w, h - 40};
    XChangeProperty(probe, root, workarea, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    // The desktop uses another connection, so the server must have handled these requests before
    // the desktop is asked anything.
    XSync(probe, False);
    desktop->set_cursor_pos(0, 0);  // any synchronous call brings the change notices in

    const auto handles = desktop->enum_display_monitors();
    std::vector<MonitorInfo> infos;
    for (auto handle : handles) infos.push_back(*desktop->get_monitor_info(handle));
    // Asserted before indexing. More than two entries are tolerated; the first two are the ones
    // that matter.
    ASSERT_GE(infos.size(), 2u);
    // The primary comes first and starts at 0,0, which pushes its left neighbour to negative x.
    // The reserved 40 pixels span the full width, so both work areas end at h - 40.
    EXPECT_EQ(infos[0].rcMonitor, (Rect{0, 0, w - split, h}));
    EXPECT_EQ(infos[0].rcWork, (Rect{0, 0, w - split, h - 40}));
    EXPECT_EQ(infos[0].dwFlags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(infos[1].rcMonitor, (Rect{-split, 0, 0, h}));
    EXPECT_EQ(infos[1].rcWork, (Rect{-split, 0, 0, h - 40}));
    EXPECT_EQ(infos[1].dwFlags, 0u);
    EXPECT_EQ(desktop->get_system_metrics(SM_CXSCREEN), w - split);
    EXPECT_EQ(desktop->get_system_metrics(SM_XVIRTUALSCREEN), -split);
    EXPECT_EQ(desktop->get_system_metrics(SM_CXVIRTUALSCREEN), w);

    desktop->set_cursor_pos(-100, 10);
    // Desktop x -100 is 100 pixels left of the primary, so root x is split - 100; with a split of
    // 640 that is 540. Reading back through the desktop must undo the shift.
    EXPECT_EQ(pointer_seen_by_x(), (Point{split - 100, 10}));
    EXPECT_EQ(desktop->get_cursor_pos(), (Point{-100, 10}));
    // Absolute moves are normalised on the primary monitor.
    send({mouse(32768, 0, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE)});
    // 32768 is half of 65536, so the pointer goes to the middle of the primary: with a width of
    // 1920, 640 + 1280 / 2 = 1280.
    EXPECT_EQ(pointer_seen_by_x(), (Point{split + (w - split) / 2, 0}));

    // The layout lives in the server, not in this connection. If it stayed, later tests would find
    // two monitors and a shifted origin.
    XRRDeleteMonitor(probe, root, left_name);
    XRRDeleteMonitor(probe, root, right_name);
    XDeleteProperty(probe, root, workarea);
    XSync(probe, False);
    desktop->set_cursor_pos(0, 0);
    // Handle 1 must name the restored single monitor again, with the full height as its work area.
    const auto restored = desktop->get_monitor_info(1);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->rcWork, (Rect{0, 0, w, h}));
}

TEST_F(X11DesktopTest, ClipboardRoundTripsTextWithAnotherClient) {
    // A second clipboard client with its own connection, so that text has to pass through the X
    // server between two owners.
    auto other = X11Clipboard::open("");
    ASSERT_NE(other, nullptr);
    // A single character, plain ASCII, text with multi-byte characters, and 20000 bytes to cover a
    // larger transfer.
    const std::string texts[] = {"#", "Hello, clipboard", "Grüße – 日本語 😀", std::string(20000, 'x')};
    for (const auto& text : texts) {
        ASSERT_TRUE(desktop->open_clipboard());
        // The refused second open must not disturb the first: emptying, setting and closing still
        // have to succeed after it.
        EXPECT_FALSE(desktop->open_clipboard()) << "open twice";
        ASSERT_TRUE(desktop->empty_clipboard());
        ASSERT_TRUE(desktop->set_clipboard_text(text));
        ASSERT_TRUE(desktop->close_clipboard());
        EXPECT_EQ(other->get_text(), std::optional<std::string>(text)) << text.substr(0, 20);
    }
    // Emptied: the owner holds no text.
    ASSERT_TRUE(desktop->open_clipboard());
    ASSERT_TRUE(desktop->empty_clipboard());
    ASSERT_TRUE(desktop->close_clipboard());
    // Having no text is reported as no value, which callers can tell apart from an empty string.
    EXPECT_EQ(other->get_text(), std::nullopt);
    // The other way round: another owner's text is read.
    ASSERT_TRUE(other->set_text("from elsewhere"));
    EXPECT_EQ(desktop->get_clipboard_text(), std::optional<std::string>("from elsewhere"));
    // Writing needs the clipboard to be opened first, while the read just above works without
    // opening it.
    EXPECT_FALSE(desktop->set_clipboard_text("not open"));
}

// Waits until a top-level window with this title is mapped and has the keyboard focus.
bool wait_for_window(Display* dpy, const std::string& title) {
    // One deadline covers both the search for the window and the wait for its focus, so the two
    // together stay within the limit.
    const auto limit = std::chrono::steady_clock::now() + gestrel::test::kHangLimit;
    while (std::chrono::steady_clock::now() < limit) {
        Window root_ret, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) {
                char* name = nullptr;
                XWindowAttributes wa;
                if (XFetchName(dpy, children[i], &name) && name) {
                    const bool match = title == name;
                    XFree(name);
                    XGetWindowAttributes(dpy, children[i], &wa);
                    if (match && wa.map_state == IsViewable) {
                        // The id is copied out because the list of children is freed before the
                        // focus loop begins.
                        const Window dialog = children[i];
                        XFree(children);
                        // Keys typed next must reach it: wait until it has taken the focus.
                        while (std::chrono::steady_clock::now() < limit) {
                            Window focus = 0;
                            int revert = 0;
                            XGetInputFocus(dpy, &focus, &revert);
                            if (focus == dialog) return true;
                            std::this_thread::sleep_for(5ms);
                        }
                        return false;
                    }
                }
            }
            if (children) XFree(children);
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(X11DesktopTest, DialogsAnswerThroughSimulatedInput) {
    auto tap = [&](std::uint16_t vk) { send({key(vk, 0, 0), key(vk, 0, KEYEVENTF_KEYUP)}); };
    auto type = [&](const std::u16string& text) {
        for (char16_t ch : text) send({key(0, ch, KEYEVENTF_UNICODE), key(0, ch, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)});
    };
    {
        // The dialog call blocks until it is answered, so it runs on its own thread while this one
        // plays the user. The result is collected only after the keys have been sent.
        auto answer = std::async(std::launch::async, [&] {
            return desktop->confirm("Add yourself?", "Confirm one", {"Yes", "No"});
        });
        ASSERT_TRUE(wait_for_window(probe, "Confirm one"));
        // The first button is selected at the start. Right moves to the second and Return presses
        // it; the next dialog sends Return alone and gets the first.
        tap(VK_RIGHT);
        tap(VK_RETURN);
        EXPECT_EQ(answer.get(), std::optional<std::string>("No"));
    }
    {
        auto answer = std::async(std::launch::async, [&] {
            return desktop->confirm("Error", "Confirm two", {"Continue without Speaker ID", "EXIT"});
        });
        ASSERT_TRUE(wait_for_window(probe, "Confirm two"));
        tap(VK_RETURN);
        EXPECT_EQ(answer.get(), std::optional<std::string>("Continue without Speaker ID"));
    }
    {
        auto answer = std::async(std::launch::async, [&] {
            return desktop->confirm("?", "Confirm three", {"A", "B"});
        });
        ASSERT_TRUE(wait_for_window(probe, "Confirm three"));
        tap(VK_ESCAPE);
        // Escape counts as no answer, which is different from choosing either button.
        EXPECT_EQ(answer.get(), std::nullopt);
    }
    {
        auto answer = std::async(std::launch::async, [&] { return desktop->prompt("Your name?", "Prompt one", ""); });
        ASSERT_TRUE(wait_for_window(probe, "Prompt one"));
        // The wrong last letter is removed with Backspace before the e is typed, so editing is
        // covered as well as input: "Ada Lovelacx" becomes "Ada Lovelac", then "Ada Lovelace é".
        type(u"Ada Lovelacx");
        tap(VK_BACK);
        type(u"e é");
        tap(VK_RETURN);
        EXPECT_EQ(answer.get(), std::optional<std::string>("Ada Lovelace é"));
    }
    {
        auto answer = std::async(std::launch::async, [&] { return desktop->prompt("Language?", "Prompt two", "en"); });
        ASSERT_TRUE(wait_for_window(probe, "Prompt two"));
        tap(VK_TAB);    // to the OK button
        tap(VK_RIGHT);  // to Cancel
        tap(VK_RETURN);
        // Cancelling must also drop the prefilled "en", not hand it back as the answer.
        EXPECT_EQ(answer.get(), std::nullopt);
    }
    {
        auto answer = std::async(std::launch::async,
                                 [&] { return desktop->message_box("Lock?", "Box one", MB_YESNO | MB_TOPMOST); });
        ASSERT_TRUE(wait_for_window(probe, "Box one"));
        tap(VK_RIGHT);
        tap(VK_SPACE);
        EXPECT_EQ(answer.get(), IDNO);
    }
    {
        auto done = std::async(std::launch::async, [&] { desktop->alert("Done", "Alert one", "Ready"); });
        ASSERT_TRUE(wait_for_window(probe, "Alert one"));
        tap(VK_RETURN);
        // An alert has no result to compare. That the call returns within ten seconds of the key
        // press is the whole check.
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
    // A timed alert closes by itself.
    desktop->timed_alert("SPKID has been ENABLED.", "SPKID", "auto closes in 5 seconds", 50);
}

// Top-level windows with this title that are mapped.
std::vector<Window> viewable_windows(Display* dpy, const std::string& title) {
    // A window of the list may be gone by the time it is asked about.
    XSync(dpy, False);
    // Asking about a window that has just been destroyed raises an X error, and Xlib's default
    // handler ends the process. With this handler the request simply reports failure and the
    // window is left out.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Puts the old handler back on every return path. It syncs first, so that errors still on
    // their way reach the ignoring handler; the handler is shared by the whole process, not tied
    // to one display.
    struct Restore {
        Display* dpy;
        XErrorHandler previous;
        ~Restore() {
            XSync(dpy, False);
            XSetErrorHandler(previous);
        }
    } restore{dpy, previous};
    std::vector<Window> found;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n; ++i) {
        char* name = nullptr;
        XWindowAttributes wa;
        if (XFetchName(dpy, children[i], &name) && name) {
            // The order of the conditions matters: attributes are read only for a matching title,
            // and the map state is looked at only when the request succeeded and filled the
            // structure.
            if (title == name && XGetWindowAttributes(dpy, children[i], &wa) && wa.map_state == IsViewable)
                found.push_back(children[i]);
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// The help opens in a window of the program's own that fits the screen whatever the text's longest line,
// does not hold up the caller, takes a new text in the same window, and closes with Escape.
TEST_F(X11DesktopTest, HelpTextOpensInAWindowThatFitsTheScreenAndClosesWithEscape) {
    // The process id in the name keeps test runs that overlap from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("gestrel_help_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "help.txt";
    {
        std::ofstream out(file);
        // The 400 characters without a blank offer no place to break, and the 300 lines below are
        // meant to exceed the screen's height. A window sized straight from the text would fit in
        // neither direction.
        out << "Gestrel - test help\n" << std::string(400, 'x') << "\n";
        for (int i = 0; i < 300; ++i) out << "  Label        line " << i << " of a long help text with words\n";
    }
    const int screen_w = DisplayWidth(probe, DefaultScreen(probe));
    const int screen_h = DisplayHeight(probe, DefaultScreen(probe));
    // Called on the test's own thread, unlike the dialogs above: it has to return while the window
    // stays open, or the test would not go on.
    desktop->show_text_file(file.string(), "Help test one");
    ASSERT_TRUE(wait_for_window(probe, "Help test one"));
    const auto windows = viewable_windows(probe, "Help test one");
    ASSERT_EQ(windows.size(), 1u);
    XWindowAttributes wa;
    ASSERT_TRUE(XGetWindowAttributes(probe, windows[0], &wa));
    EXPECT_GE(wa.x, 0);
    EXPECT_GE(wa.y, 0);
    EXPECT_LE(wa.x + wa.width, screen_w);
    EXPECT_LE(wa.y + wa.height, screen_h);
    EXPECT_GT(wa.height, 200) << "room for the text";

    desktop->show_text_file(file.string(), "Help test two");  // '?' again: the same window, retitled
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (viewable_windows(probe, "Help test two").empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    // Comparing window ids, not just the count, proves that the window was reused and not closed
    // and opened anew.
    EXPECT_EQ(viewable_windows(probe, "Help test two"), windows);
    EXPECT_TRUE(viewable_windows(probe, "Help test one").empty());

    // Escape goes to whichever window has the focus, so the key is sent only once the help window
    // has it.
    ASSERT_TRUE(wait_for_window(probe, "Help test two"));
    send({key(VK_ESCAPE, 0, 0), key(VK_ESCAPE, 0, KEYEVENTF_KEYUP)});
    while (!viewable_windows(probe, "Help test two").empty() && std::chrono::steady_clock::now() < limit + 10s)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(viewable_windows(probe, "Help test two").empty()) << "Escape closes it";

    EXPECT_THROW(desktop->show_text_file((dir / "missing.txt").string(), "Help"), FileNotFoundError);
    std::filesystem::remove_all(dir);
}

TEST_F(X11DesktopTest, BeepLeavesTheBellSettingsAsTheyWere) {
    XKeyboardState before;
    // Bell pitch and duration belong to the server and are shared by its clients. A beep that set
    // its own values and left them there would change the bell for other programs.
    XGetKeyboardControl(probe, &before);
    EXPECT_TRUE(desktop->beep(2500, 20));
    XKeyboardState after;
    XGetKeyboardControl(probe, &after);
    EXPECT_EQ(after.bell_pitch, before.bell_pitch);
    EXPECT_EQ(after.bell_duration, before.bell_duration);
}

TEST_F(X11DesktopTest, BorrowedKeycodesAreGivenBackWhenTheDesktopCloses) {
    send({key(0, u'\u0416', KEYEVENTF_UNICODE), key(0, u'\u0416', KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)});
    // Fresh connections read the server's keymap as it is now.
    Display* fresh = XOpenDisplay(nullptr);
    ASSERT_NE(fresh, nullptr);
    // XKeysymToKeycode answers 0 when no key carries the keysym. A nonzero result here shows that
    // the character was really put on a keycode, which gives the 0 expected after closing its
    // meaning.
    EXPECT_NE(XKeysymToKeycode(fresh, 0x1000416), 0);
    XCloseDisplay(fresh);
    // Closes the desktop in the middle of the test; TearDown uses only the probe, so the empty
    // pointer does no harm there.
    desktop.reset();
    fresh = XOpenDisplay(nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(XKeysymToKeycode(fresh, 0x1000416), 0);
    XCloseDisplay(fresh);
}

TEST_F(X11DesktopTest, StartUpChoosesX11WhenADisplayIsAvailable) {
    // The installed desktop is shared by the whole process, so the current one is kept here and
    // set again at the end of the test.
    auto before = desktop_ptr();
    auto chosen = install_default_desktop();
    EXPECT_NE(dynamic_cast<X11Desktop*>(chosen.get()), nullptr);
    EXPECT_EQ(desktop_ptr(), chosen);
    set_desktop(before);
}

TEST_F(X11DesktopTest, TouchPenAndControllerReportUnavailableWithoutUinput) {
    if (UinputDevice::available()) GTEST_SKIP() << "/dev/uinput is writable here";
    // Standard error is captured up to the comparison below, which expects one line for touch and
    // one for pen. The four failed touch calls must therefore share a single message.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(desktop->initialize_touch_injection(3, TOUCH_FEEDBACK_DEFAULT));
    EXPECT_EQ(desktop->format_message(desktop->get_last_error()), "The request is not supported.");
    EXPECT_TRUE(desktop->last_error_said());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(desktop->inject_touch_input(std::vector<PointerTouchInfo>(1)));
        EXPECT_TRUE(desktop->last_error_said());
    }
    EXPECT_EQ(desktop->create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT), 0);
    EXPECT_EQ(desktop->get_last_error(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(desktop->last_error_said());
    EXPECT_FALSE(desktop->inject_synthetic_pointer_input(0, std::vector<PointerTypeInfo>(1)));
    EXPECT_TRUE(desktop->last_error_said());
    EXPECT_EQ(desktop->create_synthetic_pointer_device(PT_TOUCH, 1, POINTER_FEEDBACK_DEFAULT), 0);
    // A touch type asked of this call is the caller's mistake and prints nothing, so the flag must
    // go back to false although the calls before it had set it.
    EXPECT_FALSE(desktop->last_error_said()) << "a wrong pointer type is not the missing device";
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "Touch injection is unavailable: /dev/uinput is missing or not writable\n"
              "Pen injection is unavailable: /dev/uinput is missing or not writable\n");
    EXPECT_EQ(desktop->controller_bus_connect(), ControllerError::bus_not_found);
    ControllerError error{};
    // A handle of 0 means that no controller was added; the reason comes back through the
    // reference argument.
    EXPECT_EQ(desktop->controller_target_add(error), 0);
    EXPECT_EQ(error, ControllerError::bus_not_found);
}

// ---- ends of the process ---------------------------------------------------------------------

// How a process holding input can end; none of them runs its stop.
enum class End { killed, segfault, abort, exit_at_once };

// The name serves twice: as the suffix of the generated test and as the text printed for the
// parameter when a check fails.
struct HeldAtTheEnd {
    End end;
    const char* name;
};

void PrintTo(const HeldAtTheEnd& end, std::ostream* os) { *os << end.name; }

class X11DesktopEnd : public ::testing::TestWithParam<HeldAtTheEnd> {};

bool button_down(Display* dpy, unsigned int button) {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &rx, &ry, &wx, &wy, &mask);
    // The button masks are consecutive bits, so shifting the first one by button - 1 gives the
    // mask of the button asked for: 2 shifts by one place and gives Button2Mask.
    return (mask & (Button1Mask << (button - 1))) != 0;
}

bool key_down(Display* dpy, KeyCode code) {
    char keys[32];
    XQueryKeymap(dpy, keys);
    // The keymap is a field of 256 bits, one per keycode. Keycode 38 is byte 4, bit 6, because 38
    // / 8 = 4 and 38 % 8 = 6.
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

// A program that pressed the left button and a key and then ended without letting go: the watcher lets
// go of both, and of nothing it did not press (the middle button another client holds stays down, the
// right button the program pressed and released is not touched), and ends with the program.
TEST_P(X11DesktopEnd, WhatTheProgramHeldIsLetGoWhenItEnds) {
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr) GTEST_SKIP() << "no X display";
    const KeyCode a = XKeysymToKeycode(probe, XK_a);
    ASSERT_NE(a, 0);
    XTestFakeButtonEvent(probe, 2, True, CurrentTime);  // another client's press
    XSync(probe, False);
    ASSERT_TRUE(button_down(probe, 2));
    // Orphans below us (the watcher) become our children, so that their end can be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Two pipes keep the processes in step: the child reports on the first that its input is held,
    // and the parent allows it on the second to end. Without them the checks could run before the
    // press or after the end.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const End end = GetParam().end;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(go[1]);
        // The crashes are deliberate, so no core files should be left behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        auto desktop = X11Desktop::open();
        // Each setup failure has its own exit code, which the status check below prints. _exit
        // skips the exit handlers and buffers inherited from the test process.
        if (!desktop) _exit(2);
        const Input inputs[] = {
            Input::mouse(MouseInput{0, 0, 0, MOUSEEVENTF_RIGHTDOWN, 0, 0}),
            Input::mouse(MouseInput{0, 0, 0, MOUSEEVENTF_RIGHTUP, 0, 0}),
            Input::mouse(MouseInput{0, 0, 0, MOUSEEVENTF_LEFTDOWN, 0, 0}),
            Input::keyboard(KeyboardInput{'A', 0, 0, 0, 0}),
        };
        if (desktop->send_input(inputs) != 4) _exit(3);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(4);
        // Ends only once the test has seen what it holds.
        if (read(go[0], &byte, 1) != 1) _exit(6);
        // In the killed case the child sleeps until the parent's signal arrives; the other cases
        // end the process from within. Code 130 is the only plain exit the parent accepts.
        switch (end) {
            case End::killed: pause(); break;
            case End::segfault: raise(SIGSEGV); break;
            case End::abort: abort();
            case End::exit_at_once: _exit(130);
        }
        _exit(5);
    }
    // The parent gives up its copy of the write end. If the child dies before reporting, the read
    // below then returns 0 and the test fails instead of waiting.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the program did not press";
    close(ready[0]);
    close(go[0]);
    EXPECT_TRUE(button_down(probe, 1));
    EXPECT_TRUE(key_down(probe, a));
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    close(go[1]);
    if (end == End::killed) kill(child, SIGKILL);
    int status = 0;
    // The child is collected by its own id first, so that its status is not swallowed by the loop
    // that waits for the remaining processes.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 130) << status;
    // Every other process the program left (its watcher) ends by itself.
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    // ECHILD says that no child is left, so the watcher has ended too. Only now is it fair to look
    // at the button and key, since it may have been still at work before.
    EXPECT_EQ(errno, ECHILD);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_FALSE(button_down(probe, 1)) << "the left button stayed down";
    EXPECT_FALSE(key_down(probe, a)) << "the key stayed down";
    EXPECT_TRUE(button_down(probe, 2)) << "another client's button was let go";
    // The middle button was pressed by the test itself and is released here, or it would stay down
    // for the following tests.
    XTestFakeButtonEvent(probe, 2, False, CurrentTime);
    XSync(probe, False);
    XCloseDisplay(probe);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
const HeldAtTheEnd kEnds[] = {
    {End::killed, "Killed"},
    {End::segfault, "Segfault"},
    {End::abort, "Abort"},
    {End::exit_at_once, "ExitAtOnce"},
};

INSTANTIATE_TEST_SUITE_P(Ends, X11DesktopEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// A desktop closed while it holds a button and a key lets go of them too, and its watcher ends.
TEST(X11DesktopClose, AClosedDesktopLetsGoOfWhatItHeld) {
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr) GTEST_SKIP() << "no X display";
    const KeyCode a = XKeysymToKeycode(probe, XK_a);
    // As in the test above, an orphaned watcher is handed to this process, so the loop below can
    // wait for its end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto desktop = X11Desktop::open();
    ASSERT_NE(desktop, nullptr);
    const Input inputs[] = {Input::mouse(MouseInput{0, 0, 0, MOUSEEVENTF_LEFTDOWN, 0, 0}),
                            Input::keyboard(KeyboardInput{'A', 0, 0, 0, 0})};
    ASSERT_EQ(desktop->send_input(inputs), 2u);
    EXPECT_TRUE(button_down(probe, 1));
    EXPECT_TRUE(key_down(probe, a));
    // The desktop is closed with the button and key still down, while the process itself lives on.
    // Letting go must therefore not depend on the program ending.
    desktop.reset();
    int status = 0;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    EXPECT_EQ(errno, ECHILD);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Read after the wait loop, when no watcher is left that could still be releasing something.
    EXPECT_FALSE(button_down(probe, 1));
    EXPECT_FALSE(key_down(probe, a));
    XCloseDisplay(probe);
}

}  // namespace
}  // namespace gestrel::platform
