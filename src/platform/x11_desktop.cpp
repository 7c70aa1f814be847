/*
 * Offers a Windows-style desktop API on an X display. Methods that use the shared X connection
 * lock the Impl mutex; mouse and keyboard go out through XTest, touch, pen and pads through
 * uinput, while the clipboard and dialogs are handed the display name. Input passes from
 * send_input through keyboard or mouse to fake_key and fake_button, and sync then tells the
 * watcher which releases reached the server. Callers count pixels from the primary monitor's top
 * left corner, Impl from the root window's, and pump drops the monitor cache behind that
 * conversion when the layout changes.
 */
#include "platform/x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "config/errors.hpp"
#include "platform/held_input_watcher.hpp"
#include "platform/keyboard_layout.hpp"
#include "platform/process_launcher.hpp"
#include "platform/system_messages.hpp"
#include "platform/uinput_devices.hpp"
#include "platform/x11_clipboard.hpp"
#include "platform/x11_dialog.hpp"
#include "platform/x11_keysyms.hpp"
#include "platform/x11_text_window.hpp"

namespace gestrel::platform {

namespace {

// One value per thread, so a caller must ask for the error on the thread that made the failing
// call. Success does not reset it; it has meaning only after a call that reported failure.
thread_local std::uint32_t t_last_error = ERROR_SUCCESS;
// Set by the touch and pen calls: their failure comes from the missing device, already said once.
thread_local bool t_last_error_said = false;

// Monitors in root-window pixels, primary first.
struct RootMonitor {
    // The area runs from left and top up to, but not including, right and bottom; work is the part
    // of it that panels leave free.
    Rect area;
    Rect work;
    bool primary = false;
};

// Rects that merely touch share no pixel and give the empty Rect: 0..1920 and 1920..3840 yield
// left 1920 and right 1920.
Rect intersect(const Rect& a, const Rect& b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return {};
    return r;
}

// Turns root-window pixels into the caller's coordinates when by is the primary monitor's corner.
// With the primary at x 1920, a monitor starting at root x 0 gets left -1920.
Rect offset(const Rect& r, Point by) { return {r.left - by.x, r.top - by.y, r.right - by.x, r.bottom - by.y}; }

void print_unavailable_once(bool& printed, const char* what) {
    if (printed) return;
    printed = true;
    std::cerr << what << " is unavailable: /dev/uinput is missing or not writable" << std::endl;
}

}  // namespace

struct X11Desktop::Impl {
    Display* dpy = nullptr;
    Window root = 0;
    // Guards the state in Impl. The public methods take it and Impl's own methods expect it to be
    // held; it is not recursive, so an Impl method must not lock it again.
    std::mutex mutex;

    // Keys: the keycode pressed for each held virtual key or Unicode unit, released by its key-up.
    std::map<std::uint16_t, KeyCode> held_vk;
    // Keyed by the UTF-16 unit that pressed the key. A character made of two units is held under
    // its second one.
    std::map<std::uint16_t, KeyCode> held_unicode;
    char16_t pending_high_surrogate = 0;
    // Keycodes without symbols that may be borrowed for typing, found on first need; spare_use
    // records which of them carry a symbol now.
    std::vector<KeyCode> spare_codes;
    std::deque<std::pair<KeyCode, KeySym>> spare_use;  // least recently mapped first
    int wheel_remainder = 0;
    int hwheel_remainder = 0;

    std::unique_ptr<X11Clipboard> clipboard;
    // Set between open_clipboard and close_clipboard. It only gates the calls that change the
    // clipboard; the clipboard object itself lives on after a close.
    bool clipboard_open = false;

    std::unique_ptr<UinputTouchScreen> touch;
    std::map<PointerDeviceHandle, std::unique_ptr<UinputPen>> pens;
    std::map<ControllerTargetHandle, std::unique_ptr<UinputGamepad>> pads;
    // Shared by pens and pads, so a pen and a pad do not get the same number. It starts at 1
    // because 0 is what a failed creation returns.
    PointerDeviceHandle next_handle = 1;
    bool bus_connected = false;
    bool touch_message = false, pen_message = false, pad_message = false;

    // Lets go of what is held when the process ends in any way; releases sent but not yet synced.
    std::unique_ptr<HeldInputWatcher> watcher;
    std::vector<std::pair<bool, unsigned int>> unsynced_releases;  // (key, button or keycode)

    // Also runs when open gives up halfway, so the connection may be null or have nothing mapped
    // yet.
    ~Impl() {
        if (!dpy) return;
        // Give back the keycodes borrowed for typing characters.
        for (const auto& [code, sym] : spare_use) {
            KeySym none[1] = {NoSymbol};
            XChangeKeyboardMapping(dpy, code, 1, none, 1);
        }
        // XCloseDisplay sends the requests still buffered, so the mappings above reach the server
        // without a flush of their own.
        XCloseDisplay(dpy);
    }

    // Monitor layout, read again after the server reports a change of screens or work area.
    std::vector<RootMonitor> cached_monitors;
    Atom workarea_atom = None;
    int randr_event_base = 0;

    void watch_layout() {
        int error_base = 0;
        // RandR events are numbered from a base that the server hands out, which pump adds to
        // RRScreenChangeNotify. A base of 0 means the extension is absent and switches that test
        // off.
        if (XRRQueryExtension(dpy, &randr_event_base, &error_base)) XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
        XSelectInput(dpy, root, PropertyChangeMask);
        // False creates the atom if it is not there yet, so a window manager that publishes its
        // work area later is still recognised.
        workarea_atom = XInternAtom(dpy, "_NET_WORKAREA", False);
    }

