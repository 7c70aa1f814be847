/*
 * Shows a modal dialog drawn by hand in a plain X11 window and reports how it ended. The text is
 * wrapped and measured first, the window size and button boxes follow from those measurements, and
 * then one event loop runs until a button is pressed, the dialog is cancelled or its time runs
 * out. Keyboard focus, the selected button and the typed entry live in a few locals that the event
 * cases change and the redraw step paints from scratch. Connections are shared between calls under
 * a lock, so each run has to leave the connection without events for the next one.
 */
#include "platform/x11_dialog.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "config/errors.hpp"
#include "platform/x11_painter.hpp"

namespace gestrel::platform {

namespace {

constexpr int kPad = 16;
constexpr int kButtonHeight = 30;
constexpr int kButtonGap = 10;
constexpr int kEntryHeight = 28;
// Pixel limit handed to the wrapping step. A single word wider than this still gets a line of its
// own, and the window grows to fit it.
constexpr int kMaxTextWidth = 520;

// Lines of `text` broken at blanks so that none is wider than `width` pixels.
std::vector<std::string> wrap(const std::string& text, int width, const Painter& p) {
    // Runs of blanks collapse to one, since words are split on whitespace and rejoined with a
    // single space.
    std::vector<std::string> lines;
    std::stringstream paragraphs(text);
    std::string paragraph;
    while (std::getline(paragraphs, paragraph)) {
        std::string line;
        std::stringstream words(paragraph);
        std::string word;
        while (words >> word) {
            const std::string candidate = line.empty() ? word : line + " " + word;
            // The check for an empty line keeps an overlong word from pushing an empty line before
            // itself.
            if (!line.empty() && p.text_width(candidate) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = candidate;
            }
        }
        // Also runs for a paragraph without words, so blank lines in the text survive as empty
        // strings.
        lines.push_back(line);
    }
    // getline yields nothing after a final newline, so the last empty line is added here: "a\n"
    // gives "a" and "". Empty text gives no lines at all.
    if (!text.empty() && text.back() == '\n') lines.emplace_back();
    return lines;
}

// Removes one whole code point from the end: continuation bytes (10xxxxxx) are dropped until a
// byte of another kind has gone too. For C3 A9 it pops A9, goes on, pops C3 and stops. An empty
// string is left alone.
void pop_utf8(std::string& s) {
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s.back());
        s.pop_back();
        if ((c & 0xC0) != 0x80) break;
    }
}

}  // namespace

