/*
 * Opens a separate X connection with one window and reads its events on the calling thread. All
 * reading goes through read_pending(): poll() repeats it, collect() filters what poll() hands
 * over, and drain() throws the events away. Without a display _dpy stays null, so ok() must be
 * checked before events are read.
 */
#include "support/x11_test_window.hpp"

#include <X11/Xutil.h>

#include <thread>

#include "support/eventually.hpp"

namespace gestrel::test {

using namespace std::chrono_literals;

X11TestWindow::X11TestWindow(int x, int y, int w, int h, long event_mask, bool take_focus) {
    _dpy = XOpenDisplay(nullptr);
    if (!_dpy) return;
    XSetWindowAttributes attrs{};
    // Keeps a window manager from placing, resizing or focusing the window.
    attrs.override_redirect = True;
    attrs.event_mask = event_mask;
    _win = XCreateWindow(_dpy, DefaultRootWindow(_dpy), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(_dpy, _win);
    XSync(_dpy, False);
    // Focusing a window that is not yet viewable is an X error, so this wait comes first.
    eventually([&] {
        XWindowAttributes wa;
        XGetWindowAttributes(_dpy, _win, &wa);
        return wa.map_state == IsViewable;
    });
    if (take_focus) {
        XSetInputFocus(_dpy, _win, RevertToParent, CurrentTime);
        XSync(_dpy, False);
    }
    drain();
}

X11TestWindow::~X11TestWindow() {
    if (_dpy) {
        XDestroyWindow(_dpy, _win);
        XCloseDisplay(_dpy);
    }
}

void X11TestWindow::drain() {
    XSync(_dpy, False);
    read_pending([](const XEvent&) {});
}

void X11TestWindow::read_pending(const std::function<void(const XEvent&)>& on_event) {
    while (XPending(_dpy) > 0) {
        XEvent ev;
        XNextEvent(_dpy, &ev);
        // As every toolkit does: keys remapped by the sender are looked up anew.
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        on_event(ev);
    }
}

bool X11TestWindow::poll(const std::function<void(const XEvent&)>& on_event, const std::function<bool()>& done,
                         std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // The round trip brings in the events the server has made so far.
        XSync(_dpy, False);
        read_pending(on_event);
        if (!done()) std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Can return more than `count`, since a whole batch of pending events is read before the count is
// checked again.
std::vector<XEvent> X11TestWindow::collect(int type, std::size_t count) {
    std::vector<XEvent> out;
    poll(
        [&](const XEvent& ev) {
            if (ev.type == type) out.push_back(ev);
        },
        [&] { return out.size() >= count; });
    return out;
}

}  // namespace gestrel::test