    // Handles the notices already read: layout changes drop the monitor cache, keymap changes (ours
    // included) refresh the keymap that keysym lookups use. Every call that changes the server
    // state syncs, so the notices that matter are already read.
    void pump() {
        // QueuedAlready counts only events that Xlib has already read, so this loop neither
        // touches the socket nor blocks in XNextEvent.
        while (XEventsQueued(dpy, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if ((randr_event_base && ev.type == randr_event_base + RRScreenChangeNotify) ||
                (ev.type == PropertyNotify && ev.xproperty.atom == workarea_atom)) {
                // Brings Xlib's own record of the screen size up to date; DisplayWidth and
                // DisplayHeight, the fallback in read_monitors, would otherwise keep the old size.
                XRRUpdateConfiguration(&ev);
                cached_monitors.clear();
            } else if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            }
        }
    }

    // The list holds at least one monitor, with the primary in front, so callers use front()
    // unchecked. It is returned as a copy, which a later pump cannot clear under them.
    std::vector<RootMonitor> monitors() {
        pump();
        if (cached_monitors.empty()) cached_monitors = read_monitors();
        return cached_monitors;
    }

    std::vector<RootMonitor> read_monitors() {
        std::vector<RootMonitor> out;
        int n = 0;
        XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &n);
        for (int i = 0; i < n; ++i)
            out.push_back({{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height},
                           {},
                           info[i].primary != 0});
        if (info) XRRFreeMonitors(info);
        // Without any monitor from RandR the whole screen stands in as a single primary one.
        if (out.empty()) {
            const int s = DefaultScreen(dpy);
            out.push_back({{0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)}, {}, true});
        }
        // The stable partition keeps the server's order among the other monitors. Order matters
        // because a MonitorHandle is a position in this list.
        std::stable_partition(out.begin(), out.end(), [](const RootMonitor& m) { return m.primary; });
        if (std::none_of(out.begin(), out.end(), [](const RootMonitor& m) { return m.primary; }))
            out.front().primary = true;
        // A window manager publishes the area left by its panels; without one the work area is the monitor.
        const auto workarea = net_workarea();
        for (auto& m : out) {
            m.work = m.area;
            if (workarea) {
                // The published work area is one rectangle across all monitors, so each gets its
                // own share. With {0, 27, 3840, 1080} the monitor {1920, 0, 3840, 1080} gets
                // {1920, 27, 3840, 1080}; one that lies outside it keeps its full area.
                const Rect w = intersect(m.area, *workarea);
                if (w.width() > 0) m.work = w;
            }
        }
        return out;
    }

    std::optional<Rect> net_workarea() {
        const Atom atom = XInternAtom(dpy, "_NET_WORKAREA", True);
        if (atom == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<Rect> result;
        // The property holds x, y, width and height for each virtual desktop; four items read the
        // first desktop's.
        if (XGetWindowProperty(dpy, root, atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 32 && count >= 4) {
            // Xlib delivers format 32 items as longs, even where a long has 64 bits. Position and
            // size become edges: 0, 27, 3840, 1053 gives right 3840 and bottom 1080.
            const auto* v = reinterpret_cast<const long*>(data);
            result = Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
                          static_cast<int>(v[1] + v[3])};
        }
        if (data) XFree(data);
        return result;
    }

    // The root position of the caller's (0, 0). Add it to coordinates that come in, subtract it
    // from those that go out.
    Point origin() {
        const auto ms = monitors();
        return {ms.front().area.left, ms.front().area.top};
    }

    // The smallest rectangle around all monitors, in root pixels. It may include corners that no
    // monitor shows.
    Rect virtual_root() {
        const auto ms = monitors();
        Rect r = ms.front().area;
        for (const auto& m : ms) r = r.united(m.area);
        return r;
    }

    void find_spare_codes() {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(dpy, &min_code, &max_code);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
        if (!map) return;
        // Scans downwards from the highest keycode and stops at 64. The map has per symbols for
        // each keycode, row after row: with min_code 8 and per 7, symbol 1 of keycode 10 is at 2 *
        // 7 + 1 = 15. A keycode is spare when its whole row is NoSymbol.
        for (int code = max_code; code >= min_code && spare_codes.size() < 64; --code) {
            bool empty = true;
            for (int i = 0; i < per; ++i)
                if (map[(code - min_code) * per + i] != NoSymbol) empty = false;
            if (empty) spare_codes.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
        // With no free keycode the highest one is borrowed, so that code_for still has one to map.
        if (spare_codes.empty()) spare_codes.push_back(static_cast<KeyCode>(max_code));
    }

    // A keycode that types `sym` at the first level, mapping a spare one when needed.
    KeyCode code_for(KeySym sym, bool need_first_level) {
        if (sym == NoSymbol) return 0;
        pump();
        const KeyCode direct = XKeysymToKeycode(dpy, sym);
        // Typed text needs the symbol without Shift, so a keycode that has it only at a higher
        // level will not do: on a US layout "!" is found on the 1 key, whose first level is "1",
        // and a spare gets mapped instead. Virtual keys accept a keycode that carries the symbol
        // at any level.
        if (direct != 0 && (!need_first_level || XkbKeycodeToKeysym(dpy, direct, 0, 0) == sym)) return direct;
        for (const auto& [code, mapped] : spare_use)
            if (mapped == sym) return code;
        if (spare_codes.empty()) find_spare_codes();
        // X keycodes start at 8, so 0 can stand for no keycode, here and in the methods that call
        // this one.
        KeyCode code = 0;
        for (KeyCode c : spare_codes) {
            const bool used =
                std::any_of(spare_use.begin(), spare_use.end(), [&](const auto& u) { return u.first == c; });
            if (!used) {
                code = c;
                break;
            }
        }
        if (code == 0) {
            // Reuse the least recently mapped spare that no held key uses.
            for (auto it = spare_use.begin(); it != spare_use.end(); ++it) {
                const KeyCode c = it->first;
                // A held key must keep its mapping, since its key-up will be sent for this same
                // keycode.
                const bool held =
                    std::any_of(held_vk.begin(), held_vk.end(), [&](const auto& h) { return h.second == c; }) ||
                    std::any_of(held_unicode.begin(), held_unicode.end(), [&](const auto& h) { return h.second == c; });
                if (!held) {
                    code = c;
                    // The erase invalidates the iterator, so the loop has to end right after it.
                    spare_use.erase(it);
                    break;
                }
            }
        }
        if (code == 0) return 0;
        // The same symbol goes on both levels, so a Shift that is down does not change what is
        // typed.
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy, code, 2, syms, 1);
        sync();
        spare_use.emplace_back(code, sym);
        return code;
    }

    // Whether the server numbers its keys as Linux input codes + 8 (the evdev keycodes).
    std::optional<bool> linux_keycodes;

    KeyCode keycode_for_scan(std::uint16_t scan, bool extended) {
        // Worked out once and kept. Each expected number is a Linux input code plus 8: Escape 1
        // gives 9, A 30 gives 38, Enter 28 gives 36 and space 57 gives 65.
        if (!linux_keycodes)
            linux_keycodes = XKeysymToKeycode(dpy, XK_Escape) == 9 && XKeysymToKeycode(dpy, XK_a) == 38 &&
                             XKeysymToKeycode(dpy, XK_Return) == 36 && XKeysymToKeycode(dpy, XK_space) == 65;
        if (!*linux_keycodes) return 0;
        // Extended keys also come with a prefix byte or with bit 0x80 set. Both 0xE01D and 0x9D
        // end up as extended 0x1D, right Ctrl, whose Linux code 97 becomes keycode 105.
        if (scan > 0xFF || (scan & 0x80)) {
            extended = true;
            scan &= 0x7F;
        }
        int code = 0;
        if (!extended) {
            if (scan >= 0x01 && scan <= 0x58) code = scan;  // set 1 and Linux codes agree here
        } else {
            switch (scan) {
                case 0x1C: code = 96; break;   // keypad Enter
                case 0x1D: code = 97; break;   // right Ctrl
                case 0x35: code = 98; break;   // keypad /
                case 0x37: code = 99; break;   // Print Screen
                case 0x38: code = 100; break;  // right Alt
                case 0x45: code = 119; break;  // Pause
                case 0x47: code = 102; break;  // Home
                case 0x48: code = 103; break;  // Up
                case 0x49: code = 104; break;  // Page Up
                case 0x4B: code = 105; break;  // Left
                case 0x4D: code = 106; break;  // Right
                case 0x4F: code = 107; break;  // End
                case 0x50: code = 108; break;  // Down
                case 0x51: code = 109; break;  // Page Down
                case 0x52: code = 110; break;  // Insert
                case 0x53: code = 111; break;  // Delete
                case 0x5B: code = 125; break;  // left Windows
                case 0x5C: code = 126; break;  // right Windows
                case 0x5D: code = 127; break;  // Menu
                default: break;
            }
        }
        // 0 stays 0 rather than becoming 8, so that keyboard can tell an unknown scan code and
        // take the layout route.
        return static_cast<KeyCode>(code == 0 ? 0 : code + 8);
    }

    // Every button and key goes through these, so the watcher knows what is held.
    void fake_button(unsigned int button, bool down) {
        // The watcher hears of a press before it is sent, and of a release only after sync. If the
        // process dies in between, the watcher knows of too much rather than too little.
        if (down && watcher) watcher->pressing_button(button);
        XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
        if (!down) unsynced_releases.emplace_back(false, button);
    }

    void fake_key(KeyCode code, bool down) {
        if (down && watcher) watcher->pressing_key(code);
        XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
        if (!down) unsynced_releases.emplace_back(true, code);
    }

    // Syncs the connection; the releases sent are then on the server and no longer the watcher's.
    void sync() {
        // Waits until the server has processed the requests. False keeps the events that arrive
        // meanwhile in the queue, where pump looks for layout and keymap changes.
        XSync(dpy, False);
        if (watcher) {
            for (const auto& [key, code] : unsynced_releases) {
                if (key)
                    watcher->released_key(code);
                else
                    watcher->released_button(code);
            }
        }
        unsynced_releases.clear();
    }

    void key_vk(std::uint16_t vk, bool up) {
        if (vk == 0) return;
        if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON) {
            // X numbers the buttons 1 left, 2 middle, 3 right.
            fake_button(vk == VK_LBUTTON ? 1 : (vk == VK_RBUTTON ? 3 : 2), !up);
            return;
        }
        KeyCode code = 0;
        if (up) {
            // A key-up goes to the keycode its key-down used, as the layout or the borrowed
            // keycodes may have changed since. Without a record the symbol is looked up afresh, so
            // a key that was not pressed through here can still be released.
            const auto it = held_vk.find(vk);
            if (it != held_vk.end()) {
                code = it->second;
                held_vk.erase(it);
            }
        }
        if (code == 0) code = code_for(keysym_for_vk(vk), false);
        if (code == 0) return;
        if (!up) held_vk[vk] = code;
        fake_key(code, !up);
    }

    void key_unicode(char16_t unit, bool up) {
        // The first half of a surrogate pair types nothing; it is kept until the second half
        // arrives. Its key-up is ignored, because the key is held under the second unit.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!up) pending_high_surrogate = unit;
            return;
        }
        KeyCode code = 0;
        if (up) {
            const auto it = held_unicode.find(unit);
            if (it != held_unicode.end()) {
                code = it->second;
                held_unicode.erase(it);
            }
            // A key-up without a recorded key-down does nothing: the character may have no key of
            // its own to release.
            if (code != 0) fake_key(code, false);
            return;
        }
        char32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (pending_high_surrogate == 0) return;
            // U+1F600 arrives as 0xD83D and 0xDE00: 0x3D shifted left by 10 is 0xF400, plus 0x200
            // is 0xF600, plus 0x10000 is 0x1F600. A second half with no first half before it is
            // dropped above.
            cp = 0x10000 + ((static_cast<char32_t>(pending_high_surrogate) - 0xD800) << 10) + (unit - 0xDC00);
            pending_high_surrogate = 0;
        }
        code = code_for(keysym_for_char(cp), true);
        if (code == 0) return;
        held_unicode[unit] = code;
        fake_key(code, true);
    }

    void keyboard(const KeyboardInput& ki) {
        const bool up = (ki.dwFlags & KEYEVENTF_KEYUP) != 0;
        // With KEYEVENTF_UNICODE, wScan carries a UTF-16 unit instead of a scan code, so this flag
        // is tested before KEYEVENTF_SCANCODE.
        if (ki.dwFlags & KEYEVENTF_UNICODE) {
            key_unicode(ki.wScan, up);
        } else if (ki.dwFlags & KEYEVENTF_SCANCODE) {
            const bool extended = (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0;
            // A scan code names a key position: on a server with Linux keycodes press that key
            // whatever the layout, elsewhere the key the US layout has there.
            if (const KeyCode code = keycode_for_scan(ki.wScan, extended)) {
                // Bit 0x8000 keeps these entries clear of the virtual keys, which are numbered
                // below 0x100: Escape has keycode 9 and slot 0x8009. The key-up finds its keycode
                // from the scan code again; the entry is there so that code_for sees the keycode
                // as held.
                const std::uint16_t slot = static_cast<std::uint16_t>(0x8000 | code);
                if (up)
                    held_vk.erase(slot);
                else
                    held_vk[slot] = code;
                fake_key(code, !up);
            } else {
                key_vk(KeyboardLayout::vk_from_scan(ki.wScan, extended), up);
            }
        } else {
            key_vk(ki.wVk, up);
        }
    }

    void wheel(int& remainder, int amount, unsigned int positive_button, unsigned int negative_button) {
        // Amounts below one notch add up across calls. With a WHEEL_DELTA of 120, 50 gives no
        // click and leaves 50; another 80 makes 130, one click, and leaves 10. Division rounds
        // towards zero, so -130 gives one click the other way and leaves -10.
        remainder += amount;
        const int clicks = remainder / WHEEL_DELTA;
        remainder -= clicks * WHEEL_DELTA;
        const unsigned int button = clicks > 0 ? positive_button : negative_button;
        for (int i = 0; i < std::abs(clicks); ++i) {
            // In X a wheel notch is a press and release of a button.
            fake_button(button, true);
            fake_button(button, false);
        }
    }

    void mouse(const MouseInput& mi) {
        // The move comes first, so an input that both moves and clicks will click at the new
        // place.
        if (mi.dwFlags & MOUSEEVENTF_MOVE) {
            if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
                Rect area = (mi.dwFlags & MOUSEEVENTF_VIRTUALDESK) ? virtual_root() : monitors().front().area;
                // Absolute coordinates divide the area into 65536 steps: dx 32768 on a width of
                // 1920 is 960 pixels from the left edge. The product is made in 64 bits, as a very
                // wide desktop would overflow 32.
                const auto x = area.left + static_cast<std::int64_t>(mi.dx) * area.width() / 65536;
                const auto y = area.top + static_cast<std::int64_t>(mi.dy) * area.height() / 65536;
                XTestFakeMotionEvent(dpy, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(dpy, mi.dx, mi.dy, CurrentTime);
            }
        }
        // Each down stands before its up, so an input with both flags makes a full click.
        const std::pair<std::uint32_t, std::pair<unsigned int, Bool>> buttons[] = {
            {MOUSEEVENTF_LEFTDOWN, {1, True}}, {MOUSEEVENTF_LEFTUP, {1, False}},    {MOUSEEVENTF_RIGHTDOWN, {3, True}},
            {MOUSEEVENTF_RIGHTUP, {3, False}}, {MOUSEEVENTF_MIDDLEDOWN, {2, True}}, {MOUSEEVENTF_MIDDLEUP, {2, False}},
        };
        for (const auto& [flag, action] : buttons)
            if (mi.dwFlags & flag) fake_button(action.first, action.second != False);
        // Buttons 4 and 5 scroll up and down, 6 and 7 left and right. Each axis keeps its own
        // remainder.
        if (mi.dwFlags & MOUSEEVENTF_WHEEL) wheel(wheel_remainder, mi.mouseData, 4, 5);
        if (mi.dwFlags & MOUSEEVENTF_HWHEEL) wheel(hwheel_remainder, mi.mouseData, 7, 6);
    }

    bool indicator(const char* name) {
        // True looks the name up without creating it; a name the server does not know cannot be
        // one of its indicators.
        const Atom atom = XInternAtom(dpy, name, True);
        if (atom == None) return false;
        Bool on = False;
        if (!XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return false;
        return on != False;
    }

    bool keysym_down(const char keys[32], KeySym sym) {
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        // The keymap is 256 bits, one for each keycode: keycode 38 is bit 6 of byte 4.
        return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
    }
};

std::shared_ptr<X11Desktop> X11Desktop::open(const std::string& display_name) {
    // Must come before any other Xlib call, since the connection opened here is used from
    // whichever thread calls, and the clipboard runs a thread of its own.
    XInitThreads();
    auto impl = std::make_unique<Impl>();
    impl->dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!impl->dpy) return nullptr;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // The early return closes the connection through Impl's destructor.
    if (!XTestQueryExtension(impl->dpy, &event_base, &error_base, &major, &minor)) return nullptr;
    impl->root = DefaultRootWindow(impl->dpy);
    // Asks for change notices before the monitors are first read, so a change after that reading
    // is not missed.
    impl->watch_layout();
    impl->watcher = HeldInputWatcher::start(DisplayString(impl->dpy));
    // DisplayString gives the display really in use, even when the given name was empty, so the
    // clipboard, dialogs and text window go to the same one.
    const std::string name = DisplayString(impl->dpy);
    return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(impl), name));
}

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl, std::string display_name)
    : _impl(std::move(impl)), _display_name(std::move(display_name)) {}