DialogResult X11Dialog::run(const std::string& display_name, const DialogSpec& spec) {
    // One connection per display for all dialogs, kept for the process: Xft's font cache outlives a
    // closed connection and corrupts the next one opened at the same address. Dialogs are modal,
    // so they take turns.
    static std::mutex mutex;
    static std::map<std::string, Display*> connections;
    std::lock_guard lock(mutex);
    // A reference into the map, so a successful open is remembered. After a failed one the slot
    // stays null and the next call tries again.
    Display*& dpy = connections[display_name];
    if (!dpy) dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!dpy) throw RuntimeError("Cannot open the display for a dialog");
    while (XPending(dpy) > 0) {
        XEvent stale;
        XNextEvent(dpy, &stale);
    }
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    // The size is provisional: the painter needs a window before it can measure text, and the real
    // size depends on those measurements.
    Window win = XCreateSimpleWindow(dpy, root, 0, 0, 100, 100, 1, 0x808080, 0xF0F0F0);
    DialogResult result;
    {
        // The enclosing block ends the painter's life before the window it draws on is destroyed.
        Painter painter(dpy, win);
        const std::vector<std::string> buttons = spec.buttons.empty() ? std::vector<std::string>{"OK"} : spec.buttons;
        const auto lines = wrap(spec.text, kMaxTextWidth, painter);

        // Layout: text lines, entry, then the buttons right-aligned.
        int text_w = 0;
        for (const auto& l : lines) text_w = std::max(text_w, painter.text_width(l));
        std::vector<Box> button_boxes;
        int buttons_w = 0;
        for (const auto& b : buttons) {
            // A label 40 pixels wide gives the minimum of 80; one of 100 gives 124, which leaves
            // 12 on either side once it is centred.
            const int w = std::max(80, painter.text_width(b) + 24);
            button_boxes.push_back({0, 0, w, kButtonHeight});
            buttons_w += w + kButtonGap;
        }
        // Takes off the gap counted after the last button: two buttons of 80 need 90 + 90 - 10 =
        // 170. The list holds at least "OK", so there is a gap to remove.
        buttons_w -= kButtonGap;
        const int content_w = std::max({text_w, buttons_w, spec.entry ? 300 : 0, 200});
        const int width = content_w + 2 * kPad;
        int y = kPad;
        const int text_top = y;
        y += static_cast<int>(lines.size()) * painter.line_height() + kPad;
        Box entry_box{kPad, y, content_w, kEntryHeight};
        if (spec.entry) y += kEntryHeight + kPad;
        // With that row of 170 and the minimum content of 200, the width is 232 and the row starts
        // at 232 - 16 - 170 = 46, ending 16 pixels short of the right edge.
        int x = width - kPad - buttons_w;
        for (auto& b : button_boxes) {
            b.x = x;
            b.y = y;
            x += b.w + kButtonGap;
        }
        const int height = y + kButtonHeight + kPad;

        // Centred across the primary monitor, a third of the way down.
        int mx = 0, my = 0, mw = DisplayWidth(dpy, screen), mh = DisplayHeight(dpy, screen);
        int count = 0;
        if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count)) {
            // The first monitor is taken as a fallback and a primary one found later replaces it.
            // If RandR lists none, the whole screen stands in.
            for (int i = 0; i < count; ++i)
                if (monitors[i].primary || i == 0) {
                    mx = monitors[i].x;
                    my = monitors[i].y;
                    mw = monitors[i].width;
                    mh = monitors[i].height;
                }
            XRRFreeMonitors(monitors);
        }
        // On a 1920x1080 monitor at the origin a 232x140 dialog lands at 844, 313. The lower bound
        // of 0 keeps the top edge on the monitor when the dialog is taller than it.
        XMoveResizeWindow(dpy, win, mx + (mw - width) / 2, my + std::max(0, (mh - height) / 3),
                          static_cast<unsigned>(width), static_cast<unsigned>(height));
        XStoreName(dpy, win, spec.title.c_str());
        const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
        // Format 32 properties are passed to Xlib as an array of longs, which is what an Atom is,
        // so its address can be given directly.
        Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
        // Set before mapping, because a window manager reads the initial state from this property
        // when the window is mapped.
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&above), 1);
        // Asks for a message when the user closes the window. Without it a window manager may cut
        // the client's connection, which is kept here for later dialogs.
        Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(dpy, win, &wm_delete, 1);
        XClassHint cls{const_cast<char*>("gestrel-dialog"), const_cast<char*>("Gestrel")};
        XSetClassHint(dpy, win, &cls);
        // Must come before mapping, or the MapNotify that triggers focus and the first drawing
        // could be missed.
        XSelectInput(dpy, win, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask);
        XMapRaised(dpy, win);
        painter.attach();

        std::size_t selected = 0;
        // While this is true keys go to the entry and the selected button is not highlighted;
        // otherwise they act on the selected button.
        bool entry_focus = spec.entry;
        std::string entry = spec.entry_text;
        auto redraw = [&] {
            painter.fill({0, 0, width, height}, 0xF0F0F0);
            int baseline = text_top + painter.ascent();
            for (const auto& l : lines) {
                painter.text(kPad, baseline, l, 0x20, 0x20, 0x20);
                baseline += painter.line_height();
            }
            if (spec.entry) {
                painter.fill(entry_box, 0xFFFFFF);
                painter.frame(entry_box, entry_focus ? 0x3070D0 : 0x909090);
                const int base = entry_box.y + (kEntryHeight + painter.ascent()) / 2 - 2;
                painter.text(entry_box.x + 6, base, entry, 0, 0, 0);
                if (entry_focus) {
                    // The caret sits after the last character, as typing and deleting happen only
                    // at the end.
                    const int cx = entry_box.x + 6 + painter.text_width(entry);
                    painter.fill({cx, entry_box.y + 5, 1, kEntryHeight - 10}, 0x000000);
                }
            }
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                const auto& b = button_boxes[i];
                const bool focused = !entry_focus && i == selected;
                painter.fill(b, focused ? 0xD8E6F8 : 0xE4E4E4);
                painter.frame(b, focused ? 0x3070D0 : 0xA0A0A0);
                const int tw = painter.text_width(buttons[i]);
                painter.text(b.x + (b.w - tw) / 2, b.y + (kButtonHeight + painter.ascent()) / 2 - 2, buttons[i], 0x10,
                             0x10, 0x10);
            }
            XFlush(dpy);
        };

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.timeout_ms);
        bool done = false;
        while (!done) {
            // Checked on every pass, so a steady stream of events cannot put off the time-out.
            if (spec.timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                break;
            }
            // Events may already sit in Xlib's queue, where poll on the socket would not see them,
            // so the queue is asked first. XPending also flushes pending requests.
            if (XPending(dpy) == 0) {
                pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
                int wait_ms = 200;
                if (spec.timeout_ms > 0) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count();
                    // With 1500 ms left it waits 200, with 50 left it waits 50. The lower bound
                    // matters because a negative value would make poll wait without limit.
                    wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 200));
                }
                ::poll(&fd, 1, wait_ms);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            switch (ev.type) {
                case MapNotify:
                    // Without a window manager nobody else gives us the keyboard.
                    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
                    redraw();
                    break;
                case MappingNotify:
                    // Keys remapped while the dialog is open (typed characters) must be looked up anew.
                    XRefreshKeyboardMapping(&ev.xmapping);
                    break;
                case Expose:
                    // Count tells how many more Expose events follow in the series; one full
                    // redraw at the last covers them all.
                    if (ev.xexpose.count == 0) redraw();
                    break;
                case ClientMessage:
                    // Ends the loop with no button set, which the caller sees as a cancel.
                    if (static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) done = true;
                    break;
                case ButtonPress:
                    if (ev.xbutton.button != Button1) break;
                    for (std::size_t i = 0; i < button_boxes.size(); ++i)
                        if (button_boxes[i].contains(ev.xbutton.x, ev.xbutton.y)) {
                            result.button = i;
                            done = true;
                        }
                    if (spec.entry) {
                        // A click outside the entry hands the keyboard to the selected button.
                        entry_focus = entry_box.contains(ev.xbutton.x, ev.xbutton.y);
                        redraw();
                    }
                    break;
                case KeyPress: {
                    char buf[64];
                    KeySym sym = NoSymbol;
                    const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                    if (sym == XK_Escape) {
                        done = true;
                    } else if (sym == XK_Return || sym == XK_KP_Enter) {
                        // The selection may be left over from earlier tabbing, so with the entry
                        // focused the first button is named outright.
                        result.button = entry_focus ? 0 : selected;
                        done = true;
                    } else if (sym == XK_Tab || sym == XK_ISO_Left_Tab) {
                        // Shift+Tab may arrive as its own keysym or as Tab with the Shift state,
                        // so both count as backwards.
                        const bool back = sym == XK_ISO_Left_Tab || (ev.xkey.state & ShiftMask);
                        if (entry_focus) {
                            entry_focus = false;
                            selected = back ? buttons.size() - 1 : 0;
                        } else if (!back && selected + 1 < buttons.size()) {
                            ++selected;
                        } else if (back && selected > 0) {
                            --selected;
                        } else {
                            // Past either end of the row focus returns to the entry if there is
                            // one, otherwise it wraps. With two buttons Tab goes entry, 0, 1,
                            // entry; without an entry it goes 0, 1, 0.
                            entry_focus = spec.entry;
                            selected = back ? buttons.size() - 1 : 0;
                        }
                        redraw();
                    } else if (!entry_focus && (sym == XK_Right || sym == XK_Left)) {
                        // Unlike Tab, the arrows stop at the ends of the row.
                        if (sym == XK_Right && selected + 1 < buttons.size()) ++selected;
                        if (sym == XK_Left && selected > 0) --selected;
                        redraw();
                    } else if (!entry_focus && sym == XK_space) {
                        result.button = selected;
                        done = true;
                    } else if (entry_focus && sym == XK_BackSpace) {
                        pop_utf8(entry);
                        redraw();
                    } else if (entry_focus && n > 0 && static_cast<unsigned char>(buf[0]) >= 0x20 && buf[0] != 0x7F) {
                        // Latin-1 from XLookupString; keysyms above it arrive as Unicode keysyms.
                        for (int i = 0; i < n; ++i) {
                            const unsigned char c = static_cast<unsigned char>(buf[i]);
                            if (c < 0x80) {
                                entry.push_back(static_cast<char>(c));
                            } else {
                                // Latin-1 values equal their code points, so two UTF-8 bytes
                                // suffice: E9 becomes C3 A9.
                                entry.push_back(static_cast<char>(0xC0 | (c >> 6)));
                                entry.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                            }
                        }
                        redraw();
                    } else if (entry_focus && (sym & 0xFF000000UL) == 0x01000000UL) {
                        // These keysyms are 0x01000000 plus the code point, so the low 24 bits are
                        // the character. U+20AC takes the three-byte branch below and becomes E2
                        // 82 AC.
                        const char32_t cp = static_cast<char32_t>(sym & 0x00FFFFFF);
                        if (cp < 0x800) {
                            entry.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                            entry.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                        } else if (cp < 0x10000) {
                            entry.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                            entry.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                            entry.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                        } else {
                            entry.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                            entry.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                            entry.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                            entry.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                        }
                        redraw();
                    }
                    break;
                }
                default: break;
            }
        }
        // Filled in however the dialog ended, so only the button tells an accepted entry from a
        // cancelled one.
        result.entry = entry;
    }
    XDestroyWindow(dpy, win);
    // Waits until the server has handled the destroy and discards events still queued, since the
    // connection stays open for the next dialog.
    XSync(dpy, True);
    return result;
}

}  // namespace gestrel::platform
