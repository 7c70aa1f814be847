/*
 * Shows scrollable text in an X window served by a background thread. show() leaves a request
 * under the mutex, wakes the thread through an eventfd and waits briefly for the answer; the
 * thread's loop turns the request into a new Viewer or updates the open one, then feeds it X
 * events until it asks to be closed. After the thread has started, Xlib calls are made on that
 * thread alone until the destructor has joined it. The connection and the thread outlive each
 * single window, so closing a window and showing another text reuses both.
 */
#include "platform/x11_text_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "config/errors.hpp"
#include "platform/text_layout.hpp"
#include "platform/x11_painter.hpp"

namespace gestrel::platform {
namespace {

constexpr const char* kFont = "DejaVu Sans Mono:size=10";
constexpr const char* kFallbackFont = "monospace:size=10";
constexpr int kPad = 12;
constexpr int kFooter = 44;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 30;
constexpr int kWheelLines = 3;
constexpr const char* kHint = "Scroll: arrow keys, Page Up/Down, the wheel.  Close: Esc, q or Close.";

struct Monitor {
    int x = 0, y = 0, w = 0, h = 0;
};

// Starts from the whole screen, which stays the answer if RandR reports no monitors. Otherwise the
// first monitor is taken and a later one marked primary replaces it.
Monitor primary_monitor(Display* dpy) {
    const int screen = DefaultScreen(dpy);
    Monitor m{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, RootWindow(dpy, screen), True, &count)) {
        for (int i = 0; i < count; ++i)
            if (monitors[i].primary || i == 0)
                m = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        XRRFreeMonitors(monitors);
    }
    return m;
}

// One open window: its text, layout and scroll position.
class Viewer {
public:
    Viewer(Display* dpy, const std::string& title, const std::string& text) : _dpy(dpy) {
        const int screen = DefaultScreen(dpy);
        // The size here is provisional, because the final one depends on font metrics that need a
        // Painter, which in turn needs the window.
        _win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 100, 100, 1, 0x808080, 0xFFFFFF);
        _painter = std::make_unique<Painter>(dpy, _win, kFont, kFallbackFont);
        // A constructor that throws does not get its destructor run, so the window has to be
        // destroyed by hand here, after the Painter that draws in it.
        if (!_painter->has_font()) {
            _painter.reset();
            XDestroyWindow(dpy, _win);
            throw RuntimeError("No font to show the text in");
        }
        // Averaging over ten letters evens out rounding. The lower limit of 1 protects the
        // division in columns().
        _char_w = std::max(1, _painter->text_width("MMMMMMMMMM") / 10);
        _line_h = _painter->line_height();
        set_text(title, text);