// Defaulted here, where Impl is a complete type, as its unique_ptr needs to delete it.
X11Desktop::~X11Desktop() = default;

// ---- keyboard and mouse ----------------------------------------------------------------------

std::uint32_t X11Desktop::send_input(std::span<const Input> inputs) {
    std::lock_guard lock(_impl->mutex);
    // Counts the inputs of a known type. Others are skipped without stopping the rest: three
    // inputs with one of unknown type return 2 and set the error. A key that has no keycode still
    // counts.
    std::uint32_t sent = 0;
    for (const auto& in : inputs) {
        if (in.type == INPUT_MOUSE)
            _impl->mouse(in.mi);
        else if (in.type == INPUT_KEYBOARD)
            _impl->keyboard(in.ki);
        else
            continue;
        ++sent;
    }
    // Injected input is in the server's queue when the call returns, as with SendInput.
    _impl->sync();
    if (sent < inputs.size()) t_last_error = ERROR_INVALID_PARAMETER;
    return sent;
}

void X11Desktop::keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t) {
    std::lock_guard lock(_impl->mutex);
    // Masking the flags keeps out the Unicode and scan code bits, so keyboard goes by vk here.
    _impl->keyboard(KeyboardInput{vk, scan, flags & (KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY), 0, 0});
    _impl->sync();
}

std::uint32_t X11Desktop::map_virtual_key(std::uint32_t code, std::uint32_t map_type) {
    return KeyboardLayout::map_virtual_key(code, map_type);
}

std::int16_t X11Desktop::vk_key_scan(char16_t ch) { return KeyboardLayout::vk_key_scan(ch); }

std::int16_t X11Desktop::vk_key_scan_a(char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    // Only ASCII bytes mean the same character in every code page; the rest report -1, no key.
    return byte < 128 ? KeyboardLayout::vk_key_scan(byte) : static_cast<std::int16_t>(-1);
}

std::int16_t X11Desktop::get_key_state(int vk) {
    std::lock_guard lock(_impl->mutex);
    auto* dpy = _impl->dpy;
    bool down = false;
    if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON) {
        Window r, c;
        int rx, ry, wx, wy;
        unsigned int mask = 0;
        // Button and key state is asked of the server, so presses by the real devices show as
        // well.
        XQueryPointer(dpy, _impl->root, &r, &c, &rx, &ry, &wx, &wy, &mask);
        down = (mask & (vk == VK_LBUTTON ? Button1Mask : vk == VK_RBUTTON ? Button3Mask : Button2Mask)) != 0;
    } else {
        char keys[32];
        XQueryKeymap(dpy, keys);
        switch (vk) {
            case VK_SHIFT: down = _impl->keysym_down(keys, XK_Shift_L) || _impl->keysym_down(keys, XK_Shift_R); break;
            case VK_CONTROL:
                down = _impl->keysym_down(keys, XK_Control_L) || _impl->keysym_down(keys, XK_Control_R);
                break;
            case VK_MENU: down = _impl->keysym_down(keys, XK_Alt_L) || _impl->keysym_down(keys, XK_Alt_R); break;
            default: {
                // The symbol may lead to another keycode than the one pressed for this virtual
                // key, so the recorded keycode is checked too. Its bit in the keymap decides, not
                // the record alone.
                const auto it = _impl->held_vk.find(static_cast<std::uint16_t>(vk));
                const KeyCode held = it == _impl->held_vk.end() ? 0 : it->second;
                down = (held != 0 && (keys[held / 8] & (1 << (held % 8))) != 0) ||
                       _impl->keysym_down(keys, keysym_for_vk(static_cast<std::uint16_t>(vk)));
            }
        }
    }
    bool toggled = false;
    // The toggled state is read from the keyboard's indicators, and only for the three lock keys.
    if (vk == VK_CAPITAL) toggled = _impl->indicator("Caps Lock");
    if (vk == VK_NUMLOCK) toggled = _impl->indicator("Num Lock");
    if (vk == VK_SCROLL) toggled = _impl->indicator("Scroll Lock");
    return static_cast<std::int16_t>((down ? KEY_STATE_DOWN : 0) | (toggled ? KEY_STATE_TOGGLED : 0));
}