        // Wide enough for the longest line where the monitor allows, high enough for the text or most of
        // the monitor.
        const Monitor m = primary_monitor(dpy);
        std::size_t longest = 0;
        // Wrapping at 100000 columns leaves ordinary lines whole, so this measures the text's
        // natural width.
        for (const auto& l : wrap_to_columns(text, 100000)) longest = std::max(longest, column_count(l));
        const int hint_w = _painter->text_width(kHint) + kButtonWidth + 3 * kPad;
        // 80 columns of 8 pixels ask for 80 * 8 + 24 = 664 pixels. The result is raised to fit the
        // hint beside the button and capped at 90% of the monitor; the inner min keeps the lower
        // bound from passing the upper one, which std::clamp requires.
        _w = std::clamp(static_cast<int>(longest) * _char_w + 2 * kPad, std::min(hint_w, m.w * 9 / 10), m.w * 9 / 10);
        // columns() reads _w, so the width must be settled before the wrapped lines are counted.
        const int wanted_lines = static_cast<int>(wrap_to_columns(text, columns()).size());
        _h = std::clamp(wanted_lines * _line_h + 2 * kPad + kFooter, 200, m.h * 85 / 100);
        // set_text() wrapped the text for the default size; it has to be wrapped again for the
        // real one.
        _relayout();
        XMoveResizeWindow(dpy, _win, m.x + (m.w - _w) / 2, m.y + (m.h - _h) / 2, static_cast<unsigned>(_w),
                          static_cast<unsigned>(_h));
        // Taking part in WM_DELETE_WINDOW turns the close box into a ClientMessage that handle()
        // can answer. Without it a window manager would typically cut the whole X connection,
        // which is meant to serve later windows too.
        _wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(dpy, _win, &_wm_delete, 1);
        XClassHint cls{const_cast<char*>("gestrel-help"), const_cast<char*>("Gestrel")};
        XSetClassHint(dpy, _win, &cls);
        // Events are selected before the window is mapped, so that the first MapNotify and Expose
        // are not missed; they trigger the first drawing.
        XSelectInput(dpy, _win, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
        XMapRaised(dpy, _win);
        _painter->attach();
        XFlush(dpy);
    }
    ~Viewer() {
        // The Painter goes first because its Xft surface belongs to the window.
        _painter.reset();
        XDestroyWindow(_dpy, _win);
        XFlush(_dpy);
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    Window id() const { return _win; }

    // Replaces the content and goes back to the first line, but does not draw; on an open window
    // raise() follows and repaints.
    void set_text(const std::string& title, const std::string& text) {
        _text = text;
        _top = 0;
        XStoreName(_dpy, _win, title.c_str());
        const Atom utf8 = XInternAtom(_dpy, "UTF8_STRING", False);
        // _NET_WM_NAME carries the title as UTF-8 for window managers that read it, and XStoreName
        // serves the older ones.
        XChangeProperty(_dpy, _win, XInternAtom(_dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        _relayout();
    }
    void raise() {
        XMapRaised(_dpy, _win);
        redraw();
    }

    // Handles one event; false once the window is to close.
    bool handle(XEvent& ev) {
        switch (ev.type) {
            case MapNotify:
                // Without a window manager nobody else gives us the keyboard.
                XSetInputFocus(_dpy, _win, RevertToParent, CurrentTime);
                redraw();
                break;
            case ConfigureNotify:
                // Moving the window also sends ConfigureNotify; only a change of size needs new
                // wrapping.
                if (ev.xconfigure.width != _w || ev.xconfigure.height != _h) {
                    _w = ev.xconfigure.width;
                    _h = ev.xconfigure.height;
                    _relayout();
                    redraw();
                }
                break;
            case Expose:
                // Exposures come in series, and count tells how many are still to follow. As
                // redraw() paints the whole window, once at the last is enough.
                if (ev.xexpose.count == 0) redraw();
                break;
            case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
            case ClientMessage: return static_cast<Atom>(ev.xclient.data.l[0]) != _wm_delete;
            case ButtonPress:
                // X reports wheel steps as presses of buttons 4 (up) and 5 (down).
                if (ev.xbutton.button == Button4) return _scroll(-kWheelLines);
                if (ev.xbutton.button == Button5) return _scroll(kWheelLines);
                if (ev.xbutton.button == Button1 && _button().contains(ev.xbutton.x, ev.xbutton.y)) return false;
                break;
            case KeyPress: {
                char buf[8];
                KeySym sym = NoSymbol;
                XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                switch (sym) {
                    case XK_Escape:
                    case XK_q:
                    case XK_Q:
                    case XK_Return:
                    case XK_KP_Enter: return false;
                    case XK_Up: return _scroll(-1);
                    case XK_Down: return _scroll(1);
                    case XK_Page_Up: return _scroll(-_page());
                    case XK_Page_Down:
                    case XK_space: return _scroll(_page());
                    // A jump by the whole number of lines overshoots on purpose; _scroll() clamps
                    // it to the first or last position.
                    case XK_Home: return _scroll(-static_cast<int>(_lines.size()));
                    case XK_End: return _scroll(static_cast<int>(_lines.size()));
                    default: break;
                }
                break;
            }
            default: break;
        }
        return true;
    }

    // Repaints everything from the current state: background, visible lines, footer, button. The
    // order matters because each fill covers what was drawn beneath it.
    void redraw() {
        Painter& p = *_painter;
        p.fill({0, 0, _w, _h}, 0xFFFFFF);
        int baseline = kPad + p.ascent();
        const int end = std::min(static_cast<int>(_lines.size()), _top + _page());
        for (int i = _top; i < end; ++i) {
            p.text(kPad, baseline, _lines[static_cast<std::size_t>(i)], 0x10, 0x10, 0x10);
            baseline += _line_h;
        }
        const int footer_top = _h - kFooter;
        p.fill({0, footer_top, _w, kFooter}, 0xF0F0F0);
        p.fill({0, footer_top, _w, 1}, 0xC0C0C0);
        const std::string where = _lines.empty() ? std::string()
                                                 : "Lines " + std::to_string(_top + 1) + "-" + std::to_string(end) +
                                                       " of " + std::to_string(_lines.size()) + ".  ";
        // Text is placed by its baseline, so half the ascent is added to centre it: with an ascent
        // of 12 the baseline lies (44 + 12) / 2 - 2 = 26 pixels below the footer's top.
        p.text(kPad, footer_top + (kFooter + p.ascent()) / 2 - 2, where + kHint, 0x40, 0x40, 0x40);
        const Box b = _button();
        p.fill(b, 0xD8E6F8);
        p.frame(b, 0x3070D0);
        const int tw = p.text_width("Close");
        p.text(b.x + (b.w - tw) / 2, b.y + (b.h + p.ascent()) / 2 - 2, "Close", 0x10, 0x10, 0x10);
        XFlush(_dpy);
    }

private:
    // At the default 640 pixels and 8 per character this gives (640 - 24) / 8 = 77 columns. The
    // minimum of 8 keeps a very narrow window from asking for zero or negative columns.
    std::size_t columns() const { return static_cast<std::size_t>(std::max(8, (_w - 2 * kPad) / _char_w)); }
    // Whole lines that fit above the footer: (480 - 44 - 24) / 17 = 24. It is at least 1, so
    // paging always moves.
    int _page() const { return std::max(1, (_h - kFooter - 2 * kPad) / _line_h); }
    Box _button() const {
        return {_w - kPad - kButtonWidth, _h - kFooter + (kFooter - kButtonHeight) / 2, kButtonWidth, kButtonHeight};
    }
    // Needed after any change of text or size. The top line is pulled back so that the last page
    // stays full: with 100 lines and 24 per page it can be at most 76.
    void _relayout() {
        _lines = wrap_to_columns(_text, columns());
        _top = std::clamp(_top, 0, std::max(0, static_cast<int>(_lines.size()) - _page()));
    }
    // Returns true in every case so that handle() can pass the result on as "stay open". Nothing
    // is redrawn when the position is already at its limit.
    bool _scroll(int lines) {
        const int top = std::clamp(_top + lines, 0, std::max(0, static_cast<int>(_lines.size()) - _page()));
        if (top != _top) {
            _top = top;
            redraw();
        }
        return true;
    }

    Display* _dpy;
    Window _win = 0;
    std::unique_ptr<Painter> _painter;
    Atom _wm_delete = 0;
    std::string _text;
    std::vector<std::string> _lines;
    int _top = 0;
    int _w = 640, _h = 480, _char_w = 8, _line_h = 17;
};

}  // namespace

X11TextWindow::X11TextWindow(std::string display_name) : _display_name(std::move(display_name)) {}

// The order is fixed: set the flag, wake the thread out of poll(), join it, and only then close
// the eventfd and the display it was using. If show() was never called, there is nothing to wake,
// join or close.
X11TextWindow::~X11TextWindow() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    if (_wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(_wake_fd, &one, sizeof one);
    }
    if (_thread.joinable()) _thread.join();
    if (_wake_fd >= 0) ::close(_wake_fd);
    if (_dpy) XCloseDisplay(_dpy);
}

// Callers are serialised by the mutex, except while one waits for the answer. A newer request
// overwrites one the thread has not yet picked up.
void X11TextWindow::show(const std::string& title, const std::string& text) {
    std::unique_lock lock(_mutex);
    if (!_dpy) {
        // One connection for the object's life: Xft's font cache outlives a closed connection.
        _dpy = XOpenDisplay(_display_name.empty() ? nullptr : _display_name.c_str());
        if (!_dpy) throw RuntimeError("Cannot open the display for the text window");
        _wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The connection is given back and _dpy cleared, so that a later show() starts again from
        // the beginning.
        if (_wake_fd < 0) {
            XCloseDisplay(_dpy);
            _dpy = nullptr;
            throw RuntimeError("Cannot make the text window's wake-up");
        }
        // The mutex is still held, so the new thread stops at its first lock until the wait below
        // releases it, by which time the request is in place.
        _thread = std::thread([this] { _run(); });
    }
    _request = Request{title, text};
    _pending = true;
    _failure.reset();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(_wake_fd, &one, sizeof one);
    // The window opens within a few round trips; a display that does not answer is not waited for.
    _answered.wait_for(lock, std::chrono::seconds(2), [this] { return !_pending; });
    // Only a failure the thread has reported is thrown. After a timeout _failure is still empty,
    // so show() returns normally while the request remains pending.
    if (_failure) throw RuntimeError("The text window could not open: " + *_failure);
}

void X11TextWindow::_run() {
    try {
        _serve();
    } catch (const std::exception& e) {
        std::cerr << "The text window stopped: " << e.what() << std::endl;
    }
    // However _serve() ended, a caller still waiting in show() is released here and not left to
    // its timeout.
    std::lock_guard lock(_mutex);
    _pending = false;
    _answered.notify_all();
}

void X11TextWindow::_serve() {
    std::unique_ptr<Viewer> viewer;
    while (true) {
        std::optional<Request> request;
        {
            std::lock_guard lock(_mutex);
            if (_stop) break;
            // Swapping with an empty optional takes the request out, so each one is served once,
            // and the slow window work happens without the lock.
            request.swap(_request);
        }
        if (request) {
            std::optional<std::string> failure;
            try {
                if (viewer) {
                    viewer->set_text(request->title, request->text);
                    viewer->raise();
                } else {
                    viewer = std::make_unique<Viewer>(_dpy, request->title, request->text);
                    _window = viewer->id();
                }
            } catch (const std::exception& e) {
                // A window that cannot be built is reported to show() and does not end the thread;
                // the next request may try again.
                failure = e.what();
            }
            {
                std::lock_guard lock(_mutex);
                _failure = failure;
                _pending = false;
            }
            _answered.notify_all();
        }
        // Xlib may already have read events into its own queue, where poll() on the socket cannot
        // see them. They must be drained before sleeping, or they would wait for the next traffic.
        // XPending also flushes pending output.
        while (XPending(_dpy) > 0) {
            XEvent ev;
            XNextEvent(_dpy, &ev);
            // Events can still arrive for a window that has just been destroyed; comparing the id
            // drops them.
            if (viewer && ev.xany.window == viewer->id() && !viewer->handle(ev)) {
                viewer.reset();
                _window = 0;
            }
        }
        pollfd fds[2] = {{ConnectionNumber(_dpy), POLLIN, 0}, {_wake_fd, POLLIN, 0}};
        ::poll(fds, 2, -1);
        // Reading resets the eventfd's counter to 0; otherwise poll() would return at once every
        // time. Several wake-ups merge into one read, which loses nothing because the loop looks
        // at _stop and _request afresh.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(_wake_fd, &count, sizeof count);
        }
    }
    // The window is destroyed on this thread, before the destructor's join returns and the display
    // is closed.
    viewer.reset();
    _window = 0;
}

}  // namespace gestrel::platform