// ---- cursor and display ----------------------------------------------------------------------

bool X11Desktop::set_cursor_pos(int x, int y) {
    std::lock_guard lock(_impl->mutex);
    const Point o = _impl->origin();
    // Screen -1 is the one the pointer is on. With the primary monitor at root x 1920, x 10
    // becomes 1930.
    XTestFakeMotionEvent(_impl->dpy, -1, x + o.x, y + o.y, CurrentTime);
    XSync(_impl->dpy, False);
    return true;
}

Point X11Desktop::get_cursor_pos() {
    std::lock_guard lock(_impl->mutex);
    Window r, c;
    int rx = 0, ry = 0, wx, wy;
    unsigned int mask;
    XQueryPointer(_impl->dpy, _impl->root, &r, &c, &rx, &ry, &wx, &wy, &mask);
    const Point o = _impl->origin();
    return {rx - o.x, ry - o.y};
}

int X11Desktop::get_system_metrics(int index) {
    std::lock_guard lock(_impl->mutex);
    const auto ms = _impl->monitors();
    const Point o{ms.front().area.left, ms.front().area.top};
    // Left and top are negative when a monitor lies left of or above the primary; width and height
    // do not change with the shift.
    const Rect v = offset(_impl->virtual_root(), o);
    switch (index) {
        case SM_CXSCREEN: return ms.front().area.width();
        case SM_CYSCREEN: return ms.front().area.height();
        case SM_XVIRTUALSCREEN: return v.left;
        case SM_YVIRTUALSCREEN: return v.top;
        case SM_CXVIRTUALSCREEN: return v.width();
        case SM_CYVIRTUALSCREEN: return v.height();
        case SM_CMONITORS: return static_cast<int>(ms.size());
        default: return 0;
    }
}

std::vector<MonitorHandle> X11Desktop::enum_display_monitors() {
    std::lock_guard lock(_impl->mutex);
    std::vector<MonitorHandle> handles;
    const auto n = _impl->monitors().size();
    // A handle is the position in the monitor list plus 1, so 0 is no monitor and 1 is the
    // primary. After a layout change the same handle may mean another monitor.
    for (std::size_t i = 0; i < n; ++i) handles.push_back(static_cast<MonitorHandle>(i + 1));
    return handles;
}

std::optional<MonitorInfo> X11Desktop::get_monitor_info(MonitorHandle monitor) {
    std::lock_guard lock(_impl->mutex);
    const auto ms = _impl->monitors();
    if (monitor < 1 || static_cast<std::size_t>(monitor) > ms.size()) {
        t_last_error = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    const Point o{ms.front().area.left, ms.front().area.top};
    const auto& m = ms[static_cast<std::size_t>(monitor - 1)];
    return MonitorInfo{offset(m.area, o), offset(m.work, o), m.primary ? MONITORINFOF_PRIMARY : 0u};
}

// ---- touch and pen ---------------------------------------------------------------------------

bool X11Desktop::initialize_touch_injection(std::uint32_t max_count, std::uint32_t) {
    std::lock_guard lock(_impl->mutex);
    t_last_error_said = false;
    if (max_count < 1 || max_count > 256) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!UinputDevice::available()) {
        print_unavailable_once(_impl->touch_message, "Touch injection");
        t_last_error = ERROR_NOT_SUPPORTED;
        t_last_error_said = true;
        return false;
    }
    auto touch = std::make_unique<UinputTouchScreen>();
    // Opened in a local first: if that fails, a touch screen from an earlier call stays in use.
    if (!touch->open(_impl->virtual_root(), max_count)) {
        print_unavailable_once(_impl->touch_message, "Touch injection");
        t_last_error = ERROR_ACCESS_DENIED;
        t_last_error_said = true;
        return false;
    }
    _impl->touch = std::move(touch);
    return true;
}

bool X11Desktop::inject_touch_input(std::span<const PointerTouchInfo> contacts) {
    std::lock_guard lock(_impl->mutex);
    t_last_error_said = false;
    if (!_impl->touch) {
        // Tells a missing initialization from a machine where touch cannot work. The error counts
        // as said only if the message was really printed.
        t_last_error = UinputDevice::available() ? ERROR_NOT_READY : ERROR_NOT_SUPPORTED;
        t_last_error_said = _impl->touch_message;
        return false;
    }
    if (!_impl->touch->inject(contacts, _impl->origin())) {
        t_last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    return true;
}

PointerDeviceHandle X11Desktop::create_synthetic_pointer_device(std::uint32_t pointer_type, std::uint32_t,
                                                                std::uint32_t) {
    std::lock_guard lock(_impl->mutex);
    t_last_error_said = false;
    if (pointer_type != PT_PEN) {
        t_last_error = ERROR_NOT_SUPPORTED;
        return 0;
    }
    auto pen = std::make_unique<UinputPen>();
    // The device check comes first, so open is not tried without uinput.
    if (!UinputDevice::available() || !pen->open(_impl->virtual_root())) {
        print_unavailable_once(_impl->pen_message, "Pen injection");
        t_last_error = ERROR_NOT_SUPPORTED;
        t_last_error_said = true;
        return 0;
    }
    const auto handle = _impl->next_handle++;
    _impl->pens[handle] = std::move(pen);
    return handle;
}

bool X11Desktop::inject_synthetic_pointer_input(PointerDeviceHandle device, std::span<const PointerTypeInfo> pointers) {
    std::lock_guard lock(_impl->mutex);
    t_last_error_said = false;
    const auto it = _impl->pens.find(device);
    if (it == _impl->pens.end()) {
        t_last_error = ERROR_INVALID_HANDLE;
        t_last_error_said = device == 0 && _impl->pen_message;  // the device that could not be made
        return false;
    }
    const Point o = _impl->origin();
    // Stops at the first pointer that fails; those before it have already been injected.
    for (const auto& p : pointers) {
        if (p.type != PT_PEN || !it->second->inject(p.penInfo, o)) {
            t_last_error = ERROR_INVALID_PARAMETER;
            return false;
        }
    }
    return true;
}

std::uint32_t X11Desktop::get_last_error() { return t_last_error; }

bool X11Desktop::last_error_said() { return t_last_error_said; }

std::string X11Desktop::format_message(std::uint32_t error_code) { return system_message_text(error_code); }

// ---- clipboard -------------------------------------------------------------------------------

bool X11Desktop::open_clipboard() {
    std::lock_guard lock(_impl->mutex);
    if (_impl->clipboard_open) {
        t_last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Connects on first use and keeps the object until the desktop goes, so its thread can still
    // serve the text after close_clipboard.
    if (!_impl->clipboard) _impl->clipboard = X11Clipboard::open(_display_name);
    if (!_impl->clipboard) {
        t_last_error = ERROR_NOT_READY;
        return false;
    }
    _impl->clipboard_open = true;
    return true;
}

bool X11Desktop::empty_clipboard() {
    std::lock_guard lock(_impl->mutex);
    if (!_impl->clipboard_open) {
        t_last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Holding the Impl mutex while the clipboard thread works cannot deadlock, as that thread does
    // not take it.
    return _impl->clipboard->set_text(std::nullopt);
}

bool X11Desktop::set_clipboard_text(const std::string& text) {
    std::lock_guard lock(_impl->mutex);
    if (!_impl->clipboard_open) {
        t_last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    return _impl->clipboard->set_text(text);
}

std::optional<std::string> X11Desktop::get_clipboard_text() {
    // Reading needs no open_clipboard. The lock is dropped before get_text because that may wait
    // for another program, and input would stall meanwhile. The pointer stays good, since the
    // clipboard is not replaced once made.
    X11Clipboard* clipboard = nullptr;
    {
        std::lock_guard lock(_impl->mutex);
        if (!_impl->clipboard) _impl->clipboard = X11Clipboard::open(_display_name);
        clipboard = _impl->clipboard.get();
    }
    return clipboard ? clipboard->get_text() : std::nullopt;
}

bool X11Desktop::close_clipboard() {
    std::lock_guard lock(_impl->mutex);
    const bool was_open = _impl->clipboard_open;
    _impl->clipboard_open = false;
    if (!was_open) t_last_error = ERROR_ACCESS_DENIED;
    return was_open;
}

// ---- dialogs ---------------------------------------------------------------------------------

int X11Desktop::message_box(const std::string& text, const std::string& title, std::uint32_t flags) {
    DialogSpec spec{title, text, {"OK"}, false, "", 0};
    std::vector<int> ids{IDOK};
    int closed = IDOK;
    // The low four bits choose the buttons; the others, such as icon flags, have no effect. ids
    // runs parallel to spec.buttons, so with MB_YESNOCANCEL button 1 returns IDNO. closed is the
    // answer when the dialog ends without a button.
    switch (flags & 0xF) {
        case MB_OKCANCEL:
            spec.buttons = {"OK", "Cancel"};
            ids = {IDOK, IDCANCEL};
            closed = IDCANCEL;
            break;
        case MB_YESNO:
            spec.buttons = {"Yes", "No"};
            ids = {IDYES, IDNO};
            closed = IDNO;
            break;
        case MB_YESNOCANCEL:
            spec.buttons = {"Yes", "No", "Cancel"};
            ids = {IDYES, IDNO, IDCANCEL};
            closed = IDCANCEL;
            break;
        default: break;
    }
    const auto result = X11Dialog::run(_display_name, spec);
    return result.button ? ids[*result.button] : closed;
}

void X11Desktop::alert(const std::string& text, const std::string& title, const std::string& button) {
    X11Dialog::run(_display_name, DialogSpec{title, text, {button}, false, "", 0});
}

std::optional<std::string> X11Desktop::confirm(const std::string& text, const std::string& title,
                                               const std::vector<std::string>& buttons) {
    const auto result = X11Dialog::run(_display_name, DialogSpec{title, text, buttons, false, "", 0});
    // An empty button list has nothing to index, so it returns none whatever the dialog reports.
    if (!result.button || buttons.empty()) return std::nullopt;
    return buttons[*result.button];
}

void X11Desktop::timed_alert(const std::string& text, const std::string& title, const std::string& button,
                             int timeout_ms) {
    // The dialogs without a time limit pass 0 here, so a timeout of 0 or less becomes 1 ms.
    X11Dialog::run(_display_name, DialogSpec{title, text, {button}, false, "", std::max(1, timeout_ms)});
}

std::optional<std::string> X11Desktop::prompt(const std::string& text, const std::string& title,
                                              const std::string& default_text) {
    const auto result = X11Dialog::run(_display_name, DialogSpec{title, text, {"OK", "Cancel"}, true, default_text, 0});
    // Only OK, button 0, returns the entry, so an empty text that was confirmed differs from a
    // cancelled prompt.
    if (!result.button || *result.button != 0) return std::nullopt;
    return result.entry;
}

// ---- shell, sound, time ----------------------------------------------------------------------

void X11Desktop::shell_open(const std::string& target) { ProcessLauncher::open(target); }

void X11Desktop::show_text_file(const std::string& path, const std::string& title) {
    // A help text is small: a file that is not a regular one, or far larger, is refused unread.
    constexpr std::uintmax_t kMaxTextBytes = 1 << 20;
    std::error_code ec;
    // Comes before the file is opened: opening a named pipe could block, and a directory has no
    // text.
    if (!std::filesystem::is_regular_file(path, ec))
        throw FileNotFoundError("The system cannot find the file specified: '" + path + "'");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxTextBytes) throw RuntimeError("'" + path + "' is not a text to show (over 1 MiB)");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // Fails when fewer than size bytes can be read, for instance because the file shrank after it
    // was measured.
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        throw RuntimeError("'" + path + "' could not be read");
    try {
        std::lock_guard lock(_text_window_mutex);
        // The window is made once and used again for later texts. If its constructor throws, the
        // pointer stays empty and the next call tries again.
        if (!_text_window) _text_window = std::make_unique<X11TextWindow>(_display_name);
        _text_window->show(title, text);
        return;
    } catch (const RuntimeError&) {
        // No window of our own on this display: the desktop's own program for text files.
    }
    ProcessLauncher::open(path);
}

bool X11Desktop::start_program(const std::vector<std::string>& argv, const std::string& working_dir) {
    if (ProcessLauncher::start(argv, working_dir)) return true;
    t_last_error = ERROR_FILE_NOT_FOUND;
    return false;
}

bool X11Desktop::beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
    {
        // The lock covers the X requests but not the sleep below, so other calls can go on while
        // the tone plays.
        std::lock_guard lock(_impl->mutex);
        auto* dpy = _impl->dpy;
        XKeyboardState before;
        // The server handles requests in order: the bell rings with the new pitch and duration,
        // and the user's settings come back right behind it.
        XGetKeyboardControl(dpy, &before);
        XKeyboardControl control{};
        control.bell_pitch = static_cast<int>(frequency_hz);
        control.bell_duration = static_cast<int>(duration_ms);
        XChangeKeyboardControl(dpy, KBBellPitch | KBBellDuration, &control);
        XBell(dpy, 100);
        control.bell_pitch = static_cast<int>(before.bell_pitch);
        control.bell_duration = static_cast<int>(before.bell_duration);
        XChangeKeyboardControl(dpy, KBBellPitch | KBBellDuration, &control);
        XFlush(dpy);
    }
    // The tone plays on its own; like the Windows call, return when it has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    return true;
}

void X11Desktop::sleep_for(double seconds) {
    // Zero, negative and NaN values return at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- controller ------------------------------------------------------------------------------

ControllerError X11Desktop::controller_bus_connect() {
    std::lock_guard lock(_impl->mutex);
    if (_impl->bus_connected) return ControllerError::bus_already_connected;
    // There is no real bus to reach: connecting checks that uinput can be used and sets a flag
    // that controller_target_add asks for.
    if (!UinputDevice::available()) {
        print_unavailable_once(_impl->pad_message, "The virtual game controller");
        return ControllerError::bus_not_found;
    }
    _impl->bus_connected = true;
    return ControllerError::none;
}

ControllerTargetHandle X11Desktop::controller_target_add(ControllerError& error) {
    std::lock_guard lock(_impl->mutex);
    if (!_impl->bus_connected) {
        error = ControllerError::bus_not_found;
        return 0;
    }
    auto pad = std::make_unique<UinputGamepad>();
    if (!pad->open()) {
        error = ControllerError::bus_access_failed;
        return 0;
    }
    // A handle is given out only after the device has opened; on failure the result is 0 and error
    // says why.
    const auto handle = _impl->next_handle++;
    _impl->pads[handle] = std::move(pad);
    error = ControllerError::none;
    return handle;
}

bool X11Desktop::controller_target_is_attached(ControllerTargetHandle target) {
    std::lock_guard lock(_impl->mutex);
    const auto it = _impl->pads.find(target);
    return it != _impl->pads.end() && it->second->is_open();
}

ControllerError X11Desktop::controller_target_update(ControllerTargetHandle target, const XusbReport& report) {
    std::lock_guard lock(_impl->mutex);
    const auto it = _impl->pads.find(target);
    if (it == _impl->pads.end()) return ControllerError::invalid_target;
    return it->second->send(report) ? ControllerError::none : ControllerError::bus_access_failed;
}

void X11Desktop::controller_target_remove(ControllerTargetHandle target) {
    std::lock_guard lock(_impl->mutex);
    // An unknown handle or one already removed erases nothing.
    _impl->pads.erase(target);
}

void X11Desktop::controller_bus_disconnect() {
    std::lock_guard lock(_impl->mutex);
    // Destroys the pads still plugged in. The handle counter is not reset, so an old handle does
    // not come to mean a pad added later; updates through it return invalid_target.
    _impl->pads.clear();
    _impl->bus_connected = false;
}

}  // namespace gestrel::platform
